#pragma once
// Log lines of the robot manager through the robot common library.
#include "robotkit/mtrace.h"

#define DLOG_AT(level, ...) ::robotkit::mtrace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define DLOG_DEBUG(...) DLOG_AT(::robotkit::LOG_DEBUG, __VA_ARGS__)
#define DLOG_INFO(...) DLOG_AT(::robotkit::LOG_INFO, __VA_ARGS__)
#define DLOG_WARN(...) DLOG_AT(::robotkit::LOG_WARN, __VA_ARGS__)
#define DLOG_ERROR(...) DLOG_AT(::robotkit::LOG_ERROR, __VA_ARGS__)
