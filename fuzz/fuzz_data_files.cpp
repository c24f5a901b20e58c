// The program's own data files, which any other program of the same user can plant: the first byte
// picks the file, the rest is its content, written to a fresh data folder and read back through the
// public load functions (identity, rooms, UI settings, peer volumes, both link-preview caches). Every
// reader must return a value, the defaults or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/data_files.h"
#include "platform/log/log.h"
#include "src/client/persistence.h"
#include "src/client/user_key_seal.h"

namespace fs = std::filesystem;
namespace ps = kelu_client::persistence;

namespace {

struct Folder {
    fs::path root;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "kelu-fuzz-data-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = tmpl;
        ps::set_user_secret_sealer(std::make_shared<ps::KeyFileSealer>(fuzz_data_files::write_fixed_user_key(root)));
        // readers log what they set aside; nothing needs to be printed thousands of times a second
        logging::install(logging::Filter{}, std::make_shared<logging::StreamSink>(stderr, false));
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    if (size == 0) return 0;
    const std::size_t which = data[0] % fuzz_data_files::kFiles.size();
    const fs::path dir = folder.root / "data";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::ofstream(dir / fuzz_data_files::kFiles[which], std::ios::binary)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

    const ps::DataDir data_dir = dir;
    switch (which) {
        case 0: (void)ps::load_identity(data_dir); break;
        case 1: (void)ps::load_rooms(data_dir); break;
        case 2: (void)ps::load_ui_settings(data_dir); break;
        case 3: (void)ps::load_peer_volumes(data_dir); break;
        case 4: (void)ps::load_og_cache(data_dir); break;
        default: (void)ps::load_tweet_cache(data_dir); break;
    }
    return 0;
}
