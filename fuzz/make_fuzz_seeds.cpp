// Writes the seed inputs of the fuzz targets into <folder>/<name>/: valid encodings made by the code's
// own encoders, and a few edge cases beside them. The seeds are committed; run this again when an
// encoding changes:
//
//   cmake --build build --target make_fuzz_seeds && build/fuzz/make_fuzz_seeds fuzz/seeds
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz/data_files.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/codec.h"
#include "platform/docs/reconcile.h"
#include "platform/gui/image.h"
#include "platform/log/log.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/url/url.h"
#include "platform/wire/wire.h"
#include "src/client/persistence.h"
#include "src/client/user_key_seal.h"
#include "src/core/room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/roq/roq.h"
#include "src/net/rtp.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds starting inputs for the fuzz targets and writes each to a file of its own below this
// folder. main sets the folder first, then runs one builder per topic; the builders encode sample
// values or spell out raw bytes, bend some of them by cutting or overwriting, and pass the result
// to seed(). The image and data file builders also need the scratch folder that main creates and
// later removes. Keys from generate() are new in each run, so seeds holding them change, while the
// document and relay builders use fixed key seeds.
fs::path g_out;

// Creates the target's folder on demand and replaces a file of the same name. Names must therefore
// be unique within a target, or the later seed overwrites the earlier one.
void seed(std::string_view target, std::string_view name, const Bytes& bytes) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Serves string literals and the encoders that return text. A literal becomes a view that ends at
// its first zero byte, so data with zero bytes has to go through the Bytes overload.
void seed(std::string_view target, std::string_view name, std::string_view text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, because the iterator over a failed stream
// already equals the end iterator.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- text codecs and URLs ------------------------------------------------------------------------

void text_seeds() {
    // The tail of 0x00, 0xff and 0xfe gives the encoders a zero byte and bytes that are not UTF-8.
    const Bytes hello = {'h', 'e', 'l', 'l', 'o', 0x00, 0xff, 0xfe};
    seed("base64url", "empty", "");
    seed("base64url", "bytes", crypto::base64url_encode(hello));
    seed("base64url", "key", crypto::base64url_encode(crypto::SigningKey::generate().public_key()));
    // Five bytes ("hello") fill seven characters, and one = completes the second group of four.
    seed("base64url", "padding_one", "aGVsbG8=");
    seed("base64url", "padding_misplaced", "aG=Vsb");
    // + and / belong to the standard alphabet; the URL-safe one has - and _ in their place.
    seed("base64url", "standard_alphabet", "ab+/");
    // One character carries six bits, too few for a byte, so no data encodes to this.
    seed("base64url", "single_char", "A");

    seed("hex", "empty", "");
    seed("hex", "bytes", crypto::hex_encode(hello));
    seed("hex", "upper_case", "DEADBEEF00");
    seed("hex", "odd_length", "abc");
    seed("hex", "not_hex", "0g");

    seed("url", "https", "https://user:pw@example.org:8443/a/b/../c?q=1&r=%20#frag");
    seed("url", "relay", "https://relay.example.net./");
    // %25 is an escaped percent sign, here in front of a zone name, and 80 is the default port of
    // http.
    seed("url", "ipv6", "http://[2001:db8::1%25eth0]:80/");
    seed("url", "ipv4_forms", "http://0x7f.1:65535/");
    // The literal is split after \xbc because a hex escape swallows all hex digits that follow,
    // and the c of "cher" is one.
    seed("url", "idna", "https://b\xc3\xbc" "cher.example/\xe2\x82\xac");
    // The ASCII form of the same host name as in the idna seed.
    seed("url", "punycode", "https://xn--bcher-kva.example/");
    seed("url", "file", "file:///C:/dir/../file.txt");
    seed("url", "opaque", "mailto:someone@example.org");
    seed("url", "bad_port", "http://example.org:99999/");
    // The WHATWG URL Standard trims the outer blanks and drops tabs and newlines inside, which
    // turns the host into example.org.
    seed("url", "spaces_and_tabs", " \thttps://exa\tmple.org/ \n");
}

// ---- binary codec --------------------------------------------------------------------------------

void wire_seeds() {
    // Each step: a selector byte (its value modulo 15 picks the read), then what that read takes.
    wire::Writer w;
    // The selectors run from 0 to 14 in order, so this one input reaches each branch of the
    // target's switch. A value of the wrong width would shift all later selectors.
    w.u8(0), w.u8(7);
    w.u8(1), w.u16(0xBEEF);
    w.u8(2), w.u32(0xDEADBEEF);
    w.u8(3), w.u64(~0ull);
    w.u8(4), w.i64(-1);
    w.u8(5), w.f32(1.5f);
    w.u8(6), w.boolean(true);
    // The read behind selector 7 is array<32>, so exactly 32 bytes belong here.
    w.u8(7), w.fixed(Bytes(32, 0xAB));
    w.u8(8), w.bytes(Bytes{1, 2, 3});
    w.u8(9), w.bytes(Bytes{4, 5});
    w.u8(10), w.str("gr\xc3\xbc\xc3\x9f");
    w.u8(11), w.variant(0);
    // Selector 12 reads only the count and no elements, so the next selector follows at once.
    w.u8(12), w.seq_len(2);
    w.u8(13), w.option_tag(true);
    // Selector 14 reads the count and then that many texts, hence the two strings.
    w.u8(14), w.seq_len(2), w.str("a"), w.str("bc");
    seed("wire", "every_read", w.take());

    wire::Writer huge;
    huge.u8(8), huge.u64(~0ull);  // a length far past the input
    seed("wire", "length_past_end", huge.take());
    wire::Writer invalid;
    // 0xff and 0xfe occur nowhere in UTF-8, so a reader that got the length right still has to
    // refuse the text.
    invalid.u8(10), invalid.str("\xff\xfe");
    seed("wire", "invalid_utf8", invalid.take());
    wire::Writer many;
    // Announces 2^40 texts and supplies none: the first text read finds no bytes and ends the run.
    many.u8(14), many.seq_len(1ull << 40);
    seed("wire", "huge_sequence", many.take());
}

// ---- node addresses, tickets, invites and member lists ---------------------------------------------

using namespace kelu_net::endpoint_addr;

// Makes an address with a fresh random id and one entry for each flag that is set; with no flag it
// is the id alone. The IP addresses come from the ranges reserved for documentation, so they name
// no real host.
NodeAddress sample_address(bool relay, bool v4, bool v6) {
    NodeAddress a;
    a.id = crypto::SigningKey::generate().public_key();
    // The parse result is dereferenced directly, so the literal has to stay a valid URL.
    if (relay) a.addrs.insert(relay_entry(*url::Url::parse("https://relay.example.net/")));
    if (v4) a.addrs.insert(direct_entry(Ipv4Socket{{192, 0, 2, 10}, 11204}));
    if (v6) a.addrs.insert(direct_entry(Ipv6Socket{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}));
    return a;
}

void address_seeds() {
    seed("node_addr", "id_only", encode_endpoint_addr(sample_address(false, false, false)));
    seed("node_addr", "relay", encode_endpoint_addr(sample_address(true, false, false)));
    seed("node_addr", "ipv4", encode_endpoint_addr(sample_address(false, true, false)));
    seed("node_addr", "all_kinds", encode_endpoint_addr(sample_address(true, true, true)));
    Bytes truncated = encode_endpoint_addr(sample_address(true, true, true));
    truncated.resize(truncated.size() - 3);
    seed("node_addr", "truncated", truncated);
    Bytes bad_variant = encode_endpoint_addr(sample_address(false, true, false));
    // Offset 40 lies past the 32-byte id and is tied to the present layout; when the encoding
    // changes, this index has to move with it.
    bad_variant[40] = 7;  // the first entry's kind
    seed("node_addr", "unknown_entry_kind", bad_variant);

    const RoomDocTicket write{DocAccess::write(crypto::Seed(crypto::random_array<32>())),
                              {sample_address(true, true, false), sample_address(false, false, true)}};
    seed("doc_ticket", "write_two_nodes", encode_room_doc_ticket(write));
    const RoomDocTicket read{DocAccess::read(crypto::random_array<32>()), {}};
    seed("doc_ticket", "read_no_nodes", encode_room_doc_ticket(read));
    Bytes many = encode_room_doc_ticket(read);
    // Offset 36 depends on the layout in the same way. The ticket was encoded without nodes, so no
    // entry bytes stand behind the raised count.
    many[36] = 0xff;  // a node count far past the input
    seed("doc_ticket", "node_count_past_end", many);
}

void invite_seeds() {
    using namespace kelu_core::room;
    CreatedRoom created = create_room("Book club \xf0\x9f\x93\x9a");
    RoomInvite invite;
    invite.room_name = created.room.name;
    invite.room_key = created.room.public_key;
    invite.doc_ticket = encode_room_doc_ticket(
        RoomDocTicket{DocAccess::read(crypto::random_array<32>()), {sample_address(true, true, false)}});
    invite.bootstrap = encode_endpoint_addr(sample_address(true, false, true));
    // The text starts with the eight characters "kelu:v2:", and the v1 seed is cut from it. In
    // "kelu:v2:a:b:c:d:e" the last colon is at 15, so taking 15 - 8 = 7 characters from offset 8
    // gives "a:b:c:d", without the final part.
    const std::string v2 = encode_invite_v2(invite, created.signing_key);
    seed("invite", "v2", v2);
    // version 1: the same fields without the bootstrap record
    seed("invite", "v1", "kelu:v1:" + v2.substr(8, v2.rfind(':') - 8));
    std::string tampered = v2;
    // Puts an A in the middle, or a B where an A already stands, so the text is sure to differ
    // while its length stays the same.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    seed("invite", "v2_tampered", tampered);
    seed("invite", "too_many_parts", v2 + ":x:y");
    seed("invite", "unknown_version", "kelu:v9:a:b:c:d:e");

    MemberList list = new_member_list(created.room.topic_id);
    add_member(list, crypto::SigningKey::generate().public_key(), "Ada");
    add_member(list, crypto::SigningKey::generate().public_key(), "Grace \xe2\x9c\x93");
    // Signing comes after both additions, so the signature is made over the finished list.
    sign_member_list(list, created.signing_key);
    seed("invite", "member_list", encode_member_list(list));
    seed("invite", "member_list_empty", encode_member_list(new_member_list(created.room.topic_id)));
}

// ---- QUIC packet headers -------------------------------------------------------------------------

void packet_seeds() {
    // Builds the part of a QUIC long header that all versions share: first byte, 32-bit version,
    // then each connection id behind a one-byte length. dcid and scid are lengths; the id bytes
    // count up from 0xD0 and 0x50, which tells them apart in a dump. Two 8-byte ids give 1 + 4 + 1
    // + 8 + 1 + 8 = 23 bytes.
    auto long_header = [](std::uint8_t first, std::uint32_t version, std::size_t dcid, std::size_t scid) {
        Bytes p{first};
        // Network byte order: version 1 becomes 00 00 00 01.
        for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(version >> s));
        p.push_back(static_cast<std::uint8_t>(dcid));
        for (std::size_t i = 0; i < dcid; ++i) p.push_back(static_cast<std::uint8_t>(0xD0 + i));
        p.push_back(static_cast<std::uint8_t>(scid));
        for (std::size_t i = 0; i < scid; ++i) p.push_back(static_cast<std::uint8_t>(0x50 + i));
        return p;
    };
    // a client Initial: no token, a two-byte length, padded to the 1200 bytes a first datagram needs
    Bytes initial = long_header(0xC3, 1, 8, 8);
    // The token length, zero. Only Initial packets have this field, so the handshake seed goes
    // without it.
    initial.push_back(0x00);
    initial.push_back(0x44), initial.push_back(0x9E);
    initial.resize(1200, 0x00);
    seed("p2p", "initial", initial);
    // 0xE3 differs from 0xC3 in the type bits, 10 instead of 00, which stands for Handshake in
    // QUIC version 1. The header takes 7 + 16 + 16 = 39 bytes, and the fill brings it to 64.
    Bytes handshake = long_header(0xE3, 1, 16, 16);
    handshake.resize(64, 0x11);
    seed("p2p", "handshake", handshake);
    // Version 0 is what marks a Version Negotiation packet; no list of versions follows here.
    seed("p2p", "version_negotiation", long_header(0x80, 0, 16, 16));
    // Versions of the form 0x?A?A?A?A are reserved for provoking version negotiation. The padding
    // to 1200 bytes matters because a server may ignore an unknown version in a smaller datagram.
    Bytes unknown = long_header(0xC3, 0x1A2A3A4A, 8, 8);
    unknown.resize(1200, 0x00);
    seed("p2p", "unsupported_version", unknown);
    // The long-header bit 0x80 is clear. A short header carries no id length, so the receiver must
    // know it; these 16 bytes equal the destination id of the handshake seed.
    Bytes short_header{0x41};
    for (int i = 0; i < 16; ++i) short_header.push_back(static_cast<std::uint8_t>(0xD0 + i));
    short_header.resize(40, 0x22);
    seed("p2p", "short_header", short_header);
    // QUIC version 1 allows connection ids of at most 20 bytes, so 21 is the first length too
    // many.
    seed("p2p", "cid_longer_than_20", long_header(0xC3, 1, 21, 0));
}

