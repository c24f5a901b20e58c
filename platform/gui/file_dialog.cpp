/*
 * Shows file pickers by running zenity or kdialog as a child process and turning its exit status
 * and standard output into a path, a dismissal or an error text. system_file_dialogs picks the
 * program found on PATH and stores its full path in the object it returns; a request then builds
 * an argument vector, blocks in run_process and passes the outcome through interpret. The async
 * functions move that blocking call to a detached thread and await its result through a one-slot
 * channel.
 */
#include "platform/gui/file_dialog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/rt/mpsc.h"

extern char** environ;

namespace gui {

namespace {

using DialogResult = tl::expected<std::optional<std::filesystem::path>, std::string>;

// Returns the first PATH entry that holds an executable `name`, or none when PATH is unset. With
// PATH "/a:/b" the loop tests "/a/name", then "/b/name", and ends once start is 6, past the length
// of 5.
std::optional<std::string> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string p(path);
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (::access(full.c_str(), X_OK) == 0) return full;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Exit 0 with a path: chosen; exit 1: dismissed; anything else: an error.
DialogResult interpret(const tl::expected<ProcessResult, std::string>& r, const char* tool) {
    if (!r) return tl::unexpected(r.error());
    // Must come before the general nonzero test, or cancelling the dialog would be reported as an
    // error.
    if (r->status == 1) return std::optional<std::filesystem::path>{};
    if (r->status != 0) return tl::unexpected(fmt::format("{} exited with status {}", tool, r->status));
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Success with nothing printed counts as a dismissal, so an empty path is never returned as a
    // choice.
    if (out.empty()) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(std::filesystem::path(out));
}

// An empty title leaves the program's own default.
void add_title(std::vector<std::string>& argv, const std::string& title) {
    if (!title.empty()) argv.insert(argv.end(), {"--title", title});
}

class Zenity final : public FileDialogs {
public:
    explicit Zenity(std::string exe) : exe_(std::move(exe)) {}
    DialogResult pick_file(const std::string& title) override {
        std::vector<std::string> argv{exe_, "--file-selection"};
        add_title(argv, title);
        return interpret(run_process(argv), "zenity");
    }
    DialogResult save_file(const std::string& title, const std::string& file_name) override {
        std::vector<std::string> argv{exe_, "--file-selection", "--save", "--confirm-overwrite"};
        add_title(argv, title);
        // one word, so that a name starting with '-' is never read as an option
        argv.push_back("--filename=" + file_name);
        return interpret(run_process(argv), "zenity");
    }

private:
    std::string exe_;
};

class KDialog final : public FileDialogs {
public:
    explicit KDialog(std::string exe) : exe_(std::move(exe)) {}
    DialogResult pick_file(const std::string& title) override {
        std::vector<std::string> argv{exe_};
        add_title(argv, title);
        argv.insert(argv.end(), {"--getopenfilename", "."});
        return interpret(run_process(argv), "kdialog");
    }
    DialogResult save_file(const std::string& title, const std::string& file_name) override {
        // kdialog takes the suggested name as a positional word: keep a name such as "-x" from
        // reading as an option.
        std::string start = !file_name.empty() && file_name[0] == '-' ? "./" + file_name : file_name;
        std::vector<std::string> argv{exe_};
        add_title(argv, title);
        argv.insert(argv.end(), {"--getsavefilename", start});
        return interpret(run_process(argv), "kdialog");
    }

private:
    std::string exe_;
};

class NoDialogs final : public FileDialogs {
public:
    DialogResult pick_file(const std::string&) override { return tl::unexpected(std::string("no file dialog available")); }
    DialogResult save_file(const std::string&, const std::string&) override {
        return tl::unexpected(std::string("no file dialog available"));
    }
};

// Runs fn on its own thread and hands the result to the awaiting coroutine. fn is evaluated as the
// argument of try_send, so the send happens only after the dialog has closed, and one slot is
// enough for the single answer.
rt::Task<DialogResult> on_thread(std::function<DialogResult()> fn) {
    auto [tx, rx] = rt::mpsc::channel<DialogResult>(1);
    std::thread([fn = std::move(fn), tx = std::move(tx)]() mutable { (void)tx.try_send(fn()); }).detach();
    auto r = co_await rx.recv();
    if (!r) co_return tl::unexpected(std::string("file dialog ended without an answer"));
    co_return std::move(*r);
}

}  // namespace

// Starts argv[0], collects its output up to end of file, then reaps it. posix_spawn does no PATH
// search, which is why find_in_path returns a full path.
tl::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return tl::unexpected(std::string("no program"));
    int fds[2];
    // close-on-exec, so that no other child started meanwhile holds the write end open
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on standard output does not carry close-on-exec, so it survives the exec while
    // the original pipe descriptors do not.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    // the child keeps its standard streams only, none of the program's sockets and files
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, and the list has to end with a null pointer.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(fds[0]);
        return tl::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    }
    ProcessResult res;
    char buf[4096];
    // Reading comes before waiting: a child with more output than the pipe holds would block in
    // its write, and waitpid would then never return. End of file can arrive only because the
    // parent has closed its own write end above.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n > 0) res.out.append(buf, std::size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit with code 1 gives 1; a child killed by a signal gives -1, which interpret
    // reports as an error and not as a dismissal.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

std::shared_ptr<FileDialogs> system_file_dialogs() {
    if (auto z = find_in_path("zenity")) return std::make_shared<Zenity>(*z);
    if (auto k = find_in_path("kdialog")) return std::make_shared<KDialog>(*k);
    logging::warn("gui", "no file dialog program found (zenity or kdialog)");
    return std::make_shared<NoDialogs>();
}

// The lambda holds copies of the shared pointer and the title, so both stay alive for as long as
// the detached thread is still running the dialog.
rt::Task<DialogResult> pick_file_async(std::shared_ptr<FileDialogs> dialogs, std::string title) {
    // the awaitable is built first: g++ 12 mishandles a temporary lambda inside a co_await
    auto wait = on_thread([dialogs, title] { return dialogs->pick_file(title); });
    co_return co_await std::move(wait);
}

rt::Task<DialogResult> save_file_async(std::shared_ptr<FileDialogs> dialogs, std::string title, std::string file_name) {
    auto wait = on_thread([dialogs, title, file_name] { return dialogs->save_file(title, file_name); });
    co_return co_await std::move(wait);
}

}  // namespace gui
