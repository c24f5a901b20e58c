/*
 * Checks how a mnemonic phrase becomes an identity: the word list, the conversion from entropy to
 * phrase, the checks a phrase must pass, the key pair derived from it and the error texts. The
 * word list comes first because the phrase checks build on it, then fixed entropy/phrase pairs,
 * then fixed phrase/node id pairs. Acceptance looks at normalised words, while the keys come from
 * the text exactly as given, so two accepted spellings of one phrase are two identities. The
 * expected hex values are fixed data: a change in derivation shows up here as a failure and would
 * give existing phrases other node ids.
 */
#include "src/core/identity.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/bip39.h"

namespace {

using kelu_core::identity::from_mnemonic;
using kelu_core::identity::IdentityError;

std::string hex(base::ByteView b) { return crypto::hex_encode(b); }

// Gives n + 1 words separated by single spaces: 11 times "abandon" plus "about" is a phrase of 12.
std::string repeat_words(const std::string& word, int n, const std::string& last) {
    std::string s;
    for (int i = 0; i < n; ++i) s += word + " ";
    return s + last;
}

// Tests cut this text by byte offset: substr(7) drops the first "abandon", and substr(15) drops
// the first two with the space between them (7 + 1 + 7), leaving a leading space.
const std::string kAbandonAbout = repeat_words("abandon", 11, "about");
const std::string kAbandonArt = repeat_words("abandon", 23, "art");

// Errors are compared by their whole text, so this wording has to match the library's message
// exactly.
std::string word_count_text(std::size_t n) {
    return "mnemonic has an invalid word count: " + std::to_string(n) +
           ". Word count must be 12, 15, 18, 21, or 24";
}

// The size is 2^11, so a word stands for 11 bits and its position in the list is its value.
// Reordering the list would change what each phrase encodes.
TEST(Bip39WordList, IsTheStandardEnglishListCompiledIn) {
    const auto words = kelu_core::bip39::english_words();
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    // Looking at neighbours is enough to rule out duplicates because the list was just shown to be
    // sorted.
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    std::string joined;
    // The expected hash covers each word followed by a newline, the last word included.
    for (auto w : words) joined.append(w).push_back('\n');
    EXPECT_EQ(hex(crypto::sha256(base::as_bytes(joined))),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    EXPECT_EQ(kelu_core::bip39::index_of("abandon"), 0);
    EXPECT_EQ(kelu_core::bip39::index_of("zoo"), 2047);
    // Lookup is exact: it neither folds case nor trims, so callers have to split and normalise the
    // words first.
    EXPECT_EQ(kelu_core::bip39::index_of("Zoo"), std::nullopt);
    EXPECT_EQ(kelu_core::bip39::index_of("zoo "), std::nullopt);
}

// Two hex digits make one byte, so 32 digits are 16 bytes and give 12 words, and 64 digits are 32
// bytes and give 24.
struct EntropyVector {
    std::string entropy_hex;
    std::string phrase;
};

// The standard BIP39 English entropy/phrase pairs, with 15- and 21-word pairs computed separately.
const std::vector<EntropyVector> kEntropyVectors = {
    {std::string(32, '0'), kAbandonAbout},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow"},
    {"80808080808080808080808080808080", "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
    {std::string(32, 'f'), repeat_words("zoo", 11, "wrong")},
    {std::string(40, '0'), repeat_words("abandon", 14, "address")},
    {std::string(40, 'f'), repeat_words("zoo", 14, "wrist")},
    {"8080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor accident"},
    {std::string(48, '0'), repeat_words("abandon", 17, "agent")},
    {std::string(48, 'f'), repeat_words("zoo", 17, "when")},
    {std::string(56, '0'), repeat_words("abandon", 20, "admit")},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
     "winner thank year viable"},
    {std::string(64, '0'), kAbandonArt},
    {std::string(64, 'f'), repeat_words("zoo", 23, "vote")},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
     "winner thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
     "avoid letter advice cage absurd amount doctor acoustic bless"},
};

// The phrase is compared exactly in one direction only. The way back yields an identity rather
// than the entropy, so there the test can only ask whether the phrase is accepted.
TEST(Mnemonic, EntropyAndPhraseMatchTheStandardVectors) {
    for (const auto& v : kEntropyVectors) {
        SCOPED_TRACE(v.phrase);
        const auto entropy = crypto::hex_decode(v.entropy_hex);
        // Has to stop the test on failure, since the value is dereferenced next.
        ASSERT_TRUE(entropy);
        EXPECT_EQ(kelu_core::identity::mnemonic_from_entropy(*entropy).str(), v.phrase);
        EXPECT_TRUE(from_mnemonic(v.phrase)) << "checksum logic refused a standard phrase";
    }
}

TEST(Mnemonic, EntropyOfAnUnsupportedLengthGivesNoPhrase) {
    // The lengths that work are 16, 20, 24, 28 and 32 bytes. 12 is a multiple of four but too
    // short, 15 and 17 surround the smallest valid length, and 33 is just past the largest.
    for (std::size_t len : {0u, 12u, 15u, 17u, 33u, 64u}) {
        const std::vector<std::uint8_t> entropy(len, 0);
        // An unsupported length is reported by an empty phrase, not by an error value, so a caller
        // has to check for it.
        EXPECT_TRUE(kelu_core::identity::mnemonic_from_entropy(entropy).empty()) << len;
    }
}

TEST(Mnemonic, GeneratedPhrasesAreFreshTwentyFourWordPhrasesThatPass) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const auto phrase = kelu_core::identity::generate_mnemonic();
        // Twenty-four words with single spaces between them hold 23 spaces.
        EXPECT_EQ(std::count(phrase.str().begin(), phrase.str().end(), ' '), 23);
        EXPECT_TRUE(from_mnemonic(phrase.view()));
        seen.insert(phrase.str());
    }
    // A 24-word phrase encodes 256 bits of entropy, so a repeat among 32 phrases would mean the
    // generator is not random, not bad luck.
    EXPECT_EQ(seen.size(), 32u);
}

