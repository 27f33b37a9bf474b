#include "SRGB_MPC/SRGB_MPC.h"

#include <cstdlib>
#include <exception>

namespace {
// Runs during the library's static initialisation: a process without a
// usable parameter file cannot go on, so it ends here with one FATAL line
// (status 1); a missing or invalid serial number ends it quietly (status 0)
// after getParamFile_'s ERROR line, as the controller program does.
UserParameterHandler buildGlobalParam_() {
  std::string file = getParamFile_();
  if (file.empty()) std::exit(0);
  try {
    return UserParameterHandler(file);
  } catch (const std::exception& e) {
    QUOR_TRACE(quor::TRACE_FATAL, "%s", e.what());
    std::exit(1);
  }
}
}  // namespace

UserParameterHandler param = buildGlobalParam_();
