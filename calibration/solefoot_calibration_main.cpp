// Joint calibration of the sole-foot robot.
#include "calibration/program.h"

int main() { return calibration::runProgram(true); }
