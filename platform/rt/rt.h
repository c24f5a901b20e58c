// The asynchronous runtime: tasks on a multi-threaded executor, timers, cancellation, channels
// and asynchronous locks, built on standalone Asio with C++20 coroutines.
#pragma once

#include "platform/rt/blocking.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancel.h"
#include "platform/rt/join_set.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/runtime.h"
#include "platform/rt/select.h"
#include "platform/rt/sync.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/rt/watch.h"
