// Preloaded into the app by a test that plays the system's user database: the user the program
// asks about has the home QUILLAN_TEST_USER_HOME names, or no entry at all when it is not set. So
// a test can run the program without HOME and see where it puts the user's files, without a real
// user's home ever being touched.
#define _GNU_SOURCE
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
    *result = NULL;
    const char* home = getenv("QUILLAN_TEST_USER_HOME");
    if (!home) return 0;
    static const char name[] = "tester", password[] = "x", shell[] = "/bin/sh";
    const size_t homeSize = strlen(home) + 1;
    if (sizeof name + sizeof password + sizeof shell + homeSize > size) return ERANGE;
    char* at = buffer;
    entry->pw_name = memcpy(at, name, sizeof name);
    at += sizeof name;
    entry->pw_passwd = memcpy(at, password, sizeof password);
    at += sizeof password;
    entry->pw_shell = memcpy(at, shell, sizeof shell);
    at += sizeof shell;
    entry->pw_dir = memcpy(at, home, homeSize);
    entry->pw_gecos = entry->pw_name;
    entry->pw_uid = uid;
    entry->pw_gid = getgid();
    *result = entry;
    return 0;
}

struct passwd* getpwuid(uid_t uid) {
    static struct passwd entry;
    static char buffer[4096];
    struct passwd* found = NULL;
    errno = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found);
    return found;
}
