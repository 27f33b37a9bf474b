// Joint calibration of the point-foot and wheel-foot robots (sole-foot too).
#include "calibration/program.h"

int main() { return calibration::runProgram(false); }
