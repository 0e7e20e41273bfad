// quillan: runs an app bundle headless. The launch sequence arrives with the start-up shell.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "quillan: the start-up shell is not built yet\n");
    return 2;
}
