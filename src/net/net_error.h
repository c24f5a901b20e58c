// The networking library's one error type. Each kind displays as a fixed text with the carried
// text after a colon, except NotConnected, which carries none:
//
//   Node           "iroh error: {}"          the node's platform layers (endpoint, gossip, stores)
//   Connection     "connection failed: {}"
//   Serialization  "serialization error: {}" encoding or sealing a record
//   AccessDenied   "access denied: {}"
//   NotConnected   "not connected to any topic"
//
//   return tl::unexpected(NetError::node(fmt::format("doc start_sync: {}", err)));
//   logging::warn(kTarget, "send failed: {}", error);     // formats through to_string
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "platform/base/error.h"

namespace kelu_net {

struct NetError {
    // In declaration order.
    enum class Kind { Node, Connection, Serialization, AccessDenied, NotConnected };

    Kind kind = Kind::Node;
    std::string text;  // the carried text; empty for NotConnected

    static NetError node(std::string text) { return {Kind::Node, std::move(text)}; }
    static NetError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static NetError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    static NetError access_denied(std::string text) { return {Kind::AccessDenied, std::move(text)}; }
    static NetError not_connected() { return {Kind::NotConnected, {}}; }

    bool operator==(const NetError&) const = default;
};

// The display text.
std::string to_string(const NetError& e);

template <class T>
using NetResult = tl::expected<T, NetError>;

}  // namespace kelu_net

KELU_ERROR_FORMATTER(kelu_net::NetError);
