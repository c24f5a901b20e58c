/*
 * Builds a NetError's display text by switching on its kind and placing the carried text unchanged
 * after that kind's prefix.
 */
#include "src/net/net_error.h"

#include <fmt/format.h>

namespace kelu_net {

std::string to_string(const NetError& e) {
    switch (e.kind) {
        case NetError::Kind::Node: return fmt::format("iroh error: {}", e.text);
        case NetError::Kind::Connection: return fmt::format("connection failed: {}", e.text);
        case NetError::Kind::Serialization: return fmt::format("serialization error: {}", e.text);
        case NetError::Kind::AccessDenied: return fmt::format("access denied: {}", e.text);
        case NetError::Kind::NotConnected: return "not connected to any topic";
    }
    // Reached only when kind holds a value outside the enumeration.
    return {};
}

}  // namespace kelu_net
