// The UI settings file and the per-peer volumes file.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::HasSubstr;

using SettingsTest = StorageTest;
using VolumesTest = StorageTest;

// Checks, through real files in the fixture's directory, how the two TOML files are read and
// written. Tables of file texts go through the loaders, and the loaded values, the files left on
// disk and the captured log are then compared. The two files treat bad content differently: an
// unreadable settings file gives the defaults silently and stays as it is, while a bad volumes
// file ends up under a .corrupt name with one warning. Ids are filled with one repeated byte so
// that their hex keys are easy to write by hand: 0xaa gives 64 times 'a'.
ps::NodeId node(std::uint8_t fill) {
    ps::NodeId id;
    id.fill(fill);
    return id;
}

// ---- UI settings -------------------------------------------------------------------------------

TEST_F(SettingsTest, ReadingRules) {
    // A value of the wrong type or a parse error drops the whole file, but a number that is not a
    // finite 32-bit float only counts as a missing key. So with the flag set to true, a width of
    // "wide" gives {260, false} and a width of nan gives {260, true}.
    const struct {
        const char* what;
        std::optional<std::string> text;  // none: no file
        ps::UiSettings expected;
    } cases[] = {
        {"no file", std::nullopt, {260.0f, false}},
        {"empty file", "", {260.0f, false}},
        {"only collapsed", "right_sidebar_collapsed = true\n", {260.0f, true}},
        {"integer width", "sidebar_width = 300\n", {300.0f, false}},
        {"both", "sidebar_width = 233.3333282470703\nright_sidebar_collapsed = true\n", {233.33333f, true}},
        {"unclamped", "sidebar_width = 5000.0\n", {5000.0f, false}},
        {"string width spoils both", "sidebar_width = \"wide\"\nright_sidebar_collapsed = true\n", {260.0f, false}},
        {"integer flag spoils both", "sidebar_width = 300.0\nright_sidebar_collapsed = 1\n", {260.0f, false}},
        {"extra keys", "theme = { dark = true }\nsidebar_width = 200.5\nzoom = [1, 2]\n", {200.5f, false}},
        {"syntax error", "sidebar_width = 300.0\nright_sidebar_collapsed = tru\n", {260.0f, false}},
        {"duplicate key", "sidebar_width = 300.0\nsidebar_width = 310.0\n", {260.0f, false}},
        {"invalid utf-8", "sidebar_width = 300.0 # \xff\n", {260.0f, false}},
        {"nan width is absent", "sidebar_width = nan\nright_sidebar_collapsed = true\n", {260.0f, true}},
        {"inf width is absent", "sidebar_width = -inf\n", {260.0f, false}},
        {"width past f32 range is absent", "sidebar_width = 1e300\n", {260.0f, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, so that no case reads another's file or finds
        // another's .corrupt copy.
        fs::remove_all(dir_);
        if (c.text) write_file(file("ui_settings.toml"), *c.text);
        EXPECT_EQ(ps::load_ui_settings(data_dir()), c.expected);
        if (c.text) {
            EXPECT_EQ(read_file(file("ui_settings.toml")), *c.text);  // never touched
        }
        // Unlike a bad volumes file, a settings file that fails to parse is not set aside.
        EXPECT_FALSE(fs::exists(file("ui_settings.toml.corrupt")));
    }
    // The capture is not cleared inside the loop, so this one check covers all the cases: even a
    // syntax error must log nothing.
    EXPECT_TRUE(capture_->records().empty());
}

// The width is written as the double that equals the float. 233.33333f widens to
// 233.3333282470703, and narrowing that on load gives the same float again, which is why the
// comparison can be exact.
TEST_F(SettingsTest, WrittenFormIsExactAndReadsBackTheSame32BitWidth) {
    const struct {
        ps::UiSettings settings;
        const char* text;
    } cases[] = {
        {{}, "sidebar_width = 260.0\nright_sidebar_collapsed = false\n"},
        {{233.33333f, true}, "sidebar_width = 233.3333282470703\nright_sidebar_collapsed = true\n"},
        {{180.0f, false}, "sidebar_width = 180.0\nright_sidebar_collapsed = false\n"},
    };
    for (const auto& c : cases) {
        auto text = ps::serialize_ui_settings(c.settings);
        // An assertion, because the text is dereferenced on the next line.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        ASSERT_TRUE(ps::write_atomic(*ps::ui_settings_path(data_dir()), *text));
        const auto back = ps::load_ui_settings(data_dir());
        EXPECT_EQ(back, c.settings);
    }
    // A NaN or infinite width gives no text at all, whereas the volumes file does write
    // infinities.
    EXPECT_FALSE(ps::serialize_ui_settings({std::numeric_limits<float>::quiet_NaN(), false}));
    EXPECT_FALSE(ps::serialize_ui_settings({std::numeric_limits<float>::infinity(), false}));
}

// ---- peer volumes ------------------------------------------------------------------------------

TEST_F(VolumesTest, WrittenFormHoldsOnlyVolumesThatDifferFromTheDefault) {
    ps::PeerVolumes v;
    // Saving an empty map still creates the file, with just the table header.
    ps::save_peer_volumes(data_dir(), v);
    EXPECT_EQ(read_file(file("peer_volumes.toml")), "[volumes]\n");

    // Inserted first but expected last in the file: the lines come out in id order, not in
    // insertion order.
    v.insert(node(0xab), 0.3f);
    v.insert(node(0x01), 0.8f);
    // This sum is a different float from 0.8f, yet the line is left out as the default. The
    // comparison with the default therefore has a tolerance of at least one epsilon, about 1.2e-7.
    v.insert(node(0x02), 0.8f + std::numeric_limits<float>::epsilon());
    v.insert(node(0x03), std::numeric_limits<float>::quiet_NaN());
    v.insert(node(0x04), std::numeric_limits<float>::infinity());
    v.insert(node(0x05), 0.0f);
    v.insert(node(0x06), 1.0f);
    // Small enough to need an exponent in the text. The digits after 1.00000001 are those of the
    // float widened to a double, and they narrow back to 1e-7f.
    v.insert(node(0x07), 1e-7f);
    v.insert(node(0x08), -std::numeric_limits<float>::infinity());
    v.insert(node(0x09), -std::numeric_limits<float>::quiet_NaN());
    ps::save_peer_volumes(data_dir(), v);
    // An infinity is a number, so it is written, as TOML writes it; only NaN and the default are left out.
    EXPECT_EQ(read_file(file("peer_volumes.toml")),
              "[volumes]\n" + crypto::hex_encode(node(0x04)) + " = inf\n" + crypto::hex_encode(node(0x05)) +
                  " = 0.0\n" + crypto::hex_encode(node(0x06)) + " = 1.0\n" + crypto::hex_encode(node(0x07)) +
                  " = 1.0000000116860974e-07\n" + crypto::hex_encode(node(0x08)) + " = -inf\n" +
                  crypto::hex_encode(node(0xab)) + " = 0.30000001192092896\n");
    EXPECT_EQ(mode_of(file("peer_volumes.toml")), 0600u);

    const auto back = ps::load_peer_volumes(data_dir());
    // Ten ids were inserted and six written; the two infinities are dropped on load, which leaves
    // four.
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(back.get(node(0x07)), 1e-7f);
    EXPECT_EQ(back.get(node(0xab)), 0.3f);
    EXPECT_EQ(back.get(node(0x05)), 0.0f);
    EXPECT_EQ(back.get(node(0x06)), 1.0f);
    EXPECT_FALSE(back.get(node(0x01)));
    // Read back, a non-finite volume counts as absent; the file itself is valid TOML and stays.
    EXPECT_FALSE(back.get(node(0x04)));
    EXPECT_FALSE(back.get(node(0x08)));
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(fs::exists(file("peer_volumes.toml.corrupt")));

    // "Reset" to the default removes the line.
    v.insert(node(0xab), 0.8f);
    // The file is rewritten as a whole, so the 0.3 line of the first save does not survive. After
    // loading, the id has no entry at all, rather than an entry of 0.8.
    ps::save_peer_volumes(data_dir(), v);
    EXPECT_FALSE(ps::load_peer_volumes(data_dir()).get(node(0xab)));
}

TEST_F(VolumesTest, ReadingRules) {
    const std::string a = crypto::hex_encode(node(0xaa));
    // A bad key costs only its own line: 63 digits do not make whole bytes, 62 make just 31 bytes,
    // and an 'x' is no hex digit. A value of the wrong type or a syntax error sets the whole file
    // aside.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::pair<ps::NodeId, float>> expected;
        bool set_aside;
    } cases[] = {
        {"no volumes table", "other = 1\n", {}, false},
        {"empty table", "[volumes]\n", {}, false},
        {"short keys dropped",
         "[volumes]\n" + std::string(63, 'b') + " = 0.1\n" + std::string(62, 'c') + " = 0.2\n" + a + " = 0.5\n",
         {{node(0xaa), 0.5f}},
         false},
        {"non-hex key dropped", "[volumes]\n" + std::string(63, 'b') + "x = 0.1\n" + a + " = 0.5\n",
         {{node(0xaa), 0.5f}},
         false},
        {"upper-case key", "[volumes]\n" + std::string(64, 'A') + " = 0.25\n", {{node(0xaa), 0.25f}}, false},
        {"integer volume", "[volumes]\n" + a + " = 1\n", {{node(0xaa), 1.0f}}, false},
        {"unclamped", "[volumes]\n" + a + " = 2.5\n", {{node(0xaa), 2.5f}}, false},
        {"inline table", "volumes = { " + a + " = 0.5 }\n", {{node(0xaa), 0.5f}}, false},
        {"nan and inf are absent",
         "[volumes]\n" + std::string(64, 'b') + " = nan\n" + std::string(64, 'c') + " = inf\n" + a + " = 0.5\n",
         {{node(0xaa), 0.5f}},
         false},
        {"string volume", "[volumes]\n" + a + " = \"loud\"\n", {}, true},
        {"volumes not a table", "volumes = 3\n", {}, true},
        {"syntax error", "[volumes\n", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        // Warnings are counted per case below, so those of the case before must go.
        capture_->clear();
        write_file(file("peer_volumes.toml"), c.text);
        const auto v = ps::load_peer_volumes(data_dir());
        // The loop below looks up only the expected ids; the size check is what catches an entry
        // that should have been dropped.
        EXPECT_EQ(v.size(), c.expected.size());
        for (const auto& [id, vol] : c.expected) EXPECT_EQ(v.get(id), vol);
        EXPECT_EQ(fs::exists(file("peer_volumes.toml.corrupt")), c.set_aside);
        // Set aside means moved, not copied: after a load, one of the two names exists and the
        // other does not.
        EXPECT_EQ(fs::exists(file("peer_volumes.toml")), !c.set_aside);
        EXPECT_EQ(warnings().size(), c.set_aside ? 1u : 0u);
    }
}

// Loading turns the key into bytes and saving encodes them afresh in lower case, so the spelling
// in the file is not kept. 0.5 is exact in binary, so its text does not change.
TEST_F(VolumesTest, UpperCaseKeyIsWrittenInLowerCaseAtTheNextSave) {
    write_file(file("peer_volumes.toml"), "[volumes]\n" + std::string(64, 'A') + " = 0.5\n");
    auto v = ps::load_peer_volumes(data_dir());
    ps::save_peer_volumes(data_dir(), v);
    EXPECT_EQ(read_file(file("peer_volumes.toml")), "[volumes]\n" + std::string(64, 'a') + " = 0.5\n");
}

// The save reports its failure through the log alone. The caller's map keeps its volume, so a
// later save still has it to write.
TEST_F(VolumesTest, WriteFailureLogsOneWarningAndKeepsTheOldFile) {
    fs::create_directories(file("peer_volumes.toml"));  // the rename cannot replace a directory
    ps::PeerVolumes v;
    v.insert(node(1), 0.5f);
    ps::save_peer_volumes(data_dir(), v);
    auto w = warnings();
    // An assertion, because w[0] is read next.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_THAT(w[0].message, HasSubstr("Failed to save peer volumes: "));
    EXPECT_TRUE(fs::is_directory(file("peer_volumes.toml")));
    EXPECT_EQ(v.get(node(1)), 0.5f);
}

}  // namespace
}  // namespace kelu_test
