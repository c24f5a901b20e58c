/*
 * Compares the BLAKE3 functions with reference vectors from a JSON file, with their own streaming
 * form, and with the external b3sum program. The vectors are loaded once and shared, and their
 * inputs are regenerated by pattern from a length alone. The streaming test feeds the hasher in
 * uneven pieces and expects the one-shot digest. The Blake3Cli fixture writes inputs to a
 * temporary directory, runs b3sum through the shell and compares its hex output; it skips when the
 * program is not installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"

namespace {

using base::Bytes;
using crypto::hex_encode;

// 131 bytes fill two 64-byte output blocks and reach 3 bytes into a third. The b3sum commands
// below repeat this number as "-l 131", so the two must change together.
constexpr std::size_t kExtendedLen = 131;

// Builds the input the vectors are defined over: bytes count from 0 to 250 and start again, so
// byte 251 is 0. As 251 shares no factor with 1024, neighbouring chunks hold different data.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

struct Vectors {
    std::string key;
    std::string context;
    nlohmann::json cases;
};

// Parses the file on the first call and returns the same object afterwards. A missing file or
// field throws, which gtest reports as a failure of the calling test.
const Vectors& vectors() {
    static const Vectors v = [] {
        std::ifstream in(std::string(KELU_VECTORS_DIR) + "/blake3.json");
        if (!in) throw std::runtime_error("cannot open blake3.json");
        nlohmann::json j = nlohmann::json::parse(in);
        return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(), j.at("cases")};
    }();
    return v;
}

// The JSON key is text whose 32 characters are themselves the key bytes, so it is copied as it is
// and not decoded from hex.
std::array<std::uint8_t, 32> vector_key() {
    std::array<std::uint8_t, 32> k{};
    const auto& s = vectors().key;
    EXPECT_EQ(s.size(), 32u);
    std::copy_n(s.begin(), 32, k.begin());
    return k;
}

TEST(Blake3, MatchesOfficialVectorsInAllModesAndLengths) {
    const auto& v = vectors();
    // Guards against a cut-down file, with which the loop would pass after checking little or
    // nothing.
    ASSERT_GE(v.cases.size(), 30u);
    const auto key = vector_key();
    for (const auto& c : v.cases) {
        const auto len = c.at("input_len").get<std::size_t>();
        SCOPED_TRACE("input_len " + std::to_string(len));
        const Bytes input = pattern(len);
        const auto want_hash = c.at("hash").get<std::string>();
        const auto want_keyed = c.at("keyed_hash").get<std::string>();
        const auto want_derive = c.at("derive_key").get<std::string>();

        Bytes out(kExtendedLen);
        crypto::blake3_xof(input, out);
        EXPECT_EQ(hex_encode(out), want_hash);
        // The default 32-byte digest is the start of the extended output, hence the first 64 hex
        // digits.
        EXPECT_EQ(hex_encode(crypto::blake3(input)), want_hash.substr(0, 64));

        crypto::blake3_keyed(key, input, out);
        EXPECT_EQ(hex_encode(out), want_keyed);

        crypto::blake3_derive_key(v.context, input, out);
        EXPECT_EQ(hex_encode(out), want_derive);

        // A shorter output is a prefix of the extended one.
        std::array<std::uint8_t, 32> short_out{};
        crypto::blake3_derive_key(v.context, input, short_out);
        EXPECT_EQ(hex_encode(short_out), want_derive.substr(0, 64));
    }
}

TEST(Blake3, StreamingInPiecesEqualsOneShot) {
    // The fixed seed gives the same piece sizes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The lengths sit on and next to BLAKE3's 64-byte block and 1024-byte chunk boundaries, where
    // buffering mistakes would show.
    for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
        const Bytes input = pattern(len);
        crypto::Blake3Hasher h;
        std::size_t pos = 0;
        while (pos < len) {
            // Pieces are 1 to 1500 bytes, capped by what remains, so some can cross a chunk
            // boundary. For length 0 the loop does not run, and finalize is tested without a prior
            // update.
            std::size_t step = std::min<std::size_t>(len - pos, 1 + rng() % 1500);
            h.update(base::ByteView(input).subspan(pos, step));
            pos += step;
        }
        EXPECT_EQ(h.finalize(), crypto::blake3(input)) << "len " << len;
        // finalize does not consume the state.
        EXPECT_EQ(h.finalize(), crypto::blake3(input)) << "len " << len;
    }
}

// Cross-check with the independent Rust implementation shipped as the b3sum program.
class Blake3Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running and leaves dir_ empty, which TearDown
        // checks before it removes anything.
        if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
        dir_ = std::filesystem::temp_directory_path() /
               ("kelu-b3-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The stream closes when the function returns, so the data is flushed before b3sum opens the
    // file. Binary mode keeps the bytes unchanged.
    std::filesystem::path write(const std::string& name, const Bytes& data) {
        auto p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return p;
    }

    // Returns the command's standard output without trailing newlines and spaces, ready to compare
    // with hex text. If the command cannot be started the result is empty, so the comparison
    // fails.
    static std::string run(const std::string& cmd) {
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        if (f == nullptr) return out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
        pclose(f);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(Blake3Cli, AgreesWithB3sumInEveryMode) {
    std::mt19937 rng(11);
    Bytes random_input(200000);
    for (auto& b : random_input) b = static_cast<std::uint8_t>(rng());
    // Covers the empty input, one byte more than a chunk, a very short input, and 200000 bytes
    // spanning many chunks.
    const Bytes inputs[] = {Bytes{}, pattern(1025), Bytes{'k', 'e', 'l', 'u'}, random_input};
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
    const auto key_file = write("key", Bytes(key.begin(), key.end()));
    // The context is placed between single quotes in a shell command, so it must not contain a
    // single quote itself.
    const std::string context = "kelu test 2024-01-01 derive";

    int n = 0;
    for (const auto& input : inputs) {
        const auto file = write("in" + std::to_string(n++), input);
        SCOPED_TRACE("input size " + std::to_string(input.size()));
        Bytes out(kExtendedLen);

        crypto::blake3_xof(input, out);
        EXPECT_EQ(run("b3sum --no-names -l 131 '" + file.string() + "'"), hex_encode(out));

        crypto::blake3_keyed(key, input, out);
        // In keyed mode b3sum reads the raw 32-byte key from standard input, so the input to hash
        // has to be named as a file.
        EXPECT_EQ(run("b3sum --no-names -l 131 --keyed '" + file.string() + "' < '" + key_file.string() + "'"),
                  hex_encode(out));

        crypto::blake3_derive_key(context, input, out);
        EXPECT_EQ(run("b3sum --no-names -l 131 --derive-key '" + context + "' '" + file.string() + "'"),
                  hex_encode(out));
    }
}

}  // namespace
