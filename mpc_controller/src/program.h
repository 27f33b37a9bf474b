#pragma once
#include "control_loop.h"

// The whole program: start-up, the loop thread, shutdown. Returns the exit
// status (0, or 1 when start-up fails).
int runController(const LoopHooks* hooks);
