// Helpers for tests on real SDL devices (the dummy and disk drivers). SDL picks its audio driver
// once per process, so a test that needs another driver than the one already running skips; CTest
// runs every test in a process of its own.
#pragma once

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/audio/host.h"
#include "src/audio/sdl_host.h"

namespace kelu_audio::sdl_test {

// Selects SDL's audio driver for this process; false when another one already runs.
inline bool use_driver(const char* name) {
    if (const char* current = SDL_GetCurrentAudioDriver()) return std::strcmp(current, name) == 0;
    ::setenv("SDL_AUDIODRIVER", name, 1);
    (void)host::sdl_host().devices(Direction::Output);  // starts the subsystem
    const char* now = SDL_GetCurrentAudioDriver();
    return now && std::strcmp(now, name) == 0;
}

#define REQUIRE_DRIVER(name) \
    if (!::kelu_audio::sdl_test::use_driver(name)) GTEST_SKIP() << "SDL runs another audio driver in this process"

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelu-audio-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A raw file of native floats.
inline std::vector<float> read_floats(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

inline void write_floats(const std::filesystem::path& p, const std::vector<float>& samples) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace kelu_audio::sdl_test
