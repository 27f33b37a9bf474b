#pragma once
// What a program keeps of its own run, so that its next start (the launcher
// restarting it) can say that it started again and why the last run ended.
// One small file per program in the middleware's runtime folder
// ($QUOR_RUNTIME_DIR, else /tmp/quor-<euid>), which does not outlive the
// machine's run: the first start after a boot is no restart.
#include <string>

namespace robotkit {

// Called once at start: reads the last run's record and replaces it with
// this run's. Returns the text to log (at WARN) when a run came before,
// empty otherwise. `program` names the file; it must be a plain name.
std::string startRun(const std::string& program);

// The reason this run ends, kept for the next start. The first reason
// counts: a fault that makes the program leave comes before the stop it
// leads to.
// Safe to call on the way to abort; does nothing before startRun.
void endRun(const std::string& why);

}  // namespace robotkit
