// quorlogrotate as run.sh uses it: the launcher's output through a pipe into
// a file rotated like the log console's (10 MiB, five older files kept).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quor/testing/launch_harness.h"

using namespace launch_test;

namespace {

long long sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(LogRotate, RotatesAtTenMebibytesKeepsFiveAndLosesNoLine) {
  const std::string dir = makeTempDir();
  const std::string log = dir + "/quorlaunch.log";
  // 70 MiB of numbered 100-byte lines: six rotations, the oldest dropped.
  const std::string writer =
      "/usr/bin/python3 -c 'import sys\n"
      "for i in range(734003): sys.stdout.write(\"%09d \" % i + \"x\" * 89 + \"\\n\")'";
  std::string out, err;
  ASSERT_EQ(runCommand(writer + " | " + binDir() + "/quorlogrotate " + log, &out, &err, 120), 0) << err;
  for (int i = 1; i <= 5; ++i) {
    const std::string old = dir + "/quorlaunch." + std::to_string(i) + ".log";
    EXPECT_GT(sizeOf(old), 10 * 1024 * 1024 - 200) << old;
    EXPECT_LE(sizeOf(old), 10 * 1024 * 1024) << old;
  }
  EXPECT_EQ(sizeOf(dir + "/quorlaunch.6.log"), -1);
  // The newest file ends with the last line, whole.
  const std::string last = readFile(log);
  ASSERT_GE(last.size(), 100u);
  EXPECT_EQ(last.substr(last.size() - 100, 10), "000734002 ");
  EXPECT_EQ(last.back(), '\n');
  // Lines run on across a rotation: the newest old file ends where the
  // current one begins.
  const std::string prev = readFile(dir + "/quorlaunch.1.log");
  const long long prev_last = std::stoll(prev.substr(prev.size() - 100, 9));
  EXPECT_EQ(std::stoll(last.substr(0, 9)), prev_last + 1);
}

TEST(LogRotate, KeepsWritingThroughCtrlCAndEndsWithItsInput) {
  const std::string dir = makeTempDir();
  const std::string log = dir + "/out.log";
  // A Ctrl-C or hang-up of the terminal mid-stream: the writer's later lines
  // still land, and the end of its input ends the program.
  const std::string script = "cd " + dir + " && mkfifo pipe && (" + binDir() +
                             "/quorlogrotate out.log <pipe & p=$!; exec 3>pipe; echo first >&3; "
                             "until grep -q first out.log; do sleep 0.01; done; kill -INT $p; kill -HUP $p; "
                             "echo last >&3; exec 3>&-; wait $p; echo rc=$?)";
  std::string out, err;
  EXPECT_EQ(runCommand("/bin/bash -c '" + script + "'", &out, &err, 30), 0) << err;
  EXPECT_EQ(out, "rc=0\n") << err;
  EXPECT_EQ(readFile(log), "first\nlast\n");
}

TEST(LogRotate, BadCommandLineGetsUsage) {
  std::string out, err;
  EXPECT_EQ(runCommand(binDir() + "/quorlogrotate", &out, &err), 2);
  EXPECT_NE(err.find("usage: quorlogrotate FILE"), std::string::npos) << err;
  // A folder that cannot be made (a file is in the way).
  const std::string dir = makeTempDir();
  writeFile(dir + "/file", "");
  EXPECT_EQ(runCommand(binDir() + "/quorlogrotate " + dir + "/file/x.log </dev/null", &out, &err), 1);
  EXPECT_NE(err.find("cannot open " + dir + "/file/x.log"), std::string::npos) << err;
}

}  // namespace
