// Address lookups consulted when a node is dialled by id alone, and the in-memory address book,
// which is always the first of them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/p2p/types.h"

namespace p2p {

// One source of addresses for a node id. Implementations must be safe to call from any thread.
class AddressLookup {
public:
    virtual ~AddressLookup() = default;
    // The addresses known for `id`, or nothing.
    virtual Task<std::optional<RemoteInfo>> resolve(NodeId id) = 0;
    virtual std::string name() const = 0;
};

// Relay URLs and direct addresses per node id, with the wall-clock time of the last update.
// Inserting merges: nothing already known is removed.
class AddressBook final : public AddressLookup {
public:
    struct Entry {
        std::set<std::string> relay_urls;
        std::set<SocketAddr> direct;
        std::chrono::system_clock::time_point updated;
    };

    // Adds every address of `addr` to the node's entry (creating it) and stamps it with now.
    void insert(const EndpointAddr& addr);
    // Same, with a given stamp.
    void insert(const EndpointAddr& addr, std::chrono::system_clock::time_point now);

    std::optional<Entry> get(const NodeId& id) const;
    std::optional<RemoteInfo> info(const NodeId& id) const;
    std::size_t size() const;

    Task<std::optional<RemoteInfo>> resolve(NodeId id) override;
    std::string name() const override { return "address book"; }

private:
    mutable std::shared_mutex mu_;
    std::map<NodeId, Entry> entries_;
};

}  // namespace p2p
