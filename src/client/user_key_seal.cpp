/*
 * Seals short secrets into text and opens them again with a per-user key held in its own file.
 * Sealing loads the key, creating the file if it is absent, encrypts under a fresh nonce and
 * encodes nonce and ciphertext together; opening checks the prefix and length before it touches
 * the key file. File helpers report failures as UserKey errors, while problems with the value
 * become Format errors. The key is read from disk on each call and not cached, so the only shared
 * state is the process-wide sealer pointer, guarded by a mutex.
 */
#include "src/client/user_key_seal.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/client/persistence_fs.h"

namespace kelu_client::persistence {

namespace {

namespace fsd = fs_detail;

// Authenticated with each value but not stored in it. Seal and open must pass the same bytes, so
// changing this text makes every value sealed earlier impossible to open.
constexpr std::string_view kAssociatedData = "kelu user secret v1";
constexpr std::size_t kNonceSize = 24;

// Reads errno at the moment of the call, so call it before anything else that may overwrite errno.
std::string errno_text() { return fsd::describe({errno, std::system_category()}); }

// An empty HOME counts as unset; the password database entry of the real user id is then tried,
// and an empty directory there gives no result.
std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return std::filesystem::path(h);
    struct passwd pw {};
    struct passwd* out = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir &&
        out->pw_dir[0] != '\0') {
        return std::filesystem::path(out->pw_dir);
    }
    return std::nullopt;
}

tl::unexpected<Error> key_error(std::string detail) { return fail(ErrorKind::UserKey, std::move(detail)); }

// Reads exactly 32 bytes from a regular file; ENOENT is reported through `missing`.
tl::expected<crypto::AeadKey, Error> read_key_file(const std::filesystem::path& path, bool& missing) {
    missing = false;
    // Non-blocking, so that a FIFO planted at the key's name does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Only ENOENT sets `missing`, which is what lets load_key create a file. A symbolic link
        // at the name fails through O_NOFOLLOW with another errno, so it stays an error and is not
        // replaced.
        if (errno == ENOENT) {
            missing = true;
            return key_error(fmt::format("user key {} is missing", path.string()));
        }
        return key_error(fmt::format("read user key {}: {}", path.string(), errno_text()));
    }
    // The detail text is built before this closes the descriptor, so a message using errno still
    // describes the failed call.
    auto fail_with = [fd](std::string detail) {
        ::close(fd);
        return key_error(std::move(detail));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with(fmt::format("read user key {}: {}", path.string(), errno_text()));
    if (!S_ISREG(st.st_mode)) return fail_with(fmt::format("user key {} is not a regular file", path.string()));
    if (st.st_size != 32) return fail_with(fmt::format("user key {} is not a 32-byte file", path.string()));
    crypto::AeadKey key;
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop continues from `got`. End of file here
    // means the file shrank after the size check.
    while (got < 32) {
        const ssize_t r = ::read(fd, key.data() + got, 32 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail_with(fmt::format("read user key {}: {}", path.string(), errno_text()));
        if (r == 0) return fail_with(fmt::format("user key {} is not a 32-byte file", path.string()));
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return key;
}

// Writes a fresh key to a private temporary file and publishes it with link(), which never replaces an
// existing file: when two processes race, both end up with the one key that won.
tl::expected<void, Error> create_key_file(const std::filesystem::path& path) {
    if (auto ec = fsd::make_private_dirs(path.parent_path())) {
        return key_error(fmt::format("create {}: {}", path.parent_path().string(), fsd::describe(ec)));
    }
    // The temporary file sits beside the key because link() cannot cross file systems. mkostemp
    // replaces the X's in place, so `tmpl` then holds the real name for link and unlink.
    std::string tmpl = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return key_error(fmt::format("create user key {}: {}", path.string(), errno_text()));
    auto key = crypto::random_array<32>();
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < key.size()) {
        const ssize_t w = ::write(fd, key.data() + done, key.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += static_cast<std::size_t>(w);
    }
    crypto::wipe(key.data(), key.size());
    // Flushed before link(), so that the final name is not given to a key whose bytes have yet to
    // reach the disk.
    if (ok && ::fsync(fd) != 0) ok = false;
    std::string err = ok ? std::string() : errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno_text();
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        return key_error(fmt::format("create user key {}: {}", path.string(), err));
    }
    const int linked = ::link(tmpl.c_str(), path.c_str());
    // Saved because the unlink that follows may change errno.
    const int link_errno = errno;
    ::unlink(tmpl.c_str());
    // EEXIST counts as success: another process published first, and this key is dropped with its
    // temporary file.
    if (linked != 0 && link_errno != EEXIST) {
        return key_error(fmt::format("create user key {}: {}", path.string(),
                                     fsd::describe({link_errno, std::system_category()})));
    }
    fsd::sync_directory(path.parent_path());
    return {};
}

std::mutex g_sealer_mu;
std::shared_ptr<const UserSecretSealer> g_sealer;

}  // namespace

