// quorconsole: record format and level filter, rotation, and the program
// writing records that another node publishes on "/quorout".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "quor/testing/launch_harness.h"
#include "quor/os/quor.h"
#include "quor/tools/quorconsole/console.h"
#include "quor/testing/proc.h"

using namespace launch_test;
using quor::quor_msgs::Log;

namespace {

Log record(int level, const std::string& msg, uint32_t sec = 7, uint32_t nsec = 500) {
  Log r;
  r.level = static_cast<int8_t>(level);
  r.name = "walker";
  r.pid = 812;
  r.tid = 815;
  r.file = "walk.cpp";
  r.line = 88;
  r.header.stamp.sec = sec;
  r.header.stamp.nsec = nsec;
  r.msg = msg;
  return r;
}

TEST(ConsoleFormat, FileAndScreenLines) {
  spdlog::level::level_enum lvl;
  EXPECT_EQ(quor::console::formatRecord(record(2, "started"), 0, quor::console::TARGET_FILE, &lvl),
            "I/walker(812/815): walk.cpp(88) clk(7.500) started");
  EXPECT_EQ(lvl, spdlog::level::info);
  EXPECT_EQ(quor::console::formatRecord(record(4, "hot", 7, 5), 0, quor::console::TARGET_SCREEN, &lvl),
            "W/walker(812/815): \033[1;33mwalk.cpp(88) clk(7.5) hot\033[1;00m");
  EXPECT_EQ(lvl, spdlog::level::warn);
}

TEST(ConsoleFormat, LevelFilterTable) {
  // Record level, highest threshold at which it is written, spdlog level.
  struct Case {
    int level;
    int max_threshold;
    spdlog::level::level_enum spd;
    const char* letter;
  } cases[] = {{1, 0, spdlog::level::debug, "D"},
               {2, 1, spdlog::level::info, "I"},
               {4, 2, spdlog::level::warn, "W"},
               {8, 3, spdlog::level::err, "E"},
               {16, 4, spdlog::level::critical, "F"}};
  for (const auto& c : cases) {
    for (int threshold = 0; threshold <= 4; ++threshold) {
      spdlog::level::level_enum lvl = spdlog::level::off;
      std::string text = quor::console::formatRecord(record(c.level, "m"), threshold, 1, &lvl);
      if (threshold <= c.max_threshold) {
        EXPECT_EQ(text.substr(0, 1), c.letter);
        EXPECT_EQ(lvl, c.spd);
      } else {
        EXPECT_TRUE(text.empty()) << c.level << " at " << threshold;
      }
    }
  }
  for (int odd : {0, 3, 5, 32, -128})
    for (int threshold = 0; threshold <= 4; ++threshold)
      EXPECT_TRUE(quor::console::formatRecord(record(odd, "m"), threshold, 1, nullptr).empty()) << odd;
}

TEST(ConsoleFormat, LongPrefixIsCutButMessageKept) {
  Log r = record(2, "the whole message");
  r.name = std::string(300, 'n');
  std::string text = quor::console::formatRecord(r, 0, 1, nullptr);
  EXPECT_EQ(text, "I/" + std::string(253, 'n') + "the whole message");
}

TEST(ConsoleRotation, RotatesAtTenMiBKeepingFiveFiles) {
  std::string dir = makeTempDir() + "/logs";
  auto logger = quor::console::makeLogger(quor::console::TARGET_DIR, dir);
  std::string chunk(512 * 1024, 'x');
  for (int i = 0; i < 140; ++i) logger->info("{0}", chunk);  // 70 MiB
  spdlog::drop(quor::console::kLoggerName);
  struct stat st;
  ASSERT_EQ(stat((dir + "/quor_apps.log").c_str(), &st), 0);
  EXPECT_LE(static_cast<size_t>(st.st_size), quor::console::kRotateBytes);
  for (int i = 1; i <= 5; ++i) {
    std::string p = dir + "/quor_apps." + std::to_string(i) + ".log";
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_LE(static_cast<size_t>(st.st_size), quor::console::kRotateBytes);
    EXPECT_GT(static_cast<size_t>(st.st_size), quor::console::kRotateBytes - chunk.size() - 64);
  }
  EXPECT_NE(stat((dir + "/quor_apps.6.log").c_str(), &st), 0);
}

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
    runtime_ = makeTempDir();
    env_ = {{"QUOR_RUNTIME_DIR", runtime_}};
  }
  std::string runtime_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConsoleProgram, CommandLineErrors) {
  std::string prefix = "QUOR_RUNTIME_DIR=" + runtime_ + " " + binDir() + "/quorconsole ";
  std::string out;
  for (const char* bad : {"5", "-1"}) {
    EXPECT_EQ(runCommand(prefix + "-p " + bad, &out, nullptr), 0);
    EXPECT_EQ(out, std::string("Invalid log level: ") + bad + "\n");
  }
  for (const char* usage : {"-h", "-p", "-f 1", "-d 1", "-x 1 a"}) {
    EXPECT_EQ(runCommand(prefix + usage, &out, nullptr), 0) << usage;
    EXPECT_EQ(out.find("\nUsage: quorconsole [OPTION] [VAR=LOG_LEVEL]...\n\nOPTION:\n -h : display"), 0u)
        << usage << out;
    EXPECT_NE(out.find(" quorconsole -d 2 quor_logs : output log to folder \"quor_logs\" with warn level\n"),
              std::string::npos);
  }
}

