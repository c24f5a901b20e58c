// The GUI toolkit: element trees, layout, tasks, subscriptions and the program runtime.
//
//   struct App : gui::Program<Message> {
//       gui::Task<Message> init() override { return gui::Task<Message>::none(); }
//       gui::Task<Message> update(Message m) override { ...; return gui::Task<Message>::none(); }
//       gui::Element view() const override {
//           return gui::column({gui::text("Hello").size(20),
//                               gui::button(gui::text("Send")).on_press(Message{SendMessage{}})});
//       }
//       std::string title() const override { return "Kelu"; }
//   };
//   App app;
//   auto r = gui::run(gui::app_settings(), gui::main_window_settings(), app);
//   if (!r) fmt::print(stderr, "Error: {}\n", gui::to_string(r.error()));
//
// Views are plain values: build one, lay it out with gui::layout and find widgets with
// gui::find_text / gui::find_id to read their boxes and the messages they produce, without a
// window. gui::Harness drives the pointer handling windowless; gui::render_to_png draws a
// tree to a file (needs a display, such as Xvfb).
#pragma once

#include "platform/gui/element.h"
#include "platform/gui/events.h"
#include "platform/gui/file_dialog.h"
#include "platform/gui/fonts.h"
#include "platform/gui/harness.h"
#include "platform/gui/image.h"
#include "platform/gui/layout.h"
#include "platform/gui/program.h"
#include "platform/gui/query.h"
#include "platform/gui/run.h"
#include "platform/gui/settings.h"
#include "platform/gui/style.h"
#include "platform/gui/subscription.h"
#include "platform/gui/task.h"
