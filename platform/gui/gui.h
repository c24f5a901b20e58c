// The GUI toolkit: element trees, layout, tasks, subscriptions and the program runtime.
#pragma once

#include "platform/gui/element.h"
#include "platform/gui/events.h"
#include "platform/gui/fonts.h"
#include "platform/gui/image.h"
#include "platform/gui/layout.h"
#include "platform/gui/program.h"
#include "platform/gui/query.h"
#include "platform/gui/run.h"
#include "platform/gui/settings.h"
#include "platform/gui/style.h"
#include "platform/gui/subscription.h"
#include "platform/gui/task.h"
