#pragma once
// The light command: a printf format with up to five integers, turned into
// an argument vector without a shell. The usual command line
//   quorservice call <service> peripheral/PeripheralSrv '<json request>'
// is carried out in this process with a service client; any other command
// is started directly (no shell, so nothing in it is interpreted).
#include <string>
#include <vector>

namespace zelk {
namespace kest {

// Accepts only %d, %i and %u conversions (flags and width allowed) and %%,
// at most five conversions; anything else could read arguments that are not
// there. false with a reason otherwise.
bool checkLightFormat(const std::string& format, std::string* error);

// The format filled with args (missing ones are 0), at most 1022 characters;
// empty when the format is refused.
std::string formatLight(const std::string& format, const std::vector<int>& args);

// Splits a command line into words: blanks separate, '...' is literal,
// "..." keeps blanks and takes \" and \\, a backslash outside quotes keeps
// the next character. false for an unterminated quote or an empty line.
bool splitCommand(const std::string& line, std::vector<std::string>& words, std::string* error);

// Runs one command line; the exit status (0 success), or -1 when it could
// not be run at all. `why` receives the reason of a failure.
int runLightCommand(const std::string& line, std::string* why);

}  // namespace kest
}  // namespace zelk
