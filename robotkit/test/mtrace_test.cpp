// Logger: filter, buffer size and screen line, the environment cases each in
// a fresh process (the settings are read once per process).
#include <gtest/gtest.h>

#include <cstdarg>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "robotkit/mtrace.h"
#include "robotkit/test/child.h"

namespace {

using robotkit::detail::levelPasses;

std::string fmt(int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = robotkit::detail::formatMessage(size, format, ap);
  va_end(ap);
  return s;
}

struct Line {
  std::string letter, node, colour, file, msg;
  long pid = 0, tid = 0, line = 0, clk_sec = 0;
  std::string date;
};

// Parses screen lines; fails the test on a line of another form.
std::vector<Line> parseLines(const std::string& out) {
  static const std::regex re(
      "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\.\\d{3} ([DIWEF])/([^(]*)\\((\\d+)/(\\d+)\\): "
      "\x1b\\[1;(\\d\\d)m([^(]*)\\((\\d+)\\) clk\\((\\d+)\\.([1-9]\\d*|0)\\) ");
  static const std::string reset = "\x1b[1;00m";
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << out.substr(pos);
      break;
    }
    std::string l = out.substr(pos, nl - pos);
    pos = nl + 1;
    // The message may be long: match the fixed head only, then cut the
    // message from the reset sequence at the end.
    const size_t clk = l.find(") clk(");
    const size_t head_end = clk == std::string::npos ? std::string::npos : l.find(") ", clk + 6);
    std::smatch m;
    std::string head = head_end == std::string::npos ? l : l.substr(0, head_end + 2);
    if (head_end == std::string::npos || !std::regex_match(head, m, re) || l.size() < head.size() + reset.size() ||
        l.compare(l.size() - reset.size(), reset.size(), reset) != 0) {
      ADD_FAILURE() << "bad screen line: " << l.substr(0, 200);
      continue;
    }
    Line x;
    x.date = m[1];
    x.letter = m[2];
    x.node = m[3];
    x.pid = std::stol(m[4]);
    x.tid = std::stol(m[5]);
    x.colour = m[6];
    x.file = m[7];
    x.line = std::stol(m[8]);
    x.clk_sec = std::stol(m[9]);
    x.msg = l.substr(head.size(), l.size() - head.size() - reset.size());
    lines.push_back(x);
  }
  return lines;
}

struct ProbeRun {
  std::string output;
  int status;
  pid_t pid;
};

ProbeRun runProbe(const std::map<std::string, std::string>& env, const std::vector<std::string>& steps) {
  std::vector<std::string> argv{rktest::binDir() + "/robotkit_probe", "log"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::vector<std::string> unset{"QUOR_LOG_LEVEL", "QUOR_LOG_SIZE", "QUOR_LOG_SCREEN"};
  rktest::Child c(argv, env, unset);
  ProbeRun r;
  r.pid = c.pid();
  r.status = c.finish(r.output, 10000);
  return r;
}

std::string letters(const std::vector<Line>& lines) {
  std::string s;
  for (const auto& l : lines) s += l.letter;
  return s;
}

}  // namespace

TEST(LogFilter, ThresholdTable) {
  struct Row {
    int setting;
    std::vector<int> pass, drop;
  };
  const std::vector<Row> rows = {
      {1, {-5, 0, 1, 2, 3, 4, 8, 16, 99}, {}},
      {2, {2, 3, 4, 8, 16, 17}, {-1, 0, 1}},
      {3, {4, 5, 8, 16}, {0, 1, 2, 3}},
      {4, {8, 16}, {1, 2, 4, 7}},
      {5, {16, 100}, {1, 2, 4, 8, 15}},
      {0, {}, {1, 2, 4, 8, 16}},
      {6, {}, {1, 2, 4, 8, 16}},
      {-1, {}, {1, 2, 4, 8, 16}},
  };
  for (const auto& r : rows) {
    for (int l : r.pass) EXPECT_TRUE(levelPasses(r.setting, l)) << "setting " << r.setting << " level " << l;
    for (int l : r.drop) EXPECT_FALSE(levelPasses(r.setting, l)) << "setting " << r.setting << " level " << l;
  }
}

