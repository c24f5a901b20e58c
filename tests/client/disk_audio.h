// Audio engines in client tests run on SDL's disk driver: unlike the dummy driver, whose capture
// device opens once per process, it lets several engines run at once. Every engine reads an empty
// input file (silence, paced in real time: one packet per 20 ms) and writes to an output file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "audio/sdl_test_util.h"

namespace kelu_test {

// False when SDL already runs another audio driver in this process.
inline bool use_disk_audio(const std::filesystem::path& dir) {
    if (!kelu_audio::sdl_test::use_driver("disk")) return false;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in.raw", std::ios::binary | std::ios::trunc);
    ::setenv("SDL_DISKAUDIOFILEIN", (dir / "in.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");
    return true;
}

#define REQUIRE_DISK_AUDIO(dir) \
    if (!::kelu_test::use_disk_audio(dir)) GTEST_SKIP() << "SDL runs another audio driver in this process"

}  // namespace kelu_test
