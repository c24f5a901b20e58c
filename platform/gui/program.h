// A model-update-view program: the runtime owns it and calls these hooks on the GUI thread.
#pragma once

#include <string>

#include "platform/gui/element.h"
#include "platform/gui/style.h"
#include "platform/gui/subscription.h"
#include "platform/gui/task.h"

namespace gui {

template <class Message>
class Program {
public:
    using MessageType = Message;
    virtual ~Program() = default;
    // Called once inside the runtime, before the window opens; the task it returns starts
    // once the main window exists.
    virtual Task<Message> init() = 0;
    virtual Task<Message> update(Message message) = 0;
    virtual Element view() const = 0;
    virtual std::string title() const = 0;
    virtual Theme theme() const { return Theme::dark(); }
    virtual Subscription<Message> subscription() const { return {}; }
    // Called once when the run ends (its tasks and subscriptions are stopped, the runtime still
    // exists): let go of everything that belongs to the runtime, such as handles of work on it.
    virtual void on_exit() {}
};

}  // namespace gui
