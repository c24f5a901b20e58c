// A private temporary home for the storage tests: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into
// a fresh directory, the data directory override is a folder inside it, and logs are captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "src/client/persistence.h"
#include "src/client/user_key_seal.h"

namespace kelu_test {

namespace fs = std::filesystem;
namespace ps = kelu_client::persistence;

// A valid recovery phrase and a room signing key in hexadecimal, as the files hold them.
inline const std::string kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow legal winner thank year wave "
    "sausage worth useful legal winner thank yellow";
inline const std::string kSk = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The display text of a failed result ("(no error)" when it did not fail).
template <class R>
std::string err(const R& r) {
    return r ? std::string("(no error)") : ps::to_string(r.error());
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// While alive, file access is checked as an unprivileged user: as root (which passes every permission
// check) the thread's file-system user id becomes "nobody"; otherwise the user stays as it is and
// already lacks the rights that the tests take away. The folders on the way must be searchable.
class AsUnprivileged {
public:
    AsUnprivileged() {
        if (::geteuid() == 0) ::setfsuid(65534);
    }
    ~AsUnprivileged() {
        if (::geteuid() == 0) ::setfsuid(0);
    }
    AsUnprivileged(const AsUnprivileged&) = delete;
    AsUnprivileged& operator=(const AsUnprivileged&) = delete;
};

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelu-persist-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        save_env("HOME");
        save_env("XDG_CONFIG_HOME");
        save_env("XDG_DATA_HOME");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
        ps::set_user_secret_sealer(nullptr);
        dir_ = root_ / "data";
        capture_.emplace();
    }

    void TearDown() override {
        capture_.reset();
        ps::set_user_secret_sealer(nullptr);
        for (auto& [name, value] : saved_env_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    ps::DataDir data_dir() const { return dir_; }
    fs::path file(std::string_view name) const { return dir_ / name; }
    fs::path user_key() const { return root_ / "config" / "kelu" / "user.key"; }

    std::vector<logging::Record> warnings() const {
        std::vector<logging::Record> out;
        for (auto& r : capture_->records()) {
            if (r.level == logging::Level::Warn && r.target == "kelu_client::persistence") out.push_back(r);
        }
        return out;
    }
    std::vector<logging::Record> records(std::string_view needle) const {
        return capture_->find(needle, "kelu_client::persistence");
    }

    fs::path root_;
    fs::path dir_;
    std::optional<logging::Capture> capture_;

private:
    void save_env(const char* name) {
        const char* v = std::getenv(name);
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace kelu_test
