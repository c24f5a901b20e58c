// Native file dialogs, behind an interface so the application can be tested with a fake. The
// system implementation runs zenity (or kdialog) as a child process with an argument vector;
// nothing passes through a shell.
#pragma once

#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <tl/expected.hpp>

#include "platform/rt/task.h"

namespace gui {

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen file, or none when the dialog was dismissed. Blocks until the dialog closes;
    // errors carry a text. An empty title leaves the dialog program's default title.
    virtual tl::expected<std::optional<std::filesystem::path>, std::string> pick_file(const std::string& title) = 0;
    virtual tl::expected<std::optional<std::filesystem::path>, std::string> save_file(const std::string& title,
                                                                                      const std::string& file_name) = 0;
};

// zenity when it is installed, else kdialog; when neither is, every call fails with an error.
std::shared_ptr<FileDialogs> system_file_dialogs();

// Runs `program` with `args` (argv[0] is the program name) and returns its exit status and
// standard output. Used by the dialogs; exposed for tests.
struct ProcessResult {
    int status = -1;
    std::string out;
};
tl::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv);

// The dialogs on a thread of their own, awaited from the asynchronous runtime without
// holding a worker.
rt::Task<tl::expected<std::optional<std::filesystem::path>, std::string>> pick_file_async(
    std::shared_ptr<FileDialogs> dialogs, std::string title);
rt::Task<tl::expected<std::optional<std::filesystem::path>, std::string>> save_file_async(
    std::shared_ptr<FileDialogs> dialogs, std::string title, std::string file_name);

}  // namespace gui
