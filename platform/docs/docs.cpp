/*
 * Runs the handles of a document store: calls check that store and handle are still open, hand
 * database work to the actor as lambdas over the Store, and wait for its answer. State is shared
 * by the handles, the sync tasks and the protocol handler, and its mutex guards the document
 * table, subscriber lists and task list. That mutex is not recursive and is released before any
 * co_await. A local write goes to the blob store, then the database, then the push queues, then
 * the subscribers. Handles hold an Owner while tasks hold only the State, so running tasks do not
 * keep the store open.
 */
#include "platform/docs/docs.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/docs/engine.h"
#include "platform/rt/time.h"

namespace docs {

// verify_entry refuses content above the first limit, so the two constants have to change
// together.
static_assert(kMaxContentLength == blobs::kMaxBlobSize, "an entry names at most what the blob store holds");

using detail::DocState;
using detail::Owner;
using detail::State;

// ---- State ------------------------------------------------------------------------------------

namespace detail {

bool State::is_closed() {
    std::lock_guard lk(mu);
    return closed;
}

// Returns the one shared DocState of a document. The slot is filled under the lock, so two threads
// asking for a new document at once get the same object.
std::shared_ptr<DocState> State::doc(const NamespaceId& ns) {
    std::shared_ptr<DocState> d;
    {
        std::lock_guard lk(mu);
        auto& slot = docs[ns];
        if (slot) return slot;
        slot = std::make_shared<DocState>();
        slot->id = ns;
        d = slot;
    }
    // Runs after the lock is released, because spawn takes mu itself. Only the call that made the
    // state gets here, so later lookups start no second scan.
    spawn(scan_missing(shared_from_this(), d));
    return d;
}

void State::spawn(rt::Task<void> t) {
    // The task is started before closed is checked. As h is declared before lk, the early return
    // releases mu first and drops the handle after that.
    auto h = rt::spawn(ex, std::move(t), rt::AbortOnDrop::Yes);
    std::lock_guard lk(mu);
    if (closed) return;  // dropping the handle aborts the task
    // Finished tasks are swept out on each spawn, which keeps the list from growing for as long as
    // the store runs.
    std::erase_if(tasks, [](const rt::JoinHandle<void>& j) { return j.is_finished(); });
    tasks.push_back(std::move(h));
}

namespace {

// Puts one event into one subscriber's queue while holding its order lock, which also guards
// missed. Events lost earlier are reported before this one: with missed at 3, an error item with
// detail "3" goes first and the count returns to 0. If even that item finds no room, this event is
// lost too and the count becomes 4.
rt::Task<void> deliver(std::shared_ptr<Subscriber> s, LiveEvent ev) {
    auto lock = s->order.lock();
    auto guard = co_await std::move(lock);
    if (s->missed > 0) {
        Result<LiveEvent> note = fail(ErrorKind::Lagged, std::to_string(s->missed));
        if (s->tx.try_send(std::move(note)) != rt::mpsc::TrySendResult::Ok) {
            ++s->missed;
            co_return;
        }
        s->missed = 0;
    }
    Result<LiveEvent> item(std::move(ev));
    // Only a full queue leads to a wait. If the receiver is gone the event is dropped without
    // being counted.
    if (s->tx.try_send(item) == rt::mpsc::TrySendResult::Full) {
        // Wait a moment for the subscriber to catch up; past that it is behind and misses events.
        auto send = s->tx.send(std::move(item));
        auto sent = co_await rt::timeout(kSubscriberWait, std::move(send));
        if (!sent) ++s->missed;
    }
}

}  // namespace

// Delivers to the subscribers one after another, so a slow one can hold up the caller and those
// after it by up to kSubscriberWait. The list is copied under the lock and used without it; the
// copies keep a subscriber alive if close() removes it meanwhile.
rt::Task<void> State::emit(std::shared_ptr<DocState> d, LiveEvent ev) {
    std::vector<std::shared_ptr<Subscriber>> subs;
    {
        std::lock_guard lk(mu);
        std::erase_if(d->subscribers, [](const std::shared_ptr<Subscriber>& s) { return s->tx.is_closed(); });
        subs = d->subscribers;
    }
    for (auto& s : subs) {
        auto one = deliver(s, ev);
        co_await std::move(one);
    }
}

// Setting closed and emptying the tables happen in one locked step, so a concurrent spawn either
// lands in the list taken here or sees closed and drops its task. The aborts and connection closes
// then run without the lock. Only the first call gets the tasks to join; a later one returns an
// empty list.
std::vector<rt::JoinHandle<void>> State::shutdown_now() {
    std::vector<rt::JoinHandle<void>> running;
    std::map<NamespaceId, std::shared_ptr<DocState>> all;
    std::vector<p2p::Connection> open;
    {
        std::lock_guard lk(mu);
        if (closed) return running;
        closed = true;
        running.swap(tasks);
        all.swap(docs);
        open.swap(served);
        conns.clear();
    }
    for (auto& t : running) t.abort();
    // Peers learn at once that nothing here answers any more.
    for (auto& c : open) c.close(0, "store closed");
    // Handles may still hold these DocStates after the table is emptied, so their lists are
    // cleared explicitly instead of relying on the objects being destroyed.
    for (auto& [ns, d] : all) {
        // Dropping the senders ends the subscriptions (after what is queued) and the push tasks.
        std::lock_guard lk(mu);
        d->subscribers.clear();
        d->sync_set.clear();
    }
    actor->stop();
    return running;
}

// A destructor cannot co_await, so the aborted tasks are not joined here; finish_shutdown is the
// way to wait for them.
Owner::~Owner() {
    if (s) s->shutdown_now();
}

rt::Task<void> finish_shutdown(std::shared_ptr<State> st) {
    // Empty if shutdown already ran; the wait for the actor below still takes place then.
    auto running = st->shutdown_now();
    for (auto& t : running) {
        auto joined = t.join();
        co_await std::move(joined);
    }
    // The database is closed once the actor's thread has ended.
    auto join = st->actor->join();
    co_await std::move(join);
}

}  // namespace detail

namespace {

tl::unexpected<Error> store_closed() { return fail(ErrorKind::Closed); }

}  // namespace

// Common path of open and memory. The Owner is made last, so when the factory fails the error is
// returned before there is anything to shut down.
Result<Docs> Docs::start(p2p::Endpoint endpoint, blobs::Store blobs, Options options,
                         std::function<Result<std::unique_ptr<Store>>()> open) {
    auto st = std::make_shared<State>();
    AuthorId author{};
    // The factory runs on the actor thread while start() waits for it.
    auto actor = Actor::start([&author, open = std::move(open)]() -> Result<std::unique_ptr<Store>> {
        auto s = open();
        // Read here, while the Store is at hand on its own thread, and cached in State so that
        // author_default needs no actor call.
        if (s) author = (*s)->default_author();
        return s;
    });
    if (!actor) return tl::unexpected(actor.error());
    st->endpoint = std::move(endpoint);
    st->blobs = std::move(blobs);
    st->ex = st->endpoint.executor();
    st->actor = std::move(*actor);
    st->default_author = author;
    st->peer_timeout = options.peer_timeout;
    Docs d;
    d.o_ = std::make_shared<Owner>();
    d.o_->s = std::move(st);
    return d;
}

// ---- EventStream -------------------------------------------------------------------------------

struct EventStream::Impl {
    rt::mpsc::Receiver<Result<LiveEvent>> rx;
};

rt::Task<std::optional<Result<LiveEvent>>> EventStream::next() {
    // The local copy keeps the receiver alive while this task waits, even if the EventStream is
    // destroyed. A default-constructed stream has none and ends at once.
    auto impl = impl_;
    if (!impl) co_return std::nullopt;
    auto r = co_await impl->rx.recv();
    co_return r;
}

// ---- Doc --------------------------------------------------------------------------------------

struct Doc::Handle {
    std::shared_ptr<Owner> owner;
    std::shared_ptr<DocState> doc;
    std::uint64_t id = 0;
    std::atomic<bool> closed{false};

