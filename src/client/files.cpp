// The file arms: dropped and picked files, attachments, sharing results and saving received files.
#include <utility>

#include "src/client/handlers.h"

namespace kelu_client::files {

Task update(App&, Message) { return Task::none(); }

}  // namespace kelu_client::files
