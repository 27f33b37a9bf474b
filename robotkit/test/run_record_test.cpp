// The run record of a program: each run is a child process of the test
// (the record's state is per process), in a private runtime folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "robotkit/run_record.h"
#include "robotkit/test/child.h"

namespace {

// Runs `body` in a child; returns what its startRun said (through a pipe).
std::string run(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string said = body();
    (void)!::write(fds[1], said.data(), said.size());
    ::close(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(RunRecord, FirstStartKilledStoppedAndAFaultFirst) {
  rktest::TempDir tmp;
  setenv("QUOR_RUNTIME_DIR", tmp.path().c_str(), 1);

  // No run before: nothing to say.
  EXPECT_EQ(run([] { return robotkit::startRun("bridge"); }), "");
  // That run ended without a word (as if killed): the next start says so.
  std::string said = run([] {
    const std::string s = robotkit::startRun("bridge");
    robotkit::endRun("link lost");
    robotkit::endRun("stopped on request");  // the first reason counts
    return s;
  });
  EXPECT_NE(said.find("bridge started again: the last run (pid "), std::string::npos) << said;
  EXPECT_NE(said.find("ended without saying why (killed, or it crashed)"), std::string::npos) << said;
  said = run([] { return robotkit::startRun("bridge"); });
  EXPECT_NE(said.find(") ended: link lost"), std::string::npos) << said;

  // Another program has its own record; a reason is kept on one line.
  EXPECT_EQ(run([] {
              const std::string s = robotkit::startRun("master");
              robotkit::endRun("bad\nline");
              return s;
            }),
            "");
  said = run([] { return robotkit::startRun("master"); });
  EXPECT_NE(said.find("ended: bad line"), std::string::npos) << said;

  // A name that is not a plain file name is refused.
  EXPECT_EQ(run([] { return robotkit::startRun("../x"); }), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/../x.run"));
}

TEST(RunRecord, UnreadableOrForeignRecordIsNoCrash) {
  rktest::TempDir tmp;
  setenv("QUOR_RUNTIME_DIR", tmp.path().c_str(), 1);
  std::ofstream(tmp.path() + "/odd.run") << std::string(100000, 'x');
  const std::string said = run([] { return robotkit::startRun("odd"); });
  EXPECT_NE(said.find("odd started again: the last run ended without saying why"), std::string::npos) << said;
  // endRun before startRun does nothing.
  EXPECT_EQ(run([] {
              robotkit::endRun("early");
              return std::string();
            }),
            "");
}

}  // namespace
