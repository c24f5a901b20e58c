// Room documents on the node: the document store's default author, import_doc's cases and errors,
// and a document created on one node, imported from its ticket on another, syncing both ways.
#include <gtest/gtest.h>

#include <string>

#include "node_fixture.h"
#include "src/net/iroh_transport.h"

using namespace node_test;
namespace it = kelu_net::iroh_transport;
using kelu_net::NetError;
using kelu_net::RoomDocTicket;
using kelu_net::endpoint_addr::DocAccess;

namespace {

// Takes exactly the characters of the view, without a terminating zero, so keys and values compare
// byte for byte.
base::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Polls (bounded) until the document holds `key` with `value` readable from the node's blob store.
rt::Task<bool> holds(Transport t, docs::Doc doc, std::string key, std::string value) {
    // A thousand rounds of 10 ms wait at least ten seconds in total. Run's default limit is 20 s,
    // which normally leaves room for a plain false before the timeout throws.
    for (int i = 0; i < 1000; ++i) {
        // The key is used as a prefix and only the first row is looked at, so callers need a key
        // that no other key in the document extends.
        auto q = doc.get_many(docs::Query{.key_prefix = bytes_of(key)});
        auto rows = co_await std::move(q);
        if (rows && !rows->empty()) {
            // An entry carries only the hash of its content, and the content may arrive later than
            // the entry. Failing to read it is therefore no error here, just a reason to try
            // again.
            auto r = t.blob_store().read_to_bytes(rows->front().entry.record.content_hash);
            auto content = co_await std::move(r);
            if (content && *content == bytes_of(value)) co_return true;
        }
        co_await rt::sleep(std::chrono::milliseconds(10));
    }
    co_return false;
}

}  // namespace

// Adds the two halves of sharing: one helper makes a document and its ticket bytes, the other
// imports such bytes on a node.
class NodeDocs : public NodeTest {
protected:
    // A new document on `t`, shared as a ticket in the invite's encoding.
    std::pair<docs::Doc, base::Bytes> create_and_share(const Transport& t, docs::Capability::Kind access) {
        auto doc = run(t.docs().create());
        EXPECT_TRUE(doc.has_value());
        auto shared = run(doc->share(access));
        EXPECT_TRUE(shared.has_value());
        auto ticket = kelu_net::from_doc_ticket(*shared);
        EXPECT_TRUE(ticket.has_value());
        return {*doc, kelu_net::encode_room_doc_ticket(*ticket)};
    }

    // For imports that are expected to work: a failure throws with the error's text and ends the
    // test. Tests that expect an error call import_doc directly.
    it::ImportedDoc import(const Transport& t, base::Bytes ticket) {
        auto r = run(t.import_doc(std::move(ticket)));
        if (!r) throw std::runtime_error("import failed: " + to_string(r.error()));
        return std::move(*r);
    }
};

TEST_F(NodeDocs, DocumentStoreKeepsItsFilesAndDefaultAuthorInTheDataDir) {
    TempDir tmp;
    auto cfg = loopback_config();
    cfg.data_dir = tmp.path();
    auto first = start(cfg);
    auto author = run(first.docs().author_default());
    ASSERT_TRUE(author.has_value());
    // The first node must be down before a second one opens the same directory, and the files are
    // checked only once it has closed.
    run(it::shutdown(first));
    for (const char* name : {"docs.db", "docs-default-author", "blobs.db"})
        EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;

    // Same config, hence same directory: the author has to be read back from disk, not made anew.
    auto second = start(cfg);
    EXPECT_EQ(run(second.docs().author_default()), author);
    EXPECT_EQ(run(second.import_doc({}))->author, *author);
}

// Two nodes without a data directory stand in for two starts; with nothing stored, they must not
// end up with a common author.
TEST_F(NodeDocs, InMemoryStoreGetsANewDefaultAuthorAtEveryStart) {
    auto a = start();
    auto b = start();
    auto author_a = run(a.docs().author_default());
    auto author_b = run(b.docs().author_default());
    ASSERT_TRUE(author_a && author_b);
    EXPECT_NE(*author_a, *author_b);
}

