#pragma once
// A loopback port that refuses every connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillan::test {

// Bound and never listening, so a connection to it is refused; and held for the whole run, so
// no server or client of a test running beside this one can be given the port meanwhile. A port
// bound and closed again, or a server's port after it stopped, may be handed out again at once,
// and a request meant to be refused reaches somebody else's server.
inline int refusedPort() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        return static_cast<int>(ntohs(address.sin_port)); // the socket stays open until exit
    }();
    return port;
}

inline std::string refusedURL(const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(refusedPort()) + path;
}

} // namespace quillan::test
