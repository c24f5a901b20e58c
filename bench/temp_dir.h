// A private temporary directory for a benchmark's persistent stores, removed with everything in
// it when the benchmark is done.
//
//   bench::TempDir dir;                       // $TMPDIR/kelu-bench-XXXXXX
//   auto store = blobs::Store::open(dir.path);
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

struct TempDir {
    explicit TempDir(std::string_view prefix = "kelu-bench") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace bench
