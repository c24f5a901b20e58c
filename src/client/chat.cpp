// The conversation arms: the room pane, the composer, the message list and the preview results.
#include <algorithm>
#include <utility>

#include "src/client/handlers.h"
#include "src/client/preview_jobs.h"

namespace kelu_client::chat {

Task update(App& app, Message message) {
    if (is_preview_result(message)) return apply_preview_result(app, std::move(message));
    if (auto* m = std::get_if<msg::MessagesScrolled>(&message.value)) {
        const float hv = m->viewport.bounds.height, hc = m->viewport.content_bounds.height;
        const float y = std::min(m->viewport.absolute_offset.y, std::max(hc - hv, 0.0f));
        if (app.selected_room && *app.selected_room < app.rooms.size())
            app.rooms[*app.selected_room].scroll_offset = y;
        return preview_jobs_in_view(app, y, hv, hc);
    }
    return Task::none();
}

}  // namespace kelu_client::chat
