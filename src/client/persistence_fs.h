// File-system helpers shared by the data-directory code and the per-user key file: private
// directories, whole-file reads, renames that never replace a file, and error texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace kelu_client::persistence::fs_detail {

// Creates `dir` and every missing ancestor with mode 0700. Existing directories are left as they are.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Errors of this module that have no operating-system code.
enum class StorageErrc {
    InvalidUtf8 = 1,    // a file's content is not valid UTF-8
    KeptAfterFailedSetAside,  // a corrupt file could not be moved aside and must not be overwritten
    TooLarge,           // a file is larger than kMaxFileSize
    NotARegularFile,    // a FIFO, device or socket stands where a data file belongs
    KeptUnreadable,     // a file could not be read and must not be overwritten
    KeptForUserKey,     // a file holds sealed values that the missing or damaged user key must open
};

// The largest data-directory file that is read. Our own files stay far below it; the bound keeps a
// damaged or planted file from taking unbounded memory (the parsers need many times the file's size).
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;
std::error_code make_error(StorageErrc e);

// Reads a whole regular file of at most kMaxFileSize bytes. Content that is not valid UTF-8 fails with
// StorageErrc::InvalidUtf8; a FIFO or device fails at once with StorageErrc::NotARegularFile.
tl::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Whether something (a file, a directory, a dangling link) exists at `path`. Errors other than
// "not found" count as existing, so that callers never take an unknown state for a free name.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Renames `from` to `to` only when `to` does not exist yet (fails with EEXIST otherwise).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries to stable storage; failures are ignored.
void sync_directory(const std::filesystem::path& dir) noexcept;

// The system's description of an error, as shown in error texts.
std::string describe(const std::error_code& ec);

}  // namespace kelu_client::persistence::fs_detail
