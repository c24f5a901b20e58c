/*
 * Low-level file operations on POSIX calls that report failure as std::error_code instead of
 * throwing. Codes come from two sources: errno, captured by last_error right after the failing
 * call, and StorageErrc values, which get a category of their own for conditions the system has no
 * code for. describe turns either sort into display text. No state is kept between calls except
 * the one category object, so the functions can be used in any order.
 */
#include "src/client/persistence_fs.h"
#include "platform/text/utf8.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelu_client::persistence::fs_detail {

namespace {

// Gives StorageErrc values their texts when they travel as std::error_code.
class StorageCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelu_client::persistence"; }
    std::string message(int ev) const override {
        switch (static_cast<StorageErrc>(ev)) {
            case StorageErrc::InvalidUtf8:
                return "stream did not contain valid UTF-8";
            case StorageErrc::KeptAfterFailedSetAside:
                return "the file is unreadable and could not be moved aside, so it is kept and not overwritten";
            case StorageErrc::TooLarge:
                return "file is larger than 16 MiB";
            case StorageErrc::NotARegularFile:
                return "not a regular file";
            case StorageErrc::KeptUnreadable:
                return "the file could not be read, so it is kept and not overwritten";
            case StorageErrc::KeptForUserKey:
                return "the file holds sealed values that need the unavailable user key, so it is kept and not "
                       "overwritten";
        }
        // Reached for a number outside the enum, since an error_code carries a plain int.
        return "unknown storage error";
    }
};

// Must run before any other call that can change errno, close and unlink included.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code make_error(StorageErrc e) {
    // Error categories are compared by address and an error_code only points to its category, so
    // there is one instance and it lives until the program ends.
    static const StorageCategory category;
    return {static_cast<int>(e), category};
}

// Walks up from `dir` to the nearest existing ancestor, collecting what is missing, then creates
// it top down. With only /home/u present, /home/u/a/b collects "a/b" then "a", and makes "a"
// first. An empty path succeeds without doing anything.
std::error_code make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        // Only "not found" means the level can be created; a refused lookup, or a file used as a
        // parent, ends the walk with its error.
        if (errno != ENOENT) return last_error();
        missing.push_back(p);
        // The root is its own parent, so without this the loop would not end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have created the directory since the stat
        // above.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    }
    return {};
}


tl::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return tl::unexpected(last_error());
    // The argument is built before the body runs, so last_error() has read errno by the time close
    // could change it.
    auto fail = [fd](std::error_code ec) {
        ::close(fd);
        return tl::unexpected(ec);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    // A directory is left to read(), which reports it as such.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(make_error(StorageErrc::NotARegularFile));
    // Refuses an oversized file before memory is reserved for it; the check in the loop covers
    // growth after this point.
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) return fail(make_error(StorageErrc::TooLarge));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (r == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(r) > kMaxFileSize) return fail(make_error(StorageErrc::TooLarge));
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    // The descriptor is already closed here, so the `fail` helper, which would close it again, is
    // not used.
    if (!text::is_utf8(out)) return tl::unexpected(make_error(StorageErrc::InvalidUtf8));
    return out;
}

bool entry_exists(const std::filesystem::path& path) noexcept {
    struct stat st {};
    // lstat looks at the link itself, which is why a dangling link counts as existing.
    if (::lstat(path.c_str(), &st) == 0) return true;
    return errno != ENOENT;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two codes mean the flag is unsupported. Others, such as EEXIST, are the real
    // answer and must not lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // File systems without the no-replace flag: a hard link never replaces an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    // Until this succeeds the file has both names. If it fails, the new name is taken away again,
    // so the caller sees an unchanged `from` along with the error.
    if (::unlink(from.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

void sync_directory(const std::filesystem::path& dir) noexcept {
    // The parent path of a bare file name such as "rooms.toml" is empty and stands for the current
    // directory, which open needs spelled out.
    const auto d = dir.empty() ? std::filesystem::path(".") : dir;
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::string describe(const std::error_code& ec) {
    // last_error uses the system category and std::make_error_code the generic one; both hold
    // errno numbers, so both get the number appended.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

}  // namespace kelu_client::persistence::fs_detail
