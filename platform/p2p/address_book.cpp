/*
 * Keeps a map from node id to the addresses learned for that node, guarded by one shared mutex.
 * Inserts take it exclusively and merge into the entry, while lookups share it and return copies,
 * so a result stays valid when a later insert changes the entry.
 */
#include "platform/p2p/address_book.h"

#include <mutex>

namespace p2p {

void AddressBook::insert(const EndpointAddr& addr) { insert(addr, std::chrono::system_clock::now()); }

void AddressBook::insert(const EndpointAddr& addr, std::chrono::system_clock::time_point now) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[addr.id];
    if (addr.relay_url) e.relay_urls.insert(*addr.relay_url);
    e.direct.insert(addr.direct.begin(), addr.direct.end());
    // The stamp moves even when `addr` brought nothing new, and a `now` older than the stored one
    // replaces it too.
    e.updated = now;
}

std::optional<AddressBook::Entry> AddressBook::get(const NodeId& id) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<RemoteInfo> AddressBook::info(const NodeId& id) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    RemoteInfo r;
    r.id = id;
    r.relay_urls.assign(it->second.relay_urls.begin(), it->second.relay_urls.end());
    r.direct.assign(it->second.direct.begin(), it->second.direct.end());
    r.last_updated = it->second.updated;
    return r;
}

std::size_t AddressBook::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

Task<std::optional<RemoteInfo>> AddressBook::resolve(NodeId id) { co_return info(id); }

}  // namespace p2p
