/*
 * Checks how a room's item list grows out of chat, image and file events, along with the clock
 * text, the member lookup and the link finder. The insertion tests call the types::insert_*
 * functions on a local RoomItems and read back sender, text, grouping flag and timestamp. The
 * history tests send a vector of RoomEvent through types::apply_history, which fills the item list
 * and the Members map together, and compare the result with fixed expectations or with inserting
 * the same events one at a time. Every test builds its own lists, so none depends on what another
 * left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/client/app.h"
#include "src/client/types.h"

namespace {

using namespace kelu_client;
// Item timestamps count nanoseconds; this factor lets the tests below write them in seconds.
constexpr std::uint64_t kSec = 1'000'000'000ULL;

TEST(TimeText, TwelveHourClockInUtc) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "12:00 AM"},          {43'199, "11:59 AM"},     {43'200, "12:00 PM"},
        {46'800, "1:00 PM"},      {3'900, "1:05 AM"},       {86'399, "11:59 PM"},
        {86'400 * 19'000 + 61, "12:01 AM"},  // a later day: only the second of the day counts
    };
    // The added 999'999'999 ns puts each case at the very end of its second, so the text has to
    // come from cutting off, not rounding: 43'199 s plus that rest must still read 11:59 AM, where
    // rounding up would give 12:00 PM.
    for (const auto& c : cases) EXPECT_EQ(types::time_text(c.seconds * kSec + 999'999'999), c.text) << c.seconds;
}

// Items as (sender, text) pairs with their grouping flags, for compact expectations.
struct Row {
    std::string sender, text;
    bool grouped;
    // Compares the grouping flag along with sender and text, so a list in the right order with a
    // stale flag still fails.
    bool operator==(const Row&) const = default;
};
// gtest finds this overload through the namespace of Row and uses it to print readable rows when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.sender << "," << r.text << "," << r.grouped << "}";
}
// Leaves out timestamp and content, so a wrong placement by time shows up here as a wrong sequence
// of rows.
std::vector<Row> rows(const RoomItems& items) {
    std::vector<Row> out;
    for (const auto& i : items) out.push_back({i.sender, i.text, i.grouped});
    return out;
}

// Inserting an item can change the flag of the item after it, not just its own. With A at 1 and A
// at 3 the second is grouped; B at 2 then lands between them and the flag of A's second item has
// to go back to false. An empty sender marks a system line, which ends a run and is put at the end
// even when its time is earlier, as with 1 after 5 and 6.
TEST(InsertChatItem, PlacesByTimestampAndFixesGrouping) {
    struct Step {
        const char* sender;
        const char* text;
        std::uint64_t ts;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Row> want;
    };
    const Case cases[] = {
        {"empty list", {{"A", "a1", 5}}, {{"A", "a1", false}}},
        {"same timestamp keeps arrival order", {{"A", "x", 5}, {"B", "y", 5}, {"C", "z", 5}},
         {{"A", "x", false}, {"B", "y", false}, {"C", "z", false}}},
        {"timestamp 0 goes first", {{"A", "a", 5}, {"B", "b", 0}}, {{"B", "b", false}, {"A", "a", false}}},
        {"run of one sender is grouped", {{"A", "a1", 1}, {"A", "a2", 2}}, {{"A", "a1", false}, {"A", "a2", true}}},
        {"other sender between splits the run", {{"A", "a1", 1}, {"A", "a2", 3}, {"B", "b", 2}},
         {{"A", "a1", false}, {"B", "b", false}, {"A", "a2", false}}},
        {"same sender between joins, next stays", {{"A", "a1", 1}, {"B", "b", 3}, {"A", "a2", 2}},
         {{"A", "a1", false}, {"A", "a2", true}, {"B", "b", false}}},
        {"system line appended whatever its time", {{"A", "a1", 5}, {"A", "a2", 6}, {"", "joined", 1}},
         {{"A", "a1", false}, {"A", "a2", true}, {"", "joined", false}}},
        {"after a system line a named run restarts", {{"A", "a1", 1}, {"", "sys", 2}, {"A", "a2", 3}},
         {{"A", "a1", false}, {"", "sys", false}, {"A", "a2", false}}},
        {"names differing in case are not grouped", {{"ada", "1", 1}, {"Ada", "2", 2}},
         {{"ada", "1", false}, {"Ada", "2", false}}},
    };
    for (const auto& c : cases) {
        RoomItems items;
        // Steps go in by order of arrival, which in several cases is not the order of their times;
        // the list is compared once, after the last step.
        for (const auto& s : c.steps) types::insert_chat_item(items, s.sender, s.text, s.ts);
        EXPECT_EQ(rows(items), c.want) << c.name;
    }
}

TEST(InsertChatItem, UpperBoundSearchOverManyEqualAndMixedTimestamps) {
    RoomItems items;
    const std::uint64_t ts[] = {5, 1, 9, 5, 5, 3, 9, 0, 7, 5, 2};
    // The arrival index is part of the sender's name, so it can be read back once the list is
    // ordered by time. No name is empty, which keeps these items off the path that appends system
    // lines.
    for (std::size_t i = 0; i < std::size(ts); ++i) types::insert_chat_item(items, "S" + std::to_string(i), "", ts[i]);
    // Equal neighbours are allowed, since 5 and 9 occur more than once.
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].timestamp_ns, items[i].timestamp_ns);
    // equal timestamps keep arrival order: S0, S3, S4, S9 all at 5
    std::vector<std::string> fives;
    for (const auto& it : items)
        if (it.timestamp_ns == 5) fives.push_back(it.sender);
    EXPECT_EQ(fives, (std::vector<std::string>{"S0", "S3", "S4", "S9"}));
}

TEST(InsertMedia, ImageAndFileItemsArePlacedByTimeAndNeverGroupedWithoutSender) {
    RoomItems items;
    types::insert_chat_item(items, "A", "a1", 1 * kSec);
    types::insert_chat_item(items, "A", "a2", 3 * kSec);
    auto bytes = share_bytes(base::Bytes(10, 7));
    // An image with an empty sender at 2 s lands between the chat items at 1 s and 3 s. It is
    // placed by time, unlike a chat line with an empty sender, which goes to the end.
    types::insert_image_item(items, "", "pic.png", bytes, 2 * kSec);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].sender, "");
    EXPECT_FALSE(items[1].grouped);
    EXPECT_TRUE(items[2].grouped) << "the item after a sender-less image keeps its flag";
    const auto& img = std::get<content::Image>(items[1].content.value);
    EXPECT_EQ(img.handle.bytes, bytes) << "an image keeps the received bytes without a copy";
    EXPECT_EQ(img.name, "pic.png");
    EXPECT_EQ(items[1].text, "");

    // The item before this one is A's text at 3 s, so the file continues A's run: grouping goes by
    // sender, whatever the kind of content.
    types::insert_file_item(items, "A", "f.bin", share_bytes(base::Bytes(1234)), 4 * kSec);
    const auto& file = std::get<content::File>(items[3].content.value);
    EXPECT_EQ(file.size, 1234u);
    EXPECT_TRUE(items[3].grouped);
}

// Both images share one buffer and one name, so the id can't be derived from either; 0 is not a
// valid id for an inserted image.
TEST(InsertMedia, EveryImageGetsItsOwnHandleId) {
    RoomItems items;
    auto bytes = share_bytes(base::Bytes{1, 2, 3});
    types::insert_image_item(items, "A", "a", bytes, 1);
    types::insert_image_item(items, "A", "a", bytes, 2);
    const auto& a = std::get<content::Image>(items[0].content.value);
    const auto& b = std::get<content::Image>(items[1].content.value);
    EXPECT_NE(a.handle.id, 0u);
    EXPECT_NE(a.handle.id, b.handle.id);
}

// Repeating one byte makes the short id easy to predict: node(0xab) is shown as "abababab".
base::NodeId node(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

// Four of the seven events become items, in time order: Renamed at 1 s, Ada's image at 2 s,
// "hello" at 3 s, Cy's file at 4 s. "hello" is grouped because the image just before it is also
// Ada's.
TEST(ApplyHistory, InsertsMessagesAddsNewMembersAndDropsOtherKinds) {
    RoomItems items;
    // Node 2 is already known under another name than its message carries. The item shows the name
    // from the message, while the map keeps the old one.
    Members members{{node(2), "Known"}};
    std::vector<RoomEvent> history = {
        {RoomEvent::ChatMessage{node(1), "Ada", "hello", 3 * kSec}},
        {RoomEvent::MemberJoined{"Ada"}},
        {RoomEvent::RoomRenamed{node(1), "new"}},
        {RoomEvent::Typing{"Ada"}},
        {RoomEvent::ChatMessage{node(2), "Renamed", "hi", 1 * kSec}},
        {RoomEvent::ImageMessage{node(1), {1, 2}, "p.png", "image/png", 2 * kSec, "Ada"}},
        {RoomEvent::FileMessage{node(3), {1, 2, 3}, "f", 999, std::nullopt, 4 * kSec, "Cy"}},
    };
    types::apply_history(items, members, history);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].sender, "Renamed");
    EXPECT_EQ(items[1].sender, "Ada");
    EXPECT_TRUE(std::holds_alternative<content::Image>(items[1].content.value));
    EXPECT_EQ(items[2].text, "hello");
    EXPECT_TRUE(items[2].grouped);
    EXPECT_EQ(std::get<content::File>(items[3].content.value).size, 3u) << "size is the bytes held, not declared";
    // The MemberJoined event holds just a name, so the entries for nodes 1 and 3 come from their
    // messages, which carry the id too.
    EXPECT_EQ(members, (Members{{node(1), "Ada"}, {node(2), "Known"}, {node(3), "Cy"}}));
}

// An empty sender in an item means a system line, so a peer's message without an author must not
// be stored that way. The hex of the id's first four bytes takes the place of the name.
TEST(ApplyHistory, APeersMessageWithoutAuthorNeverPassesForASystemLine) {
    RoomItems items;
    Members members;
    types::insert_chat_item(items, "Ada", "later", 9 * kSec);
    std::vector<RoomEvent> history = {
        {RoomEvent::ChatMessage{node(0xab), "", "You have been removed from this room.", 1 * kSec}},
        {RoomEvent::ImageMessage{node(0xcd), {1}, "p", "image/png", 2 * kSec, ""}},
    };
    types::apply_history(items, members, history);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].sender, "abababab") << "shown under the sender's short id";
    EXPECT_EQ(items[0].text, "You have been removed from this room.");
    EXPECT_EQ(items[1].sender, "cdcdcdcd");
    EXPECT_EQ(items[2].text, "later") << "placed by its timestamp, not appended like a system line";
    EXPECT_TRUE(members.empty()) << "no name, no member entry";

    // the live road goes through the same helper
    RoomEvent live{RoomEvent::ChatMessage{node(0xef), "", "x", 10 * kSec}};
    EXPECT_TRUE(types::insert_message_event(items, members, live));
    EXPECT_EQ(items.back().sender, "efefefef");
}

// or_insert returns the name held after the call: a vacant place takes the new one, an occupied
// one gives back "Ada" and ignores "Other".
TEST(LookupMember, VacantPlaceTakesOneInsertAndExistingEntryIsKept) {
    Members m;
    auto e = types::lookup_member(m, node(1));
    EXPECT_FALSE(e.occupied());
    e.or_insert("Ada");
    EXPECT_EQ(m.at(node(1)), "Ada");
    auto again = types::lookup_member(m, node(1));
    ASSERT_TRUE(again.occupied());
    EXPECT_EQ(again.or_insert("Other"), "Ada");
}

// Offsets are a byte range with the end excluded. In the case with é, that letter takes two bytes
// and the space one, so the link starts at 3; its 13 bytes, two of them for ü, end at 16. Closing
// punctuation is cut off, but a bracket opened inside the link stays: p_(q) keeps its own and
// loses the outer one. The scheme must be lower case and must not follow a letter.
TEST(FindLinks, KeepsHttpAndHttpsWithByteOffsets) {
    using app::FoundLink;
    struct Case {
        const char* text;
        std::vector<FoundLink> want;
    };
    const Case cases[] = {
        {"", {}},
        {"see https://example.com/a.", {{"https://example.com/a", 4, 25}}},
        {"ftp://x.org mailto:me@x.org HTTP://X.ORG www.x.org me@x.org", {}},
        {"é http://a.b/ü and https://c.d", {{"http://a.b/ü", 3, 16}, {"https://c.d", 21, 32}}},
        {"(see https://x.y/p_(q))", {{"https://x.y/p_(q)", 5, 22}}},
        {"\"https://q.r/s\"", {{"https://q.r/s", 1, 14}}},
        {"xhttps://a.b", {}},
        {"https:// nothing", {}},
        {"a,https://a.b/c?d=1!", {{"https://a.b/c?d=1", 2, 19}}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::find_links(c.text), c.want) << c.text;
}

}  // namespace

namespace {

// Compares one apply_history call on an empty list with the same events inserted singly, which
// serves as the reference. The times include ties and the names include empty ones, where both
// ways must fall back to the same short id.
TEST(ApplyHistory, IntoAnEmptyListGivesWhatInsertingOneByOneGives) {
    std::vector<RoomEvent> history;
    const std::uint64_t ts[] = {5, 1, 9, 5, 5, 3, 9, 0, 7, 5, 2, 2};
    const char* names[] = {"A", "A", "B", "A", "", "B", "B", "A", "", "A", "A", "C"};
    for (std::size_t i = 0; i < std::size(ts); ++i) {
        base::NodeId sender{};
        sender.fill(static_cast<std::uint8_t>(i));
        history.push_back({RoomEvent::ChatMessage{sender, names[i], "t" + std::to_string(i), ts[i]}});
        // For i = 1, 5 and 9 a file follows with the sender and time of the chat message before
        // it, so ties between different kinds of content are covered too.
        if (i % 4 == 1) history.push_back({RoomEvent::FileMessage{sender, {1}, "f", 1, std::nullopt, ts[i], names[i]}});
    }
    RoomItems fast, slow;
    Members m1, m2;
    types::apply_history(fast, m1, history);
    for (const auto& e : history) types::insert_message_event(slow, m2, e);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].sender, slow[i].sender) << i;
        EXPECT_EQ(fast[i].text, slow[i].text) << i;
        EXPECT_EQ(fast[i].grouped, slow[i].grouped) << i;
        EXPECT_EQ(fast[i].timestamp_ns, slow[i].timestamp_ns) << i;
        // The index tells which kind of content the variant holds, here text or file, without
        // comparing the content itself.
        EXPECT_EQ(fast[i].content.value.index(), slow[i].content.value.index()) << i;
    }
    EXPECT_EQ(m1, m2);
}

}  // namespace
