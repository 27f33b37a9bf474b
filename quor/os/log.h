#pragma once
// The tree's log call: a named level, never a number, then a printf format
// and its arguments; the macro adds the call site (file, line, function).
// Two loggers take it, with the same level values (those of quor_msgs/Log):
// - the middleware's, quor::mtrace (core.h): standard error from INFO up and,
//   while the node runs, a quor_msgs/Log on "/quorout"; levels quor::TRACE_*;
//   QUOR_TRACE(level, ...) under the calling function (core.h),
//   QUOR_TRACE_FN(level, function, ...) under a named one;
// - the robot programs', robotkit/mtrace.h: filtered by QUOR_LOG_LEVEL, a
//   screen line on request; levels robotkit::LOG_*; ROBOTKIT_LOG and
//   ROBOTKIT_LOG_FN of the same shape.
#include "quor/os/core.h"

#define QUOR_TRACE_FN(level, function, ...) ::quor::mtrace((level), __FILE__, __LINE__, (function), true, __VA_ARGS__)
