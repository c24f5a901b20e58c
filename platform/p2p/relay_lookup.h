// Internal to kelu_p2p: finding a node's address record at relay servers, the last of the
// endpoint's address lookups. Records are fetched with GET /v1/record/<node id in hex> and
// trusted only when signed by the node they describe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/address_book.h"
#include "platform/p2p/relay_stream.h"

namespace p2p::detail {

class RelayLookup final : public AddressLookup {
public:
    // `ca_file`: extra trust anchors for https relays.
    RelayLookup(asio::any_io_executor ex, std::vector<std::string> urls, std::optional<std::string> ca_file);

    Task<std::optional<RemoteInfo>> resolve(NodeId id) override;
    std::string name() const override { return "relays"; }

    // One relay's record of `id`, if it has one.
    static Task<Result<std::optional<relay::AddressRecord>>> fetch(asio::any_io_executor ex, std::string url, NodeId id,
                                                                    std::shared_ptr<relay::TlsConfig> tls);

private:
    asio::any_io_executor ex_;
    std::vector<std::string> urls_;
    std::optional<std::string> ca_file_;
    std::mutex tls_mu_;
    std::shared_ptr<relay::TlsConfig> tls_;
};

}  // namespace p2p::detail
