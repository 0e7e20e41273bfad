// Preloaded into the app by a test that plays the rest of the world itself: every name lookup for
// a host off this machine answers 127.0.0.2, and every connection to an address off this machine
// (127.0.0.2 included) goes to this machine's port QUILLAN_TEST_ELSEWHERE_PORT instead, whatever
// port it asked for. So a test reaches every host the program would reach by default without
// knowing their names: a server of its own stands for all of them.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

static int onThisMachine(const char* node) {
    static const char* const names[] = {"localhost", "localhost.", "ip6-localhost", "ip6-loopback"};
    for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
        if (strcasecmp(node, names[i]) == 0) return 1;
    struct in_addr v4;
    struct in6_addr v6;
    // A numeric address asks no resolver: connect decides where it goes.
    return inet_pton(AF_INET, node, &v4) == 1 || inet_pton(AF_INET6, node, &v6) == 1;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    typedef int (*Lookup)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Lookup real;
    if (!real) real = (Lookup)dlsym(RTLD_NEXT, "getaddrinfo");
    if (!node || onThisMachine(node)) return real(node, service, hints, result);
    struct addrinfo v4 = {0};
    if (hints) v4 = *hints;
    if (v4.ai_family == AF_INET6) return EAI_NONAME;
    v4.ai_family = AF_INET;
    v4.ai_flags &= ~AI_CANONNAME;
    return real("127.0.0.2", service, &v4, result);
}

int connect(int socket, const struct sockaddr* address, socklen_t length) {
    typedef int (*Connect)(int, const struct sockaddr*, socklen_t);
    static Connect real;
    if (!real) real = (Connect)dlsym(RTLD_NEXT, "connect");
    if (address && address->sa_family == AF_INET) {
        const struct sockaddr_in* asked = (const struct sockaddr_in*)address;
        const unsigned long host = ntohl(asked->sin_addr.s_addr);
        if (host != INADDR_ANY && (host >> 24 != 127 || host == 0x7f000002UL)) {
            const char* port = getenv("QUILLAN_TEST_ELSEWHERE_PORT");
            struct sockaddr_in there = *asked;
            there.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            there.sin_port = htons((unsigned short)(port ? atoi(port) : 9));
            return real(socket, (const struct sockaddr*)&there, sizeof there);
        }
    } else if (address && address->sa_family == AF_INET6) {
        const struct in6_addr* a = &((const struct sockaddr_in6*)address)->sin6_addr;
        if (!IN6_IS_ADDR_LOOPBACK(a) && !IN6_IS_ADDR_UNSPECIFIED(a)) {
            errno = ENETUNREACH;
            return -1;
        }
    }
    return real(socket, address, length);
}
