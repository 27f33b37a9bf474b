// Command lines: the input split at NUL bytes into arguments and parsed
// against a table with every kind of option; failures are the parser's
// three exceptions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quor/os/program_options.h"

namespace po = quor::program_options;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"prog"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  int rate = 0, x = 0;
  double d = 0;
  std::string name;
  const po::options_description table = {
      {'h', "help", nullptr, nullptr, "help"},
      {'r', "rate", &rate, po::option_value::parse_int, "rate"},
      {'x', "", &x, po::option_value::parse_int, "letter-only value"},
      {'s', "name", &name, po::option_value::parse_string, "name"},
      {'d', "double", &d, po::option_value::parse_double, "double"},
  };
  try {
    po::parse_command_line(static_cast<int>(argv.size()), argv.data(), table);
  } catch (const po::unknown_option&) {
  } catch (const po::invalid_option_value&) {
  } catch (const po::invalid_command_line_syntax&) {
  }
  return 0;
}