// ---- images --------------------------------------------------------------------------------------

void write_to(void* ctx, void* data, int size) {
    // stb hands over the image in pieces and passes ctx through unchanged, so each call has to
    // append to the same vector.
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

void image_seeds(const fs::path& tmp) {
    std::vector<std::uint8_t> rgba;
    // Four bytes per pixel, row by row: 4 × 3 × 4 = 48 bytes. Red climbs to 3 × 60 = 180 and green
    // to 2 × 100 = 200, so both stay within a byte.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) rgba.insert(rgba.end(), {std::uint8_t(x * 60), std::uint8_t(y * 100), 200, 255});
    const auto png = tmp / "seed.png";
    gui::write_png(png.string(), 4, 3, rgba);
    seed("image", "png", read_file(png));
    Bytes jpg, bmp;
    // The numbers are width, height, bytes per pixel and JPEG quality.
    stbi_write_jpg_to_func(write_to, &jpg, 4, 3, 4, rgba.data(), 80);
    stbi_write_bmp_to_func(write_to, &bmp, 4, 3, 4, rgba.data());
    seed("image", "jpeg", jpg);
    seed("image", "bmp", bmp);
    // 1×1 GIF89a with a two-colour table
    seed("image", "gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0, 0, 0, 0, 0xff,
                               ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'});
    // A PNG has its width at bytes 16 to 19, big-endian, after the 8-byte signature and the
    // chunk's length and type. Setting the upper two turns 4 into 0x7f7f0004, over two thousand
    // million pixels. The chunk's checksum keeps its old value.
    Bytes huge = read_file(png);
    huge[16] = huge[17] = 0x7f;  // the header's width: far past any limit
    seed("image", "png_huge_width", huge);
    Bytes cut = read_file(png);
    cut.resize(cut.size() / 2);
    seed("image", "png_truncated", cut);
}

// ---- data files ----------------------------------------------------------------------------------

void data_file_seeds(const fs::path& tmp) {
    namespace ps = kelu_client::persistence;
    // Installed before the first save call, so that the secrets in the sealed seeds go through it.
    // Its key file lies in tmp and has to last until the saves are done.
    ps::set_user_secret_sealer(std::make_shared<ps::KeyFileSealer>(fuzz_data_files::write_fixed_user_key(tmp)));
    const fs::path dir = tmp / "data";
    const ps::DataDir data_dir = dir;
    // A seed is one byte, the index into kFiles, followed by the file's content. The content is
    // read from disk, so the matching save call must come first; without the file only the index
    // byte would be written.
    auto emit = [&](std::size_t which, std::string_view name) {
        Bytes b{static_cast<std::uint8_t>(which)};
        Bytes content = read_file(dir / fuzz_data_files::kFiles[which]);
        b.insert(b.end(), content.begin(), content.end());
        seed("data_files", name, b);
    };
    // Same layout with the content given by hand, for files that the save functions would not
    // produce.
    auto emit_text = [&](std::size_t which, std::string_view name, std::string_view text) {
        Bytes b{static_cast<std::uint8_t>(which)};
        b.insert(b.end(), text.begin(), text.end());
        seed("data_files", name, b);
    };

    // A published BIP-39 test phrase with a correct checksum, so it is nobody's secret.
    const std::string phrase =
        "legal winner thank year wave sausage worth useful legal winner thank yellow";
    (void)ps::save_identity(data_dir, phrase, "Ada \xe2\x9c\x93");
    emit(0, "identity_sealed");
    emit_text(0, "identity_invalid_utf8", "display_name = \"\xff\xfe\"\n");
    emit_text(0, "identity_plain_phrase", "phrase = \"" + phrase + "\"\ndisplay_name = \"Ada\"\n");

    kelu_core::room::CreatedRoom created = kelu_core::room::create_room("Book club");
    // Only the name and the key are set; the ticket and the bootstrap record keep their defaults.
    kelu_core::room::RoomInvite invite;
    invite.room_name = created.room.name;
    invite.room_key = created.room.public_key;
    ps::SavedRoom room;
    room.invite_str = kelu_core::room::encode_invite_v2(invite, created.signing_key);
    room.peer_ids = {crypto::hex_encode(crypto::SigningKey::generate().public_key())};
    room.peer_relay_urls = {"https://relay.example.net/"};
    room.room_sk_hex = crypto::SecretString(crypto::hex_encode(crypto::random_array<32>()));
    (void)ps::save_rooms(data_dir, {room});
    emit(1, "rooms_sealed_key");
    // The brackets balance, so the depth of 200 is the only unusual thing about this input.
    emit_text(1, "rooms_deep_nesting", "rooms = " + std::string(200, '[') + std::string(200, ']') + "\n");

    emit_text(2, "ui_settings", "sidebar_width = 312.5\nright_sidebar_collapsed = true\n");
    // 1e300 fits a double but not a float, and 3 is a number where a boolean belongs.
    emit_text(2, "ui_settings_out_of_range", "sidebar_width = 1e300\nright_sidebar_collapsed = 3\n");

    ps::PeerVolumes volumes;
    volumes.insert(crypto::SigningKey::generate().public_key(), 0.25f);
    volumes.insert(crypto::SigningKey::generate().public_key(), 1.5f);
    ps::save_peer_volumes(data_dir, volumes);
    emit(3, "peer_volumes");
    // nan and inf are valid TOML floats, so they get past the parser. "abc" is too short for the
    // hex form of a 32-byte id, while 64 digits are the right length.
    emit_text(3, "peer_volumes_odd_values", "[volumes]\nabc = nan\n" + std::string(64, 'f') + " = inf\n");

    // This entry is passed to the save call twice, so both items have the same url.
    ps::CachedOgEntry og{"https://example.org/a", "Title", std::nullopt, "https://example.org/i.png",
                         "example.org", 1700000000};
    (void)ps::save_og_cache(data_dir, {og, og});
    emit(4, "og_cache");
    // JSON's grammar permits a repeated key and leaves its meaning to the reader.
    emit_text(4, "og_cache_duplicate_key", "[{\"url\":\"a\",\"url\":\"b\"}]");

    ps::TweetData tweet;
    tweet.id = "1";
    tweet.url = "https://x.example/1";
    tweet.text = "hello";
    tweet.author_name = "Ada";
    tweet.author_handle = "ada";
    tweet.created_at = "2024-01-01T00:00:00Z";
    tweet.likes = 3;
    tweet.photos = {ps::TweetPhoto{"https://x.example/p.jpg", 640, 480}};
    (void)ps::save_tweet_cache(data_dir, {ps::CachedTweetEntry{tweet.url, tweet, 1700000001}});
    emit(5, "tweet_cache");
    // Ten thousand arrays opened and none closed: a parser that recurses without a depth limit
    // would run out of stack.
    emit_text(5, "tweet_cache_deep_nesting", std::string(10000, '['));
}

// ---- document sync frames -----------------------------------------------------------------------

void docs_seeds() {
    using namespace docs;
    std::array<std::uint8_t, 32> ns_seed{}, author_seed{};
    ns_seed.fill(1);  // the document of the reconciliation target's replica
    author_seed.fill(2);
    const crypto::SigningKey ns_key{crypto::Seed(ns_seed)}, author{crypto::Seed(author_seed)};
    // Makes an entry signed with both keys. Its hash and length are taken from the key text
    // itself, so they agree with each other: "msg/1" gives length 5.
    auto entry = [&](std::string key, std::uint64_t ts) {
        Entry e{ns_key.public_key(), author.public_key(), Bytes(key.begin(), key.end()),
                Record{crypto::blake3(base::as_bytes(key)), key.size(), ts}};
        return sign_entry(std::move(e), ns_key, author);
    };
    auto bound = [](std::initializer_list<std::uint8_t> b) { return Bound::of(std::vector<std::uint8_t>(b)); };

    // Frames as a node reads them on a stream of the document {7, 0, ...}.
    const NamespaceId frame_ns{7};
    Fingerprint one;
    one.add(crypto::blake3(base::as_bytes("x")));
    auto in_frame_ns = entry("msg/1", 5);
    // Set after signing, because frame_ns is a bare id without a signing key here. The signatures
    // were made for the namespace of ns_key, so this entry suits decoding but not signature
    // verification.
    in_frame_ns.entry.namespace_id = frame_ns;
    seed("docs_frame", "sync_open", encode_frame(SyncOpen{kProtocolVersion, frame_ns}));
    seed("docs_frame", "parts_fingerprint", encode_frame(PartsFrame{true, false, {FingerprintPart{Range::all(), one}}}));
    seed("docs_frame", "parts_items",
         encode_frame(PartsFrame{false, false, {ItemsPart{Range{bound({0x01}), bound({0xf0, 0x02})}, false, {in_frame_ns}}}}));
    seed("docs_frame", "parts_hashes_want_final",
         encode_frame(PartsFrame{true, true,
                                 {HashesPart{Range{bound({0x40}), std::nullopt}, {crypto::blake3(base::as_bytes("h"))}},
                                  WantPart{{crypto::blake3(base::as_bytes("w"))}}}}));
    seed("docs_frame", "parts_empty_final", encode_frame(PartsFrame{true, true, {}}));
    seed("docs_frame", "abort", encode_frame(Abort{"unknown document"}));
    // The push names the document of ns_key, so its entry keeps the namespace it was signed for.
    seed("docs_frame", "push", encode_frame(Push{kProtocolVersion, ns_key.public_key(), {entry("msg/2", 6)}}));
    seed("docs_frame", "push_ack", encode_frame(PushAck{}));
    auto cut = encode_frame(PartsFrame{true, false, {ItemsPart{Range::all(), true, {in_frame_ns}}}});
    cut.resize(cut.size() - 7);
    seed("docs_frame", "items_truncated", cut);
    seed("docs_frame", "unknown_kind", Bytes{9, 0, 0});

    // Messages for the reconciliation target's replica: entries "msg/0" .. "msg/39" at times 0 .. 39.
    MemoryReplica replica;
    for (int i = 0; i < 40; ++i) (void)replica.insert(entry("msg/" + std::to_string(i), std::uint64_t(i)));
    Fingerprint other;
    // The replica holds 40 entries, so a count starting at 100 cannot match it.
    other.count = 100;
    other.add(crypto::blake3(base::as_bytes("y")));
    // Wraps parts into a frame whose first flag is always true; only the last message below sets
    // final.
    auto message = [](std::vector<Part> parts, bool final = false) {
        return encode_frame(PartsFrame{true, final, std::move(parts)});
    };
    seed("docs_reconcile", "open_empty", message({FingerprintPart{Range::all(), {}}}));
    // The replica's own fingerprint: the case in which both sides already agree.
    seed("docs_reconcile", "open_equal", message({FingerprintPart{Range::all(), *replica.fingerprint(Range::all())}}));
    seed("docs_reconcile", "open_differs", message({FingerprintPart{Range::all(), other}}));
    // Four slices have three cuts between them, and cuts[0] to cuts[2] are all read below.
    const auto cuts = *replica.split(Range::all(), 4);
    // Four ranges that adjoin at the cuts and together cover everything. The first two carry
    // foreign fingerprints, the third the replica's own, and the last an empty one, so one message
    // mixes agreement with difference.
    seed("docs_reconcile", "split_ranges",
         message({FingerprintPart{Range{Bound{}, cuts[0]}, other}, FingerprintPart{Range{cuts[0], cuts[1]}, one},
                  FingerprintPart{Range{cuts[1], cuts[2]}, *replica.fingerprint(Range{cuts[1], cuts[2]})},
                  FingerprintPart{Range{cuts[2], std::nullopt}, {}}}));
    auto listed = *replica.hashes(Range::all(), 3);
    // The replica's keys are "msg/0" to "msg/39", so no entry has this hash.
    listed.push_back(crypto::blake3(base::as_bytes("absent")));
    seed("docs_reconcile", "hashes_and_want", message({HashesPart{Range::all(), listed}, WantPart{{listed[0], listed[3]}}}));
    // "msg/new" is a key the replica lacks, and "msg/1" at time 100 is newer than its copy from
    // time 1.
    seed("docs_reconcile", "items_asking",
         message({ItemsPart{Range::all(), false, {entry("msg/new", 99), entry("msg/1", 100)}}}));
    // The reverse case: "msg/3" at time 1 is older than the replica's copy from time 3.
    seed("docs_reconcile", "items_final", message({ItemsPart{Range::all(), true, {entry("msg/3", 1)}}}, true));
}

// ---- relay connections and path probes -----------------------------------------------------------

void relay_seeds() {
    namespace relay = p2p::relay;
    // Fixed seeds give the same two keys in each run.
    std::array<std::uint8_t, 32> node_seed{}, peer_seed{};
    node_seed.fill(7);
    peer_seed.fill(8);
    const crypto::SigningKey node{crypto::Seed(node_seed)}, peer{crypto::Seed(peer_seed)};
    const relay::TxId tx = {0xc7, 0x1b, 0x59, 0x48, 0xfc, 0x2a, 0x56, 0xe4, 0xaf, 0x55, 0xca, 0xbc};
    const p2p::SocketAddr v4(asio::ip::make_address("198.51.100.7"), 40000);
    const p2p::SocketAddr v6(asio::ip::make_address("2001:db8::7"), 40000);
    const p2p::SocketAddr lan(asio::ip::make_address("10.0.0.2"), 4433);

    relay::Challenge ch;
    ch.udp_port = 3340;
    ch.nonce.fill(0x5a);
    ch.relay = "https://relay.example.net";
    const auto challenge = relay::encode_frame(relay::FrameType::Challenge, relay::encode_challenge(ch));
    const auto accepted = relay::encode_frame(relay::FrameType::Accepted, {});
    const auto recv = relay::encode_packet_frame(relay::FrameType::Recv, peer.public_key(), Bytes(1200, 0xc3));
    const auto peer_gone = relay::encode_frame(relay::FrameType::PeerGone, peer.public_key());
    const auto record = relay::sign_record(node, 1'700'000'000'000'000, std::string("https://relay.example.net/"), {lan, v6});
    seed("relay_frame", "challenge", challenge);
    // The relay's name goes in twice, as an argument and within ch, and the two agree here.
    seed("relay_frame", "auth",
         relay::encode_frame(relay::FrameType::Auth, relay::encode_auth(relay::sign_auth(node, ch.relay, ch))));
    seed("relay_frame", "accepted", accepted);
    seed("relay_frame", "refused", relay::encode_frame(relay::FrameType::Refused, Bytes{'n', 'o'}));
    seed("relay_frame", "send", relay::encode_packet_frame(relay::FrameType::Send, peer.public_key(), Bytes{0x40, 1, 2, 3, 4}));
    seed("relay_frame", "recv", recv);
    seed("relay_frame", "peer_gone", peer_gone);
    seed("relay_frame", "ping", relay::encode_frame(relay::FrameType::Ping, Bytes(8, 7)));
    seed("relay_frame", "publish", relay::encode_frame(relay::FrameType::Publish, relay::encode_record(record)));
    seed("relay_frame", "oversized_header", Bytes{0x10, 0x01, 0x00, 0x01, 0x00, 0xaa});
    // Four frames back to back, so the target's loop has to step over each body exactly to find
    // the next header.
    Bytes stream = challenge;
    for (const auto* f : {&accepted, &recv, &peer_gone}) stream.insert(stream.end(), f->begin(), f->end());
    seed("relay_frame", "stream", stream);

    // The smallest record: no relay and no addresses, only what is always there.
    seed("relay_record", "empty", relay::encode_record(relay::sign_record(node, 5, std::nullopt, {})));
    seed("relay_record", "relay_and_addrs", relay::encode_record(record));

    seed("relay_control", "ping", relay::encode_ping(node, peer.public_key(), 1'700'000'000'000, tx));
    seed("relay_control", "pong", relay::encode_pong(node, peer.public_key(), tx, v6));
    seed("relay_control", "call_me_maybe", relay::encode_call_me_maybe(node, {lan, v4}));
    const auto probe = relay::encode_relay_probe({tx});
    seed("relay_control", "probe", probe);
    // The target requires a reply to be no longer than its probe, so the length of a probe
    // matters. Cutting it this way needs an encoded probe of at least 40 bytes.
    seed("relay_control", "short_probe", Bytes(probe.begin(), probe.begin() + 40));
    seed("relay_control", "probe_reply_v4", relay::encode_relay_probe_reply({tx, v4}));
    seed("relay_control", "probe_reply_v6", relay::encode_relay_probe_reply({tx, v6}));

    // Taken from the constant, so a new run follows a changed token.
    const std::string token(relay::kUpgradeToken);
    seed("relay_http", "upgrade_request",
         "GET /relay HTTP/1.1\r\nHost: relay.example:3340\r\nConnection: Upgrade\r\nUpgrade: " + token +
             "\r\nUser-Agent: kelu\r\n\r\n");
    seed("relay_http", "switching", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + token + "\r\n\r\n");
    // 64 hex digits, the written length of a 32-byte id.
    seed("relay_http", "record_get",
         "GET /v1/record/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n\r\n");
    // "no record\n" is the 10 bytes announced. The body lies behind the head, so the target gets
    // two different views to parse: the whole input and the head alone.
    seed("relay_http", "not_found",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\nno record\n");
    // The line starting with a space continues the header before it, an obsolete form that parsers
    // treat differently.
    seed("relay_http", "folded_header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n");
}

// ---- voice packets -------------------------------------------------------------------------------

void voice_seeds() {
    using kelu_net::SharedBytes;
    namespace rtp = kelu_net::rtp;
    // marshal_to writes into space it is given, so the buffer gets its full size first.
    auto marshal = [](const rtp::Packet& p) {
        Bytes out(p.marshal_size());
        (void)p.marshal_to(out);
        return out;
    };
    rtp::Packet voice;
    voice.header.payload_type = 111;
    voice.header.sequence_number = 1;
    voice.header.timestamp = 960;
    voice.header.ssrc = 0x12345678;
    voice.payload = SharedBytes(Bytes{0xF8, 0xFF, 0xFE});
    const Bytes plain = marshal(voice);
    // Adds each optional part of an RTP packet to the plain one: marker, contributing sources,
    // header extension and padding.
    rtp::Packet full = voice;
    full.header.marker = true;
    full.header.payload_type = 112;
    full.header.csrc = {1, 2, 3};
    full.header.extension = true;
    full.header.extension_profile = 0xBEDE;
    // The extension's length field counts 32-bit words, so the payload has to be a multiple of
    // four; eight bytes are written as 2.
    full.header.extension_payload = {1, 2, 3, 4, 5, 6, 7, 8};
    full.padding_size = 4;
    const Bytes everything = marshal(full);
    rtp::Packet bare = voice;
    bare.payload = SharedBytes();
    seed("rtp", "voice", plain);
    seed("rtp", "csrc_extension_padding", everything);
    seed("rtp", "header_only", marshal(bare));
    // One byte less than the fixed RTP header of 12.
    seed("rtp", "short", Bytes(plain.begin(), plain.begin() + 11));
    Bytes bad_padding = plain;
    // 0x20 is the padding bit, which makes the last byte the padding length: 255 in a packet of 12
    // + 3 = 15 bytes.
    bad_padding[0] |= 0x20;
    bad_padding.back() = 0xFF;
    seed("rtp", "padding_too_long", bad_padding);
    Bytes long_extension = everything;
    // Skips the fixed header (12), three sources of four bytes (12) and the extension profile (2)
    // to reach the high byte of the length. The length 2 becomes 0xFF02, or 65282 words.
    long_extension[12 + 12 + 2] = 0xFF;
    seed("rtp", "extension_too_long", long_extension);

    auto datagram = [](std::uint64_t flow, const Bytes& packet) {
        return kelu_net::roq::RoqDatagram{flow, SharedBytes(packet)}.encode();
    };
    seed("roq_datagram", "flow0_voice", datagram(0, plain));
    // Flow ids from 64 to 16383 take the two-byte varint form.
    seed("roq_datagram", "flow15293", datagram(15'293, plain));
    // 16384 is the smallest value that needs four bytes.
    seed("roq_datagram", "flow_4byte", datagram(16'384, everything));
    // The largest varint takes eight bytes, and no packet follows it.
    seed("roq_datagram", "flow_8byte_only", datagram(kelu_net::roq::kMaxVarint, {}));
    // The top bits 01 announce two bytes for the value 5, which would fit in one. Such longer
    // forms are why the target accepts a flow id wider than the shortest form.
    seed("roq_datagram", "long_form_5", Bytes{0x40, 0x05, 0xAA});
    // The top bits 10 announce four bytes, but only three are there.
    seed("roq_datagram", "cut_4byte", Bytes{0x80, 0x00, 0x00});
    seed("roq_datagram", "empty", Bytes{});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seeds folder>\n", argv[0]);
        return 2;
    }
    // Has to precede the builders, since seed() writes below this folder.
    g_out = argv[1];
    logging::install(logging::Filter{}, std::make_shared<logging::StreamSink>(stderr, false));
    // The process id keeps runs at the same time out of each other's scratch folders.
    const fs::path tmp = fs::temp_directory_path() / ("kelu-seeds-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    text_seeds();
    wire_seeds();
    address_seeds();
    invite_seeds();
    packet_seeds();
    image_seeds(tmp);
    data_file_seeds(tmp);
    docs_seeds();
    relay_seeds();
    voice_seeds();
    // Comes after the builders that keep files in tmp, among them the sealer's key.
    fs::remove_all(tmp);
    std::printf("seeds written to %s\n", g_out.c_str());
    return 0;
}
