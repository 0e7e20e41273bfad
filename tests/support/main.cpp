// Test main: every test program runs on the main thread (whose run loop is RunLoop::main())
// with a fresh, private sandbox home, removed at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "quillan-test-XXXXXX").string();
    char* home = ::mkdtemp(pattern.data());
    if (home) ::setenv("QUILLAN_HOME", home, 1);
    int result = RUN_ALL_TESTS();
    if (home) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return result;
}
