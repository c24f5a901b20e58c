/*
 * Checks how the data folder is chosen from a given path, the development index and the
 * environment. Each test sets the variables it needs and compares the returned path, so the tests
 * change the environment of the whole process. The functions only compute paths and create
 * nothing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "src/client/data_dir.h"

namespace {

namespace fs = std::filesystem;

// Null removes the variable while "" sets it to an empty value, so a case can tell the two apart.
void set_or_unset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

TEST(ResolveDataDir, FollowsModeOverrideAndPlatformFolder) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> given;
        std::optional<std::uint8_t> dev;
        std::optional<fs::path> expected;
    };
    // A given path wins over everything and is returned unchanged, even with an index. Otherwise
    // an absolute XDG_DATA_HOME is used, then an absolute HOME; an empty or relative value counts
    // as missing, and with neither there is no result.
    const Case cases[] = {
        {"/data", "/home/u", std::nullopt, std::nullopt, fs::path("/data/kelu")},
        {"/data", "/home/u", std::nullopt, 3, fs::path("/data/kelu-dev-3")},
        {"/data", "/home/u", std::nullopt, 0, fs::path("/data/kelu-dev-0")},
        {nullptr, "/home/u", std::nullopt, std::nullopt, fs::path("/home/u/.local/share/kelu")},
        {"", "/home/u", std::nullopt, 7, fs::path("/home/u/.local/share/kelu-dev-7")},
        {"relative", "/home/u", std::nullopt, std::nullopt, fs::path("/home/u/.local/share/kelu")},
        {nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt, 1, std::nullopt},
        {nullptr, "not/absolute", std::nullopt, std::nullopt, std::nullopt},
        {"/data", "/home/u", fs::path("X"), 3, fs::path("X")},
        {"/data", "/home/u", fs::path("../rel/dir"), std::nullopt, fs::path("../rel/dir")},
        {nullptr, nullptr, fs::path("/given"), 2, fs::path("/given")},
    };
    // Both variables are set or removed in each round, so nothing carries over from the case
    // before.
    for (const auto& c : cases) {
        set_or_unset("XDG_DATA_HOME", c.xdg);
        set_or_unset("HOME", c.home);
        EXPECT_EQ(kelu_client::resolve_data_dir(c.given, c.dev), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(ResolveDataDir, TouchesNothingOnDisk) {
    // The process id makes the name unique among running processes, so the folder should not exist
    // beforehand.
    const auto base = fs::temp_directory_path() / ("kelu-dd-" + std::to_string(::getpid()));
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    auto d = kelu_client::resolve_data_dir(std::nullopt, 4);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, base / "kelu-dev-4");
    EXPECT_FALSE(fs::exists(base));
}

TEST(DefaultDataDir, IsThePlatformFolderJoinedWithTheProgramName) {
    setenv("XDG_DATA_HOME", "/d", 1);
    EXPECT_EQ(kelu_client::platform_data_home(), fs::path("/d"));
    EXPECT_EQ(kelu_client::default_data_dir(), fs::path("/d/kelu"));
}

}  // namespace
