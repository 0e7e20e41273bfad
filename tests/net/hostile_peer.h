#pragma once
// The hostile server of tests/support/hostile_http_peer.py (Debian's python3): two plain origins
// and a TLS one on 127.0.0.1, and every byte each request carried, read back in order.

#include "tests/support/ExternalPeer.h"

#include <optional>
#include <sstream>
#include <string>

namespace quillan::net::testing {

struct PeerRequest {
    int port = 0;       // 0: nothing arrived in time
    int connection = 0;
    std::string raw;    // every byte read: head and body

    std::string head() const { return raw.substr(0, raw.find("\r\n\r\n")); }
    std::string target() const {
        auto line = raw.substr(0, raw.find("\r\n"));
        auto first = line.find(' ');
        auto second = line.find(' ', first + 1);
        return first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
    }
    // The first header of that name (any case).
    std::optional<std::string> header(const std::string& name) const {
        std::string h = head();
        std::size_t at = h.find("\r\n");
        while (at != std::string::npos) {
            std::size_t end = h.find("\r\n", at + 2);
            std::string line = h.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos && colon == name.size()) {
                bool same = true;
                for (std::size_t i = 0; i < colon; ++i)
                    same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                                       std::tolower(static_cast<unsigned char>(name[i]));
                if (same) {
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    return value;
                }
            }
            at = end;
        }
        return std::nullopt;
    }
};

class HostilePeer {
public:
    HostilePeer() : process_({quillan::test::python3Path(), quillan::test::supportFile("hostile_http_peer.py")}) {
        std::istringstream ports(process_.firstLine());
        ports >> ports_[0] >> ports_[1] >> ports_[2];
    }

    bool started() const { return process_.started() && ports_[0] && ports_[1]; }
    bool hasTLS() const { return ports_[2] != 0; }
    // Origins 0 and 1 speak plain HTTP, origin 2 TLS (with a self-signed certificate).
    int port(int origin) const { return ports_[origin]; }
    std::string url(int origin, const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(origin == 2 ? "https://" : "http://") + host + ":" + std::to_string(ports_[origin]) + path;
    }

    // The next request the peer read; port 0 when none came within `timeout` seconds.
    PeerRequest next(double timeout = 10) {
        PeerRequest r;
        std::istringstream line(process_.readLine(timeout));
        std::string hex;
        if (!(line >> r.port >> r.connection >> hex)) return PeerRequest{};
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            r.raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return r;
    }

private:
    quillan::test::PeerProcess process_;
    int ports_[3] = {0, 0, 0};
};

} // namespace quillan::net::testing
