#pragma once
// Static helpers of the robot manager: shell commands, whole-file reads and
// writes, text splitting, network interfaces and result texts.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace dorvex {

enum ErrCode { ERR_SUCCESS = 0, ERR_OPEN_DIR = 1, ERR_OPEN_FILE = 2 };

struct NetworkInterface {
  std::string name;
  std::string address;
};

// A command text fixed at compile time. Only string literals (character
// arrays) convert, so request data can never reach a shell through here.
class CmdLiteral {
 public:
  template <size_t N>
  constexpr CmdLiteral(const char (&text)[N]) : text_(text) {}  // NOLINT: implicit on purpose
  CmdLiteral(const std::string&) = delete;
  CmdLiteral(const char*&) = delete;
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Utils {
 public:
  // Runs the command through the shell and appends its standard output.
  // 0, or -1 when it cannot be started.
  static int ExecuteCmd(CmdLiteral command, std::string& output);
  // `system` of a literal command; the shell's exit status as `system` gives it.
  static int System(CmdLiteral command);

  // Whole regular file (the last component is not followed when a link);
  // 0, or ERR_OPEN_FILE with `output` unchanged.
  static int GetConfig(const std::string& path, std::string& output);
  // Replaces the file through a temporary file beside it (fsync, rename,
  // mode kept). 0, or ERR_OPEN_FILE when any step fails.
  static int SetConfig(const std::string& path, const std::string& content);

  static std::vector<std::string> SplitStringToLines(const std::string& text);
  static std::map<std::string, std::string> SplitStringToMap(const std::string& text, const std::string& separator);

  static std::vector<NetworkInterface> GetLocalNetworkInterfaces();
  static const std::vector<std::string>& GetNetworkInterfaces();

  static const char* GetErrMsg(int code);
};

}  // namespace dorvex
