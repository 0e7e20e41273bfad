#pragma once
// The OAuth service provider the social tests talk to (tests/support/oauth_peer.py, checking
// signatures with python3-oauthlib), started once per test program, and what it says of each
// request it saw.
#include "tests/support/ExternalPeer.h"

#include <memory>
#include <string>

namespace quillan::test {

struct OAuthPeerRecord {
    std::string line;
    std::string method, path, body, verifier, signatureMethod;
    bool verified = false;
};

class OAuthPeer {
public:
    static OAuthPeer& shared() {
        static OAuthPeer peer;
        return peer;
    }
    bool started() const { return process_->started() && process_->port() > 0; }
    int port() const { return process_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }

    // The record of the next request the peer saw (waits for it).
    OAuthPeerRecord nextRecord(double timeout = 10) {
        OAuthPeerRecord r;
        r.line = process_->readLine(timeout);
        r.verified = r.line.find("\"verified\": true") != std::string::npos;
        r.method = field(r.line, "method");
        r.path = field(r.line, "path");
        r.body = field(r.line, "body");
        r.verifier = field(r.line, "verifier");
        r.signatureMethod = field(r.line, "signature_method");
        return r;
    }

    // Passes over what the peer said of requests an earlier test made and did not read (the
    // peer is shared by the whole program): it writes each record before it answers, so the
    // records of finished requests are all there to read.
    void skipEarlierRecords() {
        while (!process_->readLine(0.001).empty()) {
        }
    }

    // The next record of a token exchange or an API call: the authorisation page a web view
    // fetched from the peer is passed over.
    OAuthPeerRecord nextExchange(double timeout = 10) {
        for (;;) {
            OAuthPeerRecord r = nextRecord(timeout);
            if (r.path.rfind("/oauth/authorize", 0) != 0) return r;
        }
    }

private:
    OAuthPeer()
        : process_(std::make_unique<PeerProcess>(
              std::vector<std::string>{python3Path(), supportFile("oauth_peer.py"), "ckey", "csecret"})) {}

    // A string field of the peer's JSON line (the peer writes ASCII with \" and \\ escapes).
    static std::string field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\": \"";
        auto at = line.find(key);
        if (at == std::string::npos) return {};
        std::string out;
        for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            out += line[i];
        }
        return out;
    }

    std::unique_ptr<PeerProcess> process_;
};

} // namespace quillan::test
