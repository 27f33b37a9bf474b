#pragma once
// What every block of the transport shares: byte buffers, topic names and the
// core's own diagnostics.
#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace core {

using Bytes = std::vector<uint8_t>;

// "name" and "/name" are one topic.
std::string normalizeTopic(const std::string& topic);

// Internal diagnostics of the core: standard error only, never the graph
// (the core may hold its locks).
void coreLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace core
}  // namespace quor
