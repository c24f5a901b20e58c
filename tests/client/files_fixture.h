// For the file tests: scripted file dialogs that note what they were asked, files in a temporary
// folder, and a runner that carries out the runtime part of an update's task.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/node_fixture.h"
#include "platform/gui/file_dialog.h"
#include "platform/rt/rt.h"
#include "src/client/app.h"

namespace kelu_test {

using DialogAnswer = tl::expected<std::optional<std::filesystem::path>, std::string>;

// Answers every dialog with the answer set for its kind; notes each title and proposed name.
struct FakeDialogs : gui::FileDialogs {
    std::mutex mu;
    DialogAnswer pick_answer = std::optional<std::filesystem::path>{};
    DialogAnswer save_answer = std::optional<std::filesystem::path>{};
    std::vector<std::string> titles;
    std::vector<std::string> proposed;

    DialogAnswer pick_file(const std::string& title) override {
        std::lock_guard lk(mu);
        titles.push_back(title);
        return pick_answer;
    }
    DialogAnswer save_file(const std::string& title, const std::string& file_name) override {
        std::lock_guard lk(mu);
        titles.push_back(title);
        proposed.push_back(file_name);
        return save_answer;
    }
};

using node_test::TempDir;

// A file of these bytes in `dir`.
inline std::filesystem::path write_bytes(const std::filesystem::path& dir, const std::string& name,
                                         const base::Bytes& bytes) {
    const auto p = dir / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}
// A file of `size` zero bytes in `dir` that takes no disk space.
inline std::filesystem::path sparse_file(const std::filesystem::path& dir, const std::string& name, std::uintmax_t size) {
    const auto p = write_bytes(dir, name, {});
    std::filesystem::resize_file(p, size);
    return p;
}

inline base::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    base::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

// What a task holds: its futures' messages (each run to its end on `runtime`, in order) and the
// number of window operations (scrolls) it would ask for.
struct TaskRun {
    std::vector<kelu_client::Message> messages;
    std::size_t operations = 0;
};
inline void run_task(rt::Runtime& runtime, kelu_client::Task& task, TaskRun& out) {
    auto& body = task.body();
    if (auto* f = std::get_if<2>(&body)) {
        auto r = rt::block_on(runtime, rt::timeout(std::chrono::seconds(60), std::move(*f)));
        if (!r) {
            ADD_FAILURE() << "task timed out";
        } else if (*r) {
            out.messages.push_back(std::move(**r));
        }
    } else if (auto* batch = std::get_if<3>(&body)) {
        for (auto& t : *batch) run_task(runtime, t, out);
    } else if (body.index() == 5) {
        ++out.operations;
    } else if (body.index() != 0) {
        ADD_FAILURE() << "unexpected task kind " << body.index();
    }
}
inline TaskRun run_task(rt::Runtime& runtime, kelu_client::Task task) {
    TaskRun out;
    run_task(runtime, task, out);
    return out;
}

}  // namespace kelu_test