    State& st() const { return *owner->s; }
    // Closed: the store or this handle.
    std::optional<Error> unusable() const {
        if (st().is_closed()) return Error{ErrorKind::Closed, {}};
        if (closed.load()) return Error{ErrorKind::DocClosed, {}};
        return std::nullopt;
    }
};

const NamespaceId& Doc::id() const { return h_->doc->id; }

rt::Task<Result<base::Hash32>> Doc::set_bytes(AuthorId author, base::Bytes key, base::Bytes value) const {
    auto h = h_;
    if (auto e = h->unusable()) co_return tl::unexpected(*e);
    auto& st = h->st();
    const auto ns = h->doc->id;
    // Nothing is stored, not even the content, for a write that would be refused.
    if (key.size() > kMaxKeyLength)
        co_return fail(ErrorKind::InvalidEntry, fmt::format("key of {} bytes is longer than {}", key.size(), kMaxKeyLength));
    auto check = st.actor->call([ns, author](Store& s) { return s.check_writable(ns, author); });
    auto writable = co_await std::move(check);
    if (!writable) co_return tl::unexpected(writable.error());
    // Taken before value is moved into the blob store, as the entry records the length as well.
    const std::uint64_t len = value.size();
    auto add = st.blobs.add_bytes(std::move(value));
    auto hash = co_await std::move(add);
    if (!hash) co_return fail(ErrorKind::Blobs, blobs::to_string(hash.error()));
    // A second actor call, since the content hash is known only now. It can still fail after the
    // check above, and then nothing is pushed or emitted.
    auto op = st.actor->call([ns, author, key = std::move(key), content = *hash, len](Store& s) mutable {
        return s.set(ns, author, std::move(key), content, len);
    });
    auto entry = co_await std::move(op);
    if (!entry) co_return tl::unexpected(entry.error());
    // Queued for peers before the event is emitted, because emit may wait for slow subscribers and
    // moves the entry away.
    detail::push_local(st, *h->doc, *entry);
    auto emit = st.emit(h->doc, InsertLocal{std::move(*entry)});
    co_await std::move(emit);
    co_return *hash;
}

rt::Task<Result<std::vector<SignedEntry>>> Doc::get_many(Query query) const {
    auto h = h_;
    if (auto e = h->unusable()) co_return tl::unexpected(*e);
    const auto ns = h->doc->id;
    auto op = h->st().actor->call([ns, query = std::move(query)](Store& s) { return s.query(ns, query); });
    auto r = co_await std::move(op);
    co_return r;
}

rt::Task<Result<EventStream>> Doc::subscribe() const {
    auto h = h_;
    if (auto e = h->unusable()) co_return tl::unexpected(*e);
    auto [tx, rx] = rt::mpsc::channel<Result<LiveEvent>>(detail::kSubscriberQueue);
    auto sub = std::make_shared<detail::Subscriber>();
    sub->handle = h->id;
    sub->tx = std::move(tx);
    {
        auto& st = h->st();
        std::lock_guard lk(st.mu);
        // Checked again under the lock: shutdown sets closed under it before clearing the lists,
        // so a subscriber added after that would never be ended.
        if (st.closed) co_return store_closed();
        h->doc->subscribers.push_back(std::move(sub));
    }
    EventStream es;
    es.impl_ = std::make_shared<EventStream::Impl>(EventStream::Impl{std::move(rx)});
    co_return es;
}

// The result only tells whether the handle was usable; a dial or sync that fails later does not
// show up in it.
rt::Task<Result<void>> Doc::start_sync(std::vector<p2p::EndpointAddr> peers) const {
    auto h = h_;
    if (auto e = h->unusable()) co_return tl::unexpected(*e);
    auto& st = h->st();
    const auto self = st.endpoint.node_id();
    for (auto& p : peers) {
        if (p.id == self) continue;
        st.spawn(detail::sync_with(st.shared_from_this(), h->doc, std::move(p)));
    }
    co_return Result<void>{};
}

rt::Task<Result<DocTicket>> Doc::share(Capability::Kind access) const {
    auto h = h_;
    if (auto e = h->unusable()) co_return tl::unexpected(*e);
    const auto ns = h->doc->id;
    auto op = h->st().actor->call([ns](Store& s) { return s.capability(ns); });
    auto cap = co_await std::move(op);
    if (!cap) co_return tl::unexpected(cap.error());
    if (access == Capability::Kind::Write && cap->kind() != Capability::Kind::Write)
        co_return fail(ErrorKind::ReadOnly, hex_id(ns));
    // A read ticket is built from the document id alone, so sharing read access from a writable
    // document does not hand out its secret.
    DocTicket t{access == Capability::Kind::Write ? *cap : Capability::read(ns), {h->st().endpoint.own_addr()}};
    co_return t;
}

rt::Task<Result<void>> Doc::close() const {
    auto h = h_;
    // The exchange lets exactly one caller do the work; repeated or concurrent calls succeed at
    // once.
    if (h->closed.exchange(true)) co_return Result<void>{};
    // Declared outside the locked block so that the removed subscribers are released after mu is.
    std::vector<std::shared_ptr<detail::Subscriber>> ended;
    {
        auto& st = h->st();
        std::lock_guard lk(st.mu);
        auto& subs = h->doc->subscribers;
        for (auto it = subs.begin(); it != subs.end();) {
            if ((*it)->handle == h->id) {
                ended.push_back(std::move(*it));
                it = subs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The subscriptions end once a delivery in progress is done with its subscriber.
    co_return Result<void>{};
}

// ---- Docs -------------------------------------------------------------------------------------

Result<Docs> Docs::open(const std::filesystem::path& dir, p2p::Endpoint endpoint, blobs::Store blobs,
                        Options options) {
    // The directory is captured by value, as the lambda runs on the actor's thread.
    return start(std::move(endpoint), std::move(blobs), options, [dir] { return Store::open(dir); });
}

Result<Docs> Docs::memory(p2p::Endpoint endpoint, blobs::Store blobs, Options options) {
    return start(std::move(endpoint), std::move(blobs), options, [] { return Store::memory(); });
}

rt::Task<Result<AuthorId>> Docs::author_default() const {
    auto o = o_;
    if (o->s->is_closed()) co_return store_closed();
    co_return o->s->default_author;
}

Doc Docs::make_doc(const NamespaceId& ns) const {
    auto& st = *o_->s;
    auto h = std::make_shared<Doc::Handle>();
    h->owner = o_;
    // doc() locks mu itself, so it must be called before the block below takes the lock for the
    // id.
    h->doc = st.doc(ns);
    {
        std::lock_guard lk(st.mu);
        h->id = st.next_handle++;
    }
    Doc d;
    d.h_ = std::move(h);
    return d;
}

rt::Task<Result<Doc>> Docs::create() const {
    auto o = o_;
    if (o->s->is_closed()) co_return store_closed();
    auto op = o->s->actor->call([](Store& s) { return s.create_namespace(); });
    auto ns = co_await std::move(op);
    if (!ns) co_return tl::unexpected(ns.error());
    co_return make_doc(*ns);
}

// The capability is stored before any sync starts, and stays stored if starting the sync then
// fails.
rt::Task<Result<Doc>> Docs::import(Capability capability, std::vector<p2p::EndpointAddr> peers) const {
    auto o = o_;
    if (o->s->is_closed()) co_return store_closed();
    const auto ns = capability.id();
    auto op = o->s->actor->call([capability](Store& s) { return s.import_capability(capability); });
    auto done = co_await std::move(op);
    if (!done) co_return tl::unexpected(done.error());
    auto doc = make_doc(ns);
    if (!peers.empty()) {
        auto sync = doc.start_sync(std::move(peers));
        auto started = co_await std::move(sync);
        if (!started) co_return tl::unexpected(started.error());
    }
    co_return doc;
}

// Passes the State and not the Owner, so a handler registered with a router does not count as a
// handle that keeps the store open.
std::shared_ptr<p2p::ProtocolHandler> Docs::protocol_handler() const { return detail::make_handler(o_->s); }

rt::Task<void> Docs::shutdown() const {
    auto finish = detail::finish_shutdown(o_->s);
    co_await std::move(finish);
}

}  // namespace docs
