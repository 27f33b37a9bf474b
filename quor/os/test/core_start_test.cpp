// A core that cannot start says which step failed and why, leaves no
// descriptor open and can be started again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quor/os/src/transport/runtime.h"

namespace {

using quor::core::Core;
using quor::core::Errc;

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

TEST(CoreStart, RefusesAnUnusableRuntimeDirectoryWithItsReason) {
  char tmpl[] = "/tmp/core_start_test.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string file = root + "/plain_file";
  std::ofstream(file) << "x";
  const std::string longDir = root + "/" + std::string(120, 'd');
  ASSERT_EQ(::mkdir(longDir.c_str(), 0700), 0);
  const std::string foreign = root + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  const bool root_user = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::string dir;
    Errc code;
    std::string says;
  };
  std::vector<Case> cases = {{file, Errc::kUnusable, "runtime directory " + file + " is not usable"},
                             {longDir, Errc::kUnusable, "too long for a socket"}};
  if (root_user) cases.push_back({foreign, Errc::kPermission, "belongs to another user"});

  const int before = openDescriptors();
  for (const Case& c : cases) {
    ::setenv("QUOR_RUNTIME_DIR", c.dir.c_str(), 1);
    const quor::core::Status s = Core::get().init("core_start_test", nullptr);
    EXPECT_FALSE(s.isOk()) << c.dir;
    EXPECT_EQ(s.code(), c.code) << c.dir;
    EXPECT_NE(s.what().find(c.says), std::string::npos) << s.what();
    EXPECT_FALSE(Core::get().inited());
    EXPECT_EQ(openDescriptors(), before) << c.dir;
  }
  ::unsetenv("QUOR_RUNTIME_DIR");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
