// Test programs reach only this machine: every peer a test talks to runs on the loopback
// interface, and a name lookup or connection for anywhere else (a default server address a test
// forgot to point at its peer) is refused at once and said on standard error, rather than
// leaving the machine, waiting on a resolver or passing because the world happened to answer.
//
// The test programs' own definitions of getaddrinfo and connect come first in the process's
// lookup order, so every caller (the HTTP library's resolver threads, our socket streams) goes
// through them; they hand what stays on this machine to the next definition, the C library's or
// a sanitizer's.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool loopbackName(const char* node) {
    if (!node) return true; // a passive (listening) address
    for (const char* name : {"localhost", "localhost.", "ip6-localhost", "ip6-loopback"})
        if (::strcasecmp(node, name) == 0) return true;
    // A numeric address asks no resolver; whether it is reachable is connect's to say.
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, node, &v4) == 1 || ::inet_pton(AF_INET6, node, &v6) == 1;
}

bool loopbackAddress(const sockaddr* address) {
    if (!address) return true;
    switch (address->sa_family) {
    case AF_INET: {
        const auto host = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (host >> 24) == 127 || host == INADDR_ANY;
    }
    case AF_INET6: {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    default:
        return true; // local sockets, netlink
    }
}

void say(const char* what, const char* detail) {
    std::fprintf(stderr, "test guard: refused %s %s (tests reach only this machine)\n", what, detail);
}

} // namespace

namespace quillan::test {
// Called from the test main so that the linker takes this file into every test program.
void keepLoopbackGuard() {}
} // namespace quillan::test

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (!loopbackName(node)) {
        say("the name lookup of", node);
        return EAI_NONAME;
    }
    static const auto real = next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    return real(node, service, hints, result);
}

extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
    if (!loopbackAddress(address)) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (address->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        say("a connection to", text);
        errno = ENETUNREACH;
        return -1;
    }
    static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    return real(socket, address, length);
}
