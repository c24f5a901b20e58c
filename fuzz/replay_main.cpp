// Runs a fuzz target over files instead of generated inputs: the g++ build links this in place of
// libFuzzer, so the committed seeds and regressions run as ordinary tests.
//
//   fuzz_<name> [--seeds DIR]... [DIR | FILE]...
//
// Every file given, and every file inside a given folder (by name order), is passed to
// LLVMFuzzerTestOneInput in a buffer of exactly its size. A missing folder is skipped; a --seeds
// folder must hold at least one file. Each input is named on standard output before it runs, so a
// crash points at its file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool run_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", p.c_str(), bytes.size());
    std::fflush(stdout);
    // A buffer of exactly the input's size, so a sanitizer build sees any read past its end.
    auto buf = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.get());
    LLVMFuzzerTestOneInput(buf.get(), bytes.size());
    return true;
}

// The number of files run, or -1 when one could not be read.
int run_path(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return 0;
    if (!fs::is_directory(p, ec)) return run_file(p) ? 1 : -1;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        if (!run_file(f)) return -1;
    return static_cast<int>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        const bool seeds = std::string_view(argv[i]) == "--seeds";
        if (seeds && ++i == argc) {
            std::fprintf(stderr, "--seeds needs a folder\n");
            return 2;
        }
        const int n = run_path(argv[i]);
        if (n < 0) return 1;
        if (seeds && n == 0) {
            std::fprintf(stderr, "no seed inputs in %s: commit a few under fuzz/seeds/<name>/\n", argv[i]);
            return 1;
        }
        total += n;
    }
    std::printf("%d inputs ran clean\n", total);
    return 0;
}