TEST_F(NodeDocs, EmptyTicketCreatesADocumentOfThisNodesOwn) {
    auto node = start();
    auto one = import(node, {});
    auto two = import(node, {});
    EXPECT_NE(one.doc.id(), two.doc.id());
    EXPECT_EQ(one.author, *run(node.docs().author_default()));
    EXPECT_TRUE(run(one.doc.set_bytes(one.author, bytes_of("msg/1"), bytes_of("hi"))).has_value());
    // The query has no filter, so an empty result proves that the write to the first document did
    // not leak into the second.
    EXPECT_TRUE(run(two.doc.get_many(docs::Query{})).value().empty());
}

// Checks both directions over one imported ticket. The ticket grants write access, because b has
// to add an entry of its own later on.
TEST_F(NodeDocs, DocumentCreatedOnOneNodeIsImportedFromItsTicketOnAnotherAndSyncs) {
    auto a = start();
    auto b = start();
    auto author_a = *run(a.docs().author_default());
    auto [doc_a, ticket] = create_and_share(a, docs::Capability::Kind::Write);
    // Written before the import, so b can get it only by catching up on existing entries.
    ASSERT_TRUE(run(doc_a.set_bytes(author_a, bytes_of("msg/0001"), bytes_of("from a"))).has_value());

    auto imported = import(b, ticket);
    EXPECT_EQ(imported.doc.id(), doc_a.id());
    EXPECT_EQ(imported.author, *run(b.docs().author_default()));
    // What a wrote before the import arrives with its content; what b writes then reaches a.
    EXPECT_TRUE(run(holds(b, imported.doc, "msg/0001", "from a")));
    // Written under b's own author, after the first sync is known to have worked; a failure below
    // therefore concerns the way back to a.
    ASSERT_TRUE(run(imported.doc.set_bytes(imported.author, bytes_of("msg/0002"), bytes_of("from b"))).has_value());
    EXPECT_TRUE(run(holds(a, doc_a, "msg/0002", "from b")));
}

// The read ticket must still bring in the content; only writing is refused. Waiting for the entry
// first shows that the import itself works.
TEST_F(NodeDocs, ReadTicketImportsButRefusesWrites) {
    auto a = start();
    auto b = start();
    auto author_a = *run(a.docs().author_default());
    auto [doc_a, ticket] = create_and_share(a, docs::Capability::Kind::Read);
    ASSERT_TRUE(run(doc_a.set_bytes(author_a, bytes_of("msg/1"), bytes_of("read me"))).has_value());
    auto imported = import(b, ticket);
    EXPECT_TRUE(run(holds(b, imported.doc, "msg/1", "read me")));
    auto write = run(imported.doc.set_bytes(imported.author, bytes_of("msg/2"), bytes_of("no")));
    ASSERT_FALSE(write.has_value());
    // The refusal comes from the document on b as an error of its own kind, so callers can tell it
    // from other failed writes.
    EXPECT_EQ(write.error().kind, docs::ErrorKind::ReadOnly);
}

TEST_F(NodeDocs, WriteTicketWithoutNodesOrWithTrailingBytesImports) {
    auto node = start();
    const auto secret = crypto::SigningKey::generate().seed();
    // The empty list names no node to sync with. The secret alone is enough to open the document.
    auto bytes = kelu_net::encode_room_doc_ticket(RoomDocTicket{DocAccess::write(secret), {}});
    auto plain = import(node, bytes);
    // The document's id is the public key of the write secret, so it can be worked out without any
    // contact.
    EXPECT_EQ(plain.doc.id(), crypto::public_key_from_seed(secret));
    // Extra bytes after a complete ticket are ignored: the import succeeds and yields the same
    // document. Missing bytes, in contrast, are an error, as the truncation test shows.
    bytes.insert(bytes.end(), {1, 2, 3});
    EXPECT_EQ(import(node, bytes).doc.id(), plain.doc.id());
    EXPECT_TRUE(run(plain.doc.set_bytes(plain.author, bytes_of("k"), bytes_of("v"))).has_value());
}

