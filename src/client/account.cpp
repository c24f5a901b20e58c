// The settings dialog, the display name, log out and identity regeneration, and node restarts.
#include <utility>

#include "src/client/handlers.h"

namespace kelu_client::account {

Task update(App&, Message) { return Task::none(); }

}  // namespace kelu_client::account
