#pragma once
// The python tracking server of tests/support as the Mirabel tests drive it: it decodes every
// upload (email parser, Base64, zlib, python-thrift) and answers as scripted.

#include "src/formats/JSONDeserializer.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

namespace mirabel_test {

class TrackingServer {
public:
    TrackingServer()
        : peer_({quillan::test::python3Path(), quillan::test::supportFile("mirabel_tracking_server.py"),
                 QUILLAN_THRIFT_COMPILER, std::string(QUILLAN_SOURCE_DIR) + "/src/mirabel/tracking/MirabelWire.thrift"}),
          client_("127.0.0.1", peer_.port()) {
        client_.set_read_timeout(30, 0);
    }

    bool started() const { return peer_.started() && peer_.port() > 0; }
    int port() const { return peer_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/event"; }

    // How the next uploads are answered (see the script's help).
    void script(const std::string& json) {
        auto result = client_.Post("/script", json, "application/json");
        ASSERT_TRUE(result && result->status == 200) << json;
    }
    void reset() {
        auto result = client_.Post("/reset", "", "text/plain");
        ASSERT_TRUE(result && result->status == 200);
    }
    // Every upload so far, decoded.
    quillan::foundation::Array uploads() {
        auto result = client_.Get("/uploads");
        if (!result || result->status != 200) return {};
        auto value = quillan::formats::JSONDeserializer::deserializer()->deserialize(
            quillan::foundation::Data(result->body.begin(), result->body.end()));
        return value && value->isArray() ? *value->array() : quillan::foundation::Array();
    }

private:
    quillan::test::PeerProcess peer_;
    httplib::Client client_;
};

} // namespace mirabel_test
