#pragma once
// Fixture of the tests that run quor_core_node processes (core_node.cpp) in
// a runtime directory of their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quor/testing/proc.h"

namespace quortest {

class CoreNodes : public ::testing::Test {
 protected:
  // Starts `quor_core_node ARGS...` and waits for its "ready".
  std::unique_ptr<Proc> start(std::vector<std::string> args) {
    args.insert(args.begin(), buildBin("quor_core_node"));
    auto p = std::make_unique<Proc>(args, std::vector<std::string>{"QUOR_RUNTIME_DIR=" + dir_.path()});
    EXPECT_TRUE(p->waitFor("ready", 10)) << p->text();
    return p;
  }
  TempDir dir_;
};

}  // namespace quortest
