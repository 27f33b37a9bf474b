// mpc_controller: node "pointfoot_ctrl", the 1 kHz model-based controller of
// the point-foot robot.
#include "program.h"

int main() { return runController(nullptr); }
