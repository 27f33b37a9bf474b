#pragma once
// A test run that an outside cause spoiled, run again.
//
// On a starved machine the simulated robot may rightly react to its own
// slowness (the back-end drops a link whose peer stayed silent, and the robot
// damps): the test's failure then says nothing of what it checks. `body`'s
// failures are held back; when `spoiled()` says such a cause was seen during
// the run, `again()` prepares a fresh one and the body runs again, `runs`
// times at most. The last run's failures, and those of any run without the
// cause, are reported as they were raised.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace quortest {

// Returns false when the reported run failed fatally (an ASSERT), so that the
// caller can stop as after a fatal failure of its own.
template <class Body, class Spoiled, class Again>
bool rerunIfSpoiled(const char* what, int runs, Body body, Spoiled spoiled, Again again) {
  for (int run = 1;; ++run) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      body();
    }
    bool failed = false;
    for (int i = 0; i < failures.size(); ++i) failed |= failures.GetTestPartResult(i).failed();
    if (!failed) return true;
    if (run < runs && spoiled()) {
      std::printf("%s: run %d spoiled by the machine (see above), run %d\n", what, run, run + 1);
      std::fflush(stdout);
      again();
      continue;
    }
    bool fatal = false;
    for (int i = 0; i < failures.size(); ++i) {
      const auto& f = failures.GetTestPartResult(i);
      if (!f.failed()) continue;
      fatal |= f.fatally_failed();
      ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number()) << f.message();
    }
    return !fatal;
  }
}

}  // namespace quortest