bool looks_sealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

std::optional<std::filesystem::path> default_user_key_path() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
        return std::filesystem::path(x) / "kelu" / "user.key";
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "kelu" / "user.key";
}

KeyFileSealer::KeyFileSealer(std::optional<std::filesystem::path> key_path) : key_path_(std::move(key_path)) {}

tl::expected<crypto::AeadKey, Error> KeyFileSealer::load_key(bool create) const {
    const auto path = key_path_ ? key_path_ : default_user_key_path();
    if (!path) return key_error("no location for the user key (no home directory)");
    bool missing = false;
    auto key = read_key_file(*path, missing);
    if (key || !missing || !create) return key;
    if (auto made = create_key_file(*path); !made) return tl::unexpected(made.error());
    // Reads the file back instead of using the key just generated, since the file may hold another
    // process's key.
    return read_key_file(*path, missing);
}

tl::expected<std::string, Error> KeyFileSealer::seal(std::string_view plain) const {
    auto key = load_key(/*create=*/true);
    if (!key) return tl::unexpected(key.error());
    // A new nonce per call makes sealing the same text twice give different results. It is stored
    // in front of the ciphertext because open needs it.
    const auto nonce = crypto::random_array<kNonceSize>();
    auto ct = crypto::aead_seal(*key, nonce, base::as_bytes(plain), base::as_bytes(kAssociatedData));
    if (!ct) return fail(ErrorKind::Format, "sealing failed");
    base::Bytes blob(nonce.begin(), nonce.end());
    blob.insert(blob.end(), ct->begin(), ct->end());
    return std::string(kSealedV1Prefix) + crypto::base64url_encode(blob);
}

tl::expected<crypto::SecretString, Error> KeyFileSealer::open(std::string_view stored) const {
    // A value such as "sealed:v2:abc" passes looks_sealed but is refused here.
    if (stored.substr(0, kSealedV1Prefix.size()) != kSealedV1Prefix) {
        return fail(ErrorKind::Format, "unsupported sealed form");
    }
    auto blob = crypto::base64url_decode(stored.substr(kSealedV1Prefix.size()));
    // Exactly nonce plus tag is allowed: that is a sealed empty text. The check also keeps the
    // nonce copy and subspan below within the blob.
    if (!blob || blob->size() < kNonceSize + crypto::kAeadTagSize) {
        return fail(ErrorKind::Format, "malformed sealed value");
    }
    // A newly made key could not open an existing value, so a missing file is reported instead.
    auto key = load_key(/*create=*/false);
    if (!key) return tl::unexpected(key.error());
    crypto::XNonce nonce;
    std::copy(blob->begin(), blob->begin() + kNonceSize, nonce.begin());
    auto plain = crypto::aead_open(*key, nonce, base::ByteView(*blob).subspan(kNonceSize),
                                   base::as_bytes(kAssociatedData));
    if (!plain) return fail(ErrorKind::Format, "sealed value cannot be opened for this user");
    crypto::SecretString out(std::string(plain->begin(), plain->end()));
    crypto::wipe(plain->data(), plain->size());
    return out;
}

std::shared_ptr<const UserSecretSealer> user_secret_sealer() {
    std::lock_guard lock(g_sealer_mu);
    if (!g_sealer) g_sealer = std::make_shared<KeyFileSealer>();
    return g_sealer;
}

void set_user_secret_sealer(std::shared_ptr<const UserSecretSealer> sealer) {
    std::lock_guard lock(g_sealer_mu);
    // With nullptr, the next user_secret_sealer call builds a new default. Callers that already
    // hold the previous sealer keep it alive through their own pointer.
    g_sealer = std::move(sealer);
}

}  // namespace kelu_client::persistence