TEST_F(ConsoleProgram, WritesPublishedRecordsToFileAndDirectory) {
  std::string work = makeTempDir();
  writeFile(work + "/old.log", "kept line\n");
  Child file({binDir() + "/quorconsole", "-f", "1", "old.log"}, env_, work);
  Child dir({binDir() + "/quorconsole", "-d", "0", "logs"}, env_, work);

  setenv("QUOR_RUNTIME_DIR", runtime_.c_str(), 1);
  ASSERT_TRUE(quor::init("console_test", std::function<void()>(), 0, "127.0.0.1", true));
  Log proto;
  quor::Publisher pub("/quorout", proto);
  ASSERT_TRUE(quor::nh()->advertise(pub, false, 50));
  long long end = monotonicMs() + static_cast<long long>(10000 * quortest::timeScale());
  while (pub.getNumSubscribers() < 2 && monotonicMs() < end) usleep(20000);
  ASSERT_GE(pub.getNumSubscribers(), 2);

  for (int level : {1, 2, 3, 8}) pub.publish(record(level, "msg" + std::to_string(level)));
  std::string line = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
  std::regex expect_file("kept line\n" + line + "I/walker\\(812/815\\): walk.cpp\\(88\\) clk\\(7.500\\) msg2\n" +
                         line + "E/walker\\(812/815\\): walk.cpp\\(88\\) clk\\(7.500\\) msg8\n");
  std::regex expect_dir(line + "D/walker.*msg1\n" + line + "I/walker.*msg2\n" + line + "E/walker.*msg8\n");
  end = monotonicMs() + static_cast<long long>(5000 * quortest::timeScale());
  std::string f, d;
  do {
    usleep(50000);
    f = readFile(work + "/old.log");
    d = readFile(work + "/logs/quor_apps.log");
  } while ((!std::regex_match(f, expect_file) || !std::regex_match(d, expect_dir)) && monotonicMs() < end);
  EXPECT_TRUE(std::regex_match(f, expect_file)) << f;
  EXPECT_TRUE(std::regex_match(d, expect_dir)) << d;

  // A stop request right after the last record: it is still written, the
  // files are closed and the program ends by itself with status 0.
  pub.publish(record(8, "last words"));
  file.signal(SIGTERM);
  dir.signal(SIGTERM);
  EXPECT_EQ(file.waitExit(3), 0);
  EXPECT_EQ(dir.waitExit(3), 0);
  const std::string last = readFile(work + "/logs/quor_apps.log");
  EXPECT_NE(last.find("E/walker(812/815): walk.cpp(88) clk(7.500) last words\n"), std::string::npos) << last;
  EXPECT_NE(readFile(work + "/old.log").find("clk(7.500) last words\n"), std::string::npos);
  quor::shutdown();
}

}  // namespace