TEST(LogFormat, LettersColoursAndFileNames) {
  struct Row {
    int level;
    const char* letter;
    const char* colour;
  };
  for (const Row& r : std::vector<Row>{{1, "D", "[1;00m"},
                                       {2, "I", "[1;00m"},
                                       {4, "W", "[1;33m"},
                                       {8, "E", "[1;31m"},
                                       {16, "F", "[1;31m"},
                                       {3, "D", "[1;00m"},
                                       {0, "D", "[1;00m"},
                                       {-8, "D", "[1;00m"}}) {
    EXPECT_STREQ(robotkit::detail::levelLetter(r.level), r.letter) << r.level;
    EXPECT_STREQ(robotkit::detail::levelColour(r.level), r.colour) << r.level;
  }
  EXPECT_STREQ(robotkit::detail::baseName("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(robotkit::detail::baseName("c.cpp"), "c.cpp");
  EXPECT_STREQ(robotkit::detail::baseName("dir/"), "");
  EXPECT_STREQ(robotkit::detail::baseName(nullptr), "");
}

TEST(LogFormat, MessageIsCutToTheBuffer) {
  const std::string x300(300, 'x');
  EXPECT_EQ(fmt(256, "%s", x300.c_str()).size(), 255u);
  EXPECT_EQ(fmt(1024, "%s", x300.c_str()), x300);
  EXPECT_EQ(fmt(1, "%s", "abc"), "");
  EXPECT_EQ(fmt(4, "%d-%s", 12, "ab"), "12-");
  EXPECT_EQ(fmt(0, "%s", "abc"), "");
  // A setting beyond the bound keeps whole messages up to the bound.
  const std::string big(5000, 'y');
  EXPECT_EQ(fmt(2000000000, "%s", big.c_str()), big);
  EXPECT_EQ(fmt(256, nullptr), "");
}

TEST(LogFormat, ScreenLineGolden) {
  robotkit::detail::ScreenFields f;
  f.local.tm_year = 2024 - 1900;
  f.local.tm_mon = 2;
  f.local.tm_mday = 7;
  f.local.tm_hour = 9;
  f.local.tm_min = 5;
  f.local.tm_sec = 3;
  f.wall_nsec = 7999999;
  f.level = 4;
  f.node = "imu_node";
  f.pid = 1234;
  f.tid = 1240;
  f.file = "imu.cpp";
  f.line = 88;
  f.clk_sec = 1700000000;
  f.clk_nsec = 5000;
  f.msg = "temperature 41.5";
  EXPECT_EQ(robotkit::detail::screenLine(f),
            "2024-03-07 09:05:03.007 W/imu_node(1234/1240): \x1b[1;33mimu.cpp(88) clk(1700000000.5000) "
            "temperature 41.5\x1b[1;00m\n");
  f.level = 3;
  f.clk_nsec = 0;
  f.msg = "";
  EXPECT_EQ(robotkit::detail::screenLine(f),
            "2024-03-07 09:05:03.007 D/imu_node(1234/1240): \x1b[1;00mimu.cpp(88) clk(1700000000.0) \x1b[1;00m\n");
}

// Each row runs in a fresh process with its own environment.
TEST(LogEnvironment, FilterAndScreenTable) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> steps;
    std::string letters;  // one per screen line
  };
  const std::map<std::string, std::string> screen{{"QUOR_LOG_SCREEN", "1"}};
  auto with = [&](std::map<std::string, std::string> e) {
    e.insert(screen.begin(), screen.end());
    return e;
  };
  const std::vector<std::string> all{"L:1:d", "L:2:i", "L:4:w", "L:8:e", "L:16:f"};
  const std::vector<Row> rows = {
      {"level unset: INFO and above", with({}), all, "IWEF"},
      {"level 1: everything, also 0 and negative", with({{"QUOR_LOG_LEVEL", "1"}}),
       {"L:0:z", "L:1:d", "L:-3:n", "L:2:i"}, "DDDI"},
      {"level 2: level 3 passes as D", with({{"QUOR_LOG_LEVEL", "2"}}), {"L:3:three", "L:1:d"}, "D"},
      {"level 3: WARN and above", with({{"QUOR_LOG_LEVEL", "3"}}), {"L:2:i", "L:3:three", "L:4:w", "L:16:f"}, "WF"},
      {"level 4", with({{"QUOR_LOG_LEVEL", "4"}}), all, "EF"},
      {"level 5", with({{"QUOR_LOG_LEVEL", "5"}}), all, "F"},
      {"level 0 silences", with({{"QUOR_LOG_LEVEL", "0"}}), all, ""},
      {"level 6 silences", with({{"QUOR_LOG_LEVEL", "6"}}), all, ""},
      {"level -1 silences", with({{"QUOR_LOG_LEVEL", "-1"}}), all, ""},
      {"level not a number silences", with({{"QUOR_LOG_LEVEL", "warn"}}), all, ""},
      {"level with trailing text reads its number", with({{"QUOR_LOG_LEVEL", "4x"}}), all, "EF"},
      {"screen unset prints nothing", {}, all, ""},
      {"screen 0 prints nothing", {{"QUOR_LOG_SCREEN", "0"}}, all, ""},
      {"screen 2 prints nothing", {{"QUOR_LOG_SCREEN", "2"}}, all, ""},
      {"screen is read on every call", {}, {"L:2:a", "screen:1", "L:4:b", "screen:0", "L:8:c", "screen:1", "L:16:d"},
       "WF"},
      {"set_log_level: stored unchecked, negative re-reads the variable", with({{"QUOR_LOG_LEVEL", "4"}}),
       {"L:2:a", "level:1", "L:1:b", "level:-1", "L:2:c", "L:8:d", "level:6", "L:16:e", "level:0", "L:16:f"},
       "DE"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ProbeRun run = runProbe(r.env, r.steps);
    EXPECT_EQ(run.status, 0);
    auto lines = parseLines(run.output);
    EXPECT_EQ(letters(lines), r.letters);
  }
}

namespace {
// The wall clock's second as the logger reads it. std::time reads the
// coarse clock, which can still show the second before a line's own.
std::time_t wallSecond() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}
}  // namespace