// ---- failures ---------------------------------------------------------------------------------------

struct ImportErrorCase {
    const char* name;
    base::Bytes ticket;
    NetError::Kind kind;
    // The full text of to_string, compared exactly, including the prefix that names the ticket
    // step.
    const char* display;
};

void PrintTo(const ImportErrorCase& c, std::ostream* os) { *os << c.name; }

class ImportErrors : public NodeDocs, public ::testing::WithParamInterface<ImportErrorCase> {};

// Checks kind and text separately, since code branches on the kind while the text is what gets
// shown.
TEST_P(ImportErrors, NameTheStepThatFailed) {
    const auto& c = GetParam();
    auto node = start();
    auto r = run(node.import_doc(c.ticket));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(to_string(r.error()), c.display);
}

namespace {

// The index is little-endian, so 2 becomes the bytes 2, 0, 0, 0. The closing eight zero bytes are
// the record count. Everything but the index is well formed, so it alone can cause the error.
base::Bytes access_index(std::uint8_t index) {
    // u32 access index, then 32 bytes that a read ticket would carry, then no node records.
    base::Bytes b{index, 0, 0, 0};
    b.insert(b.end(), 32, 0x11);
    b.insert(b.end(), 8, 0);
    return b;
}

// Index 0 selects the write form, followed by the secret's length as a little-endian 64-bit
// number, the secret itself and a zero record count. For 31 that makes 4 + 8 + 31 + 8 = 51 bytes.
// The stated length matches the bytes present, so the decoder fails on the size of the secret and
// not on a short buffer.
base::Bytes write_secret_of_length(std::uint8_t len) {
    base::Bytes b{0, 0, 0, 0, len, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), len, 0x22);
    b.insert(b.end(), 8, 0);
    return b;
}

// Index 2 is the first one past the valid pair 0 and 1, and the lengths 31 and 33 lie directly on
// either side of the 32 bytes a secret needs.
std::vector<ImportErrorCase> import_error_cases() {
    return {
        {"AccessIndexTwo", access_index(2), NetError::Kind::Serialization,
         "serialization error: bad doc ticket: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"WriteSecretOf31Bytes", write_secret_of_length(31), NetError::Kind::Serialization,
         "serialization error: bad doc ticket: signature error"},
        {"WriteSecretOf33Bytes", write_secret_of_length(33), NetError::Kind::Serialization,
         "serialization error: bad doc ticket: signature error"},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, ImportErrors, ::testing::ValuesIn(import_error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeDocs, TruncatedTicketIsASerializationErrorOfTheDecoder) {
    auto node = start();
    auto bytes =
        kelu_net::encode_room_doc_ticket(RoomDocTicket{DocAccess::write(crypto::SigningKey::generate().seed()), {}});
    bytes.resize(bytes.size() - 5);
    // The decoder's own error serves as the expected text, so this test fixes only the prefix that
    // import_doc puts before it.
    auto expected = kelu_net::decode_room_doc_ticket(bytes);
    ASSERT_FALSE(expected.has_value());
    auto r = run(node.import_doc(bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NetError::serialization("bad doc ticket: " + to_string(expected.error())));
}

TEST_F(NodeDocs, StoreWithoutDefaultAuthorFailsFirstEvenForAGoodOrEmptyTicket) {
    auto node = start();
    // Closes just the document store while the node keeps running, so the lookup of the default
    // author is what fails.
    run(node.docs().shutdown());
    // An empty, a malformed and a good ticket must all give the same error. The malformed one
    // proves the order: if the ticket were decoded first, it would report a serialization error
    // instead.
    for (auto ticket : {base::Bytes{}, access_index(2),
                        kelu_net::encode_room_doc_ticket(
                            RoomDocTicket{DocAccess::write(crypto::SigningKey::generate().seed()), {}})}) {
        auto r = run(node.import_doc(ticket));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), NetError::node("author_default: store closed"));
        EXPECT_EQ(to_string(r.error()), "iroh error: author_default: store closed");
    }
}
