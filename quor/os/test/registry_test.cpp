// Registration records as discovery reads them: any process of the user may
// write one, so numbers that do not fit are refused, never wrapped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "quor/os/src/transport/registry.h"

namespace {

bool parse(const std::string& text, quor::core::NodeRecord& r) {
  const std::string path = "/tmp/registry_test." + std::to_string(getpid()) + ".node";
  std::ofstream(path) << text;
  const bool ok = quor::core::parseRecord(path, r);
  std::remove(path.c_str());
  return ok;
}

}  // namespace

TEST(Registry, RecordsWithNumbersOutOfRangeAreRefused) {
  const struct {
    const char* pid;
    const char* start;
    bool ok;
  } cases[] = {
      {"1234", "5678", true},
      {"2147483647", "18446744073709551615", true},
      {"4294967297", "1", false},             // would wrap to pid 1
      {"9223372036854775807", "1", false},    // would wrap to -1: every process
      {"99999999999999999999999", "1", false},
      {"-1", "1", false},
      {"0", "1", false},
      {"12abc", "1", false},
      {"1234", "-5", false},                    // would wrap to a huge start time
      {"1234", "18446744073709551616", false},  // one beyond 64 bits
      {"1234", "12x", false},
  };
  for (const auto& c : cases) {
    quor::core::NodeRecord r;
    const bool ok = parse(std::string("pid ") + c.pid + "\nstart " + c.start + "\nname n\nsocket n.sock\n", r);
    EXPECT_EQ(ok, c.ok) << c.pid << " " << c.start;
    if (ok) {
      EXPECT_EQ(std::to_string(r.pid), c.pid);
      EXPECT_EQ(std::to_string(r.start), c.start);
    }
  }
  // What the writer writes reads back as it was.
  quor::core::NodeRecord r;
  ASSERT_TRUE(parse(quor::core::recordText(77, 99, "a name", "s.sock", {}), r));
  EXPECT_EQ(r.pid, 77);
  EXPECT_EQ(r.start, 99u);
  EXPECT_EQ(r.name, "a name");
}
