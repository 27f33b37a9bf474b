#pragma once
// Single-rigid-body MPC of the whole-body control library: its parameter
// record. The library's global `param` is built from the robot's parameter
// file while the library is loaded, before the loading program's main runs.
#include <string>

#include "UserParameterHandler/UserParameterHandler.h"
#include "quor/os/core.h"
#include "robotkit/imptdata.h"

// "<etc>/controller/param/<type>_Param.yaml", <type> being the serial number
// up to its last '_' (the whole number without one). An empty type or a
// serial number that is not 1 to 64 of [A-Za-z0-9_-] is logged at ERROR and
// gives "" (such a number never becomes part of a path).
inline std::string getParamFile_() {
  const std::string sn = robotkit::ImptData::getSN();
  const std::size_t cut = sn.rfind('_');
  const std::string type = cut == std::string::npos ? sn : sn.substr(0, cut);
  if (type.empty()) {
    QUOR_TRACE(quor::TRACE_ERROR, "Robot serial number is empty!");
    return std::string();
  }
  if (!robotkit::ImptData::isValidSN(sn)) {
    QUOR_TRACE(quor::TRACE_ERROR, "Robot serial number is invalid: 1 to 64 letters, digits, '_' or '-' expected");
    return std::string();
  }
  return quor::path::etc() + "/controller/param/" + type + "_Param.yaml";
}

// The library's parameter record.
extern UserParameterHandler param;
