#pragma once

namespace calibration {

// main of both calibration programs; `solefoot` picks the sole-foot program.
int runProgram(bool solefoot);

}  // namespace calibration
