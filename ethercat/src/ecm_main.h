#pragma once
#include <string>
int ecmMain(int argc, char** argv);
// Handlers of "/srv/ethercat/debug" and "/srv/ethercat/clear_encoder".
void ecmDebugCommand(const std::string& cmd);
bool ecmClearEncoder(const std::string& cmd);
