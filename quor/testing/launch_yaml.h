#pragma once
// Launch file snippets for the launcher tests.
#include <string>

namespace launch_test {

// One fixture node entry; `extra` holds further node keys, four spaces in.
inline std::string fixtureNode(const std::string& name, const std::string& argv = "",
                               const std::string& extra = "") {
  return "  " + name + ":\n    path: @FIXTURE@\n    argv: \"" + argv +
         "\"\n    environment:\n      FIXTURE_NAME: " + name + "\n" + extra;
}

}  // namespace launch_test