struct KnownIdentity {
    std::string phrase;
    std::string node_id_hex;
};

// Node ids computed independently of this code (HKDF-SHA256 and Ed25519 from another library).
TEST(FromMnemonic, KnownPhrasesGiveKnownNodeIds) {
    // The rows with a double space and with a tab hold the same twelve words as the first row yet
    // expect other node ids, which pins the rule that white space is part of the key material.
    const std::vector<KnownIdentity> cases = {
        {kAbandonAbout, "529f0eb030b1d4a94656984db344aff17cf375027bdcf45caa78eb5e6e5fa9b1"},
        {kAbandonArt, "97a1da21346d09971f6d1bda4b7d931e0f15ba8902696ceccee4e8613652703e"},
        {"abandon amount liar amount expire adjust cage candy arch gather drum bullet absurd math era live bid "
         "rhythm alien crouch range attend journey unaware",
         "75d885e6a98e212d6d7bd41875d9c15efad79efba36d23edf4720a137a82a51d"},
        {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
         "a32f87581da2312b6ec8f2a1a45d2a04bd3bb0add3f377034f923efc8c13ecbe"},
        {"abandon\tabandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
         "4b7cac0d4a6e9dbb4e95cd335370e5c2db79bfa2f0652d40ce8bb2ddc261b990"},
        // A fullwidth first word passes the check through NFKD; the key material is the text as given.
        {"\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x84\xEF\xBD\x8F\xEF\xBD\x8E" +
             kAbandonAbout.substr(7),
         "b1a2c46ed60ca63beaaf56f78f5541fd29356647db96dc5107e4902a3548a879"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        const auto id = from_mnemonic(c.phrase);
        ASSERT_TRUE(id) << to_string(id.error());
        // The public key is reached three ways: the stored field, the signing key, and a fresh
        // derivation from the seed. All must agree, or the node id would not match the signatures
        // made under it.
        EXPECT_EQ(hex(id->public_key), c.node_id_hex);
        EXPECT_EQ(id->signing_key.public_key(), id->public_key);
        EXPECT_EQ(crypto::public_key_from_seed(id->signing_key.seed()), id->public_key);
    }
}

TEST(FromMnemonic, SameTextGivesSameIdentityAndSpellingsDiffer) {
    // Only the first separator changes in these spellings; the remainder, from offset 15 on, is
    // the ordinary text.
    const std::string tab = "abandon\tabandon" + kAbandonAbout.substr(15);
    const std::string two = "abandon  abandon" + kAbandonAbout.substr(15);
    // The literal is split after the escape because a hex escape takes in as many hex digits as
    // follow, and the "ab" of "abandon" would be read as part of it.
    const std::string nbsp = "abandon\xC2\xA0" "abandon" + kAbandonAbout.substr(15);        // U+00A0
    const std::string ideographic = "abandon\xE3\x80\x80" "abandon" + kAbandonAbout.substr(15);  // U+3000
    const std::string line_sep = "abandon\xE2\x80\xA8" "abandon" + kAbandonAbout.substr(15);  // U+2028
    // White space around the phrase is accepted as well, and it too changes the identity.
    const std::string padded = " \n" + kAbandonAbout + "\r\n";
    std::set<std::string> ids;
    for (const auto& text : {kAbandonAbout, tab, two, nbsp, ideographic, line_sep, padded}) {
        const auto a = from_mnemonic(text);
        const auto b = from_mnemonic(text);
        ASSERT_TRUE(a) << to_string(a.error());
        ASSERT_TRUE(b);
        EXPECT_EQ(a->public_key, b->public_key);
        EXPECT_EQ(a->signing_key.seed(), b->signing_key.seed());
        ids.insert(hex(a->public_key));
    }
    // Seven spellings give seven ids. Trimming or collapsing white space before the derivation
    // would merge some of them and lower this count.
    EXPECT_EQ(ids.size(), 7u);
}

struct Refusal {
    std::string name;
    std::string phrase;
    std::string text;
};

// The checks run in the order word count, word lookup, checksum, and the first failure is
// reported. Eleven unknown words therefore give the count error. Word positions in the messages
// count from 0, so "word 11" is the twelfth. The zero-width space does not separate words: it
// glues the first two together, which leaves twelve words with an unknown one at position 0.
TEST(FromMnemonic, RefusesWithTheFirstFailingCheck) {
    const std::string checksum = "the mnemonic has an invalid checksum";
    const std::vector<Refusal> cases = {
        {"empty", "", word_count_text(0)},
        {"white space only", " \t\r\n\xE3\x80\x80", word_count_text(0)},
        {"11 words", repeat_words("abandon", 10, "about"), word_count_text(11)},
        {"13 words", repeat_words("abandon", 12, "about"), word_count_text(13)},
        {"25 words", repeat_words("abandon", 24, "art"), word_count_text(25)},
        {"count before words", repeat_words("nope", 10, "nope"), word_count_text(11)},
        {"capital letter", "abandon Abandon" + kAbandonAbout.substr(15),
         "mnemonic contains an unknown word (word 1)"},
        {"trailing punctuation", kAbandonAbout + ".", "mnemonic contains an unknown word (word 11)"},
        {"first unknown word wins", "abandon abandon abandon nope abandon abandon abandon abandon abandon abandon "
                                    "xyz about",
         "mnemonic contains an unknown word (word 3)"},
        {"accented letter", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                            "abandon ab\xC3\xB3ut",
         "mnemonic contains an unknown word (word 11)"},
        {"not UTF-8", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                      "ab\xFFout",
         "mnemonic contains an unknown word (word 11)"},
        {"zero-width space is not white space",
         "abandon\xE2\x80\x8B" + repeat_words("abandon", 11, "about"),
         "mnemonic contains an unknown word (word 0)"},
        {"checksum of 12 words", repeat_words("abandon", 11, "abandon"), checksum},
        {"checksum of 24 words", repeat_words("abandon", 23, "about"), checksum},
        {"checksum of 18 words", repeat_words("zoo", 17, "zoo"), checksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = from_mnemonic(c.phrase);
        ASSERT_FALSE(r);
        // Compares the message as well as the kind of error, so a refusal by a later check would
        // not pass for the expected one.
        EXPECT_EQ(r.error(), IdentityError::invalid_mnemonic(c.text));
    }
}

TEST(FromMnemonic, EveryLastWordButTheRightOnesFailsTheChecksum) {
    // The last of n words holds 11 - n/3 entropy bits and n/3 checksum bits, so for each value of its
    // entropy bits exactly one checksum fits: 2^(11 - n/3) of the 2048 words are accepted.
    const std::vector<std::pair<int, int>> fits = {{12, 128}, {15, 64}, {18, 32}, {21, 16}, {24, 8}};
    // For 12 words the last word has 11 - 4 = 7 entropy bits, so 2^7 = 128 words fit; for 24 words
    // it has 11 - 8 = 3, so 8 fit.
    for (const auto& [n, expected] : fits) {
        SCOPED_TRACE(n);
        int accepted = 0;
        for (auto word : kelu_core::bip39::english_words()) {
            const auto r = from_mnemonic(repeat_words("abandon", n - 1, std::string(word)));
            if (r) {
                ++accepted;
            } else {
                // Count and words are valid in each of these phrases, so the checksum is the one
                // check left that may refuse them.
                EXPECT_EQ(r.error(), IdentityError::invalid_mnemonic("the mnemonic has an invalid checksum"));
            }
        }
        EXPECT_EQ(accepted, expected);
    }
}

TEST(IdentityError, DebugFormNamesTheKindAndQuotesTheText) {
    EXPECT_EQ(to_string(IdentityError::invalid_mnemonic("the mnemonic has an invalid checksum")),
              "InvalidMnemonic(\"the mnemonic has an invalid checksum\")");
    // Quotes inside the text are escaped with a backslash, which keeps the end of the quoted text
    // unambiguous.
    EXPECT_EQ(to_string(IdentityError::keyring("say \"no\"")), "Keyring(\"say \\\"no\\\"\")");
    // A kind that carries no text prints as its bare name, without parentheses.
    EXPECT_EQ(to_string(IdentityError::invalid_key_length()), "InvalidKeyLength");
    EXPECT_EQ(fmt::format("{}", IdentityError::invalid_key_length()), "InvalidKeyLength");
}

// Fixed ids guard against a change that would still be consistent within one run. Calling twice
// for each n shows that the result depends on n alone.
TEST(DevIdentity, EightDistinctIdentitiesThatNeverChange) {
    const std::vector<std::string> expected = {
        "5af9d18318996b9c16289716ef84fd92efcc6d2df020181d2cf5ea43f05d30be",
        "cb5b0c8897dac22c213aacfddafdc94a47736779c3d6926f334e89dfd29fa997",
        "2891f92adc1f5f60e87619ab67ceccc2163baa52b48ce38b5a9d12c9be2714c0",
        "976a7c98d0bd039d320c90a1b94758bb5938a5258b98edf173be65283d606a21",
        "14b057ea3de9ebe4bc256b930b16928b0a25bb74c478710c75ed5869f9037ddf",
        "384c04c8d80cd598f077acede0669323087a8064661ecd5e82837def9d5fab28",
        "bb991788f89f86406a214b9b0b78056ae6e7139b66462293905bb5addfb39741",
        "d623caf3529459b1dfc8c60c3777905a8b9b71580886827f6a6cbaed06847e66",
    };
    for (std::uint8_t n = 0; n < 8; ++n) {
        const auto a = kelu_core::identity::dev_identity(n);
        const auto b = kelu_core::identity::dev_identity(n);
        // The cast makes a failure print a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(hex(a.public_key), expected[n]) << int(n);
        EXPECT_EQ(a.signing_key.seed(), b.signing_key.seed());
        EXPECT_EQ(a.signing_key.public_key(), a.public_key);
    }
}

TEST(Hkdf, HelpersMatchRfc5869WithoutSalt) {
    // RFC 5869 test case 3: no salt, no info; the first 32 bytes of its output.
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    // HKDF treats a missing salt as a block of zero bytes as long as the hash output, which is
    // what the helper has to use to reach this value.
    const auto prk = kelu_core::identity::hkdf_extract(ikm);
    EXPECT_EQ(hex(prk.view()), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    // The output length does not enter HKDF's computation, so the first 32 bytes of the longer
    // published output are what a 32-byte expansion gives. They are exactly one SHA-256 block.
    const auto okm = kelu_core::identity::hkdf_expand(prk, {});
    EXPECT_EQ(hex(okm.view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

}  // namespace