TEST(LogEnvironment, ScreenLineFields) {
  const std::time_t before = wallSecond();
  ProbeRun run = runProbe({{"QUOR_LOG_SCREEN", "1"}}, {"L:8:hello 100%", "L:4:", "L:2:a/b(c)"});
  const std::time_t after = wallSecond();
  auto lines = parseLines(run.output);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].letter, "E");
  EXPECT_EQ(lines[0].colour, "31");
  EXPECT_EQ(lines[1].colour, "33");
  EXPECT_EQ(lines[2].colour, "00");
  EXPECT_EQ(lines[0].msg, "hello 100%");
  EXPECT_EQ(lines[1].msg, "");
  EXPECT_EQ(lines[2].msg, "a/b(c)");
  for (const auto& l : lines) {
    EXPECT_EQ(l.pid, run.pid);
    EXPECT_EQ(l.tid, run.pid);  // logged from the main thread
    EXPECT_EQ(l.file, "probe_file.cpp");
    EXPECT_EQ(l.line, 42);
    EXPECT_GE(l.clk_sec, before);
    EXPECT_LE(l.clk_sec, after);
  }
  // The date is the local wall clock.
  char lo[32], hi[32];
  std::tm tlo{}, thi{};
  localtime_r(&before, &tlo);
  localtime_r(&after, &thi);
  std::strftime(lo, sizeof lo, "%Y-%m-%d %H:%M:%S", &tlo);
  std::strftime(hi, sizeof hi, "%Y-%m-%d %H:%M:%S", &thi);
  EXPECT_GE(lines[0].date, std::string(lo));
  EXPECT_LE(lines[0].date, std::string(hi));
}

TEST(LogEnvironment, SizeTable) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> steps;
    std::vector<size_t> lengths;
  };
  const std::vector<Row> rows = {
      {"default 256", {}, {"N:300:2", "N:255:2"}, {255, 255}},
      {"set_log_size(1024) then 0 changes nothing", {},
       {"size:1024", "N:1100:2", "N:1023:2", "size:0", "N:1100:2", "size:-4", "N:300:2"}, {1023, 1023, 1023, 300}},
      {"size 10", {{"QUOR_LOG_SIZE", "10"}}, {"N:300:2", "N:9:2"}, {9, 9}},
      {"size 0 keeps 256", {{"QUOR_LOG_SIZE", "0"}}, {"N:300:2"}, {255}},
      {"negative size keeps 256", {{"QUOR_LOG_SIZE", "-5"}}, {"N:300:2"}, {255}},
      {"size not a number keeps 256", {{"QUOR_LOG_SIZE", "big"}}, {"N:300:2"}, {255}},
      {"huge size is bounded, no crash", {{"QUOR_LOG_SIZE", "99999999999"}}, {"N:70000:2"}, {70000}},
      {"size read once: set_log_size wins", {{"QUOR_LOG_SIZE", "50"}}, {"N:60:2", "size:100", "N:120:2"}, {49, 99}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto env = r.env;
    env["QUOR_LOG_SCREEN"] = "1";
    ProbeRun run = runProbe(env, r.steps);
    EXPECT_EQ(run.status, 0);
    auto lines = parseLines(run.output);
    ASSERT_EQ(lines.size(), r.lengths.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].msg.size(), r.lengths[i]) << "line " << i;
      EXPECT_EQ(lines[i].msg.find_first_not_of('x'), std::string::npos);
    }
  }
}
