#pragma once
// Small command-line parser of the middleware's programs. A program declares
// one table of options; every argument starts with a dash, long names take
// their value from the next argument, one-letter names from the rest of the
// same argument or the next one. A default is whatever the target holds
// before parsing.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace program_options {

// Parses a value text into *target; false when the text is refused.
using value_parser = bool (*)(const std::string& text, void* target);

// One table entry, built as an aggregate in this field order.
struct option_description {
  char short_name;        // '\0' when only a long name exists
  std::string long_name;  // without dashes; empty when only a letter exists
  void* target;           // null for a flag
  value_parser parse;     // null exactly when target is null
  std::string help;

  // How error messages name the option.
  std::string display_name() const {
    if (long_name.empty()) return std::string("-") + short_name;
    return "--" + long_name;
  }
  bool takes_value() const { return parse != nullptr; }
};

class options_description : public std::vector<option_description> {
 public:
  using std::vector<option_description>::vector;
  void check_option_names() const {}
};

// The matched entries, one per occurrence, in command-line order. Refers into
// the options_description, which must outlive it.
class variables_map : public std::vector<std::reference_wrapper<const option_description>> {
 public:
  size_t count(const std::string& name) const {
    for (const option_description& o : *this)
      if (o.long_name == name) return 1;
    return 0;
  }
  size_t count(const char* name) const { return count(std::string(name)); }
  size_t count(char letter) const {
    for (const option_description& o : *this)
      if (o.short_name == letter) return 1;
    return 0;
  }
};

class unknown_option : public std::runtime_error {
 public:
  explicit unknown_option(const std::string& msg) : std::runtime_error(msg) {}
};

class invalid_option_value : public std::runtime_error {
 public:
  invalid_option_value(const option_description& entry, const std::string& value)
      : std::runtime_error("the argument ('" + value + "') for option '" + entry.display_name() +
                           "' is invalid") {}
};

class invalid_command_line_syntax : public std::runtime_error {
 public:
  explicit invalid_command_line_syntax(const std::string& msg) : std::runtime_error(msg) {}
  // The value of the given option is missing at the end of the command line.
  explicit invalid_command_line_syntax(const option_description& entry)
      : std::runtime_error("the required argument for option '" + entry.display_name() +
                           "' is missing") {}
};

namespace option_value {
namespace detail {

// Runs a strto* conversion with the error indicator cleared; true when at
// least one character was converted, nothing is left over and no range
// error was reported. The target is left alone on refusal.
template <typename T, typename Conv>
bool convert(const std::string& text, T& out, Conv conv) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const T v = conv(begin, &end);
  if (end == begin || *end != '\0') return false;
  // An embedded NUL would hide trailing characters from the check above.
  if (static_cast<size_t>(end - begin) != text.size()) return false;
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace detail

inline bool parse_int(const std::string& text, int* target) {
  long v = 0;
  if (!detail::convert(text, v, [](const char* s, char** e) { return std::strtol(s, e, 10); }))
    return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *target = static_cast<int>(v);
  return true;
}

inline bool parse_unsigned_int(const std::string& text, unsigned int* target) {
  unsigned long v = 0;
  if (!detail::convert(text, v, [](const char* s, char** e) { return std::strtoul(s, e, 10); }))
    return false;
  if (v > 4294967295UL) return false;
  *target = static_cast<unsigned int>(v);
  return true;
}

inline bool parse_long(const std::string& text, long* target) {
  return detail::convert(text, *target,
                         [](const char* s, char** e) { return std::strtol(s, e, 10); });
}

inline bool parse_long_long(const std::string& text, long long* target) {
  return detail::convert(text, *target,
                         [](const char* s, char** e) { return std::strtoll(s, e, 10); });
}

inline bool parse_unsigned_long(const std::string& text, unsigned long* target) {
  return detail::convert(text, *target,
                         [](const char* s, char** e) { return std::strtoul(s, e, 10); });
}

inline bool parse_unsigned_long_long(const std::string& text, unsigned long long* target) {
  return detail::convert(text, *target,
                         [](const char* s, char** e) { return std::strtoull(s, e, 10); });
}

inline bool parse_float(const std::string& text, float* target) {
  return detail::convert(text, *target, [](const char* s, char** e) { return std::strtof(s, e); });
}

inline bool parse_double(const std::string& text, double* target) {
  return detail::convert(text, *target, [](const char* s, char** e) { return std::strtod(s, e); });
}

inline bool parse_long_double(const std::string& text, long double* target) {
  return detail::convert(text, *target,
                         [](const char* s, char** e) { return std::strtold(s, e); });
}

inline bool parse_string(const std::string& text, std::string* target) {
  *target = text;
  return true;
}

// Untyped forms, as stored in the table.
inline bool parse_int(const std::string& t, void* p) { return parse_int(t, static_cast<int*>(p)); }
inline bool parse_unsigned_int(const std::string& t, void* p) {
  return parse_unsigned_int(t, static_cast<unsigned int*>(p));
}
inline bool parse_long(const std::string& t, void* p) { return parse_long(t, static_cast<long*>(p)); }
inline bool parse_long_long(const std::string& t, void* p) {
  return parse_long_long(t, static_cast<long long*>(p));
}
inline bool parse_unsigned_long(const std::string& t, void* p) {
  return parse_unsigned_long(t, static_cast<unsigned long*>(p));
}
inline bool parse_unsigned_long_long(const std::string& t, void* p) {
  return parse_unsigned_long_long(t, static_cast<unsigned long long*>(p));
}
inline bool parse_float(const std::string& t, void* p) { return parse_float(t, static_cast<float*>(p)); }
inline bool parse_double(const std::string& t, void* p) {
  return parse_double(t, static_cast<double*>(p));
}
inline bool parse_long_double(const std::string& t, void* p) {
  return parse_long_double(t, static_cast<long double*>(p));
}
inline bool parse_string(const std::string& t, void* p) {
  return parse_string(t, static_cast<std::string*>(p));
}

}  // namespace option_value

namespace detail {

inline const option_description* find_long(const options_description& table,
                                           const std::string& name) {
  if (name.empty()) throw unknown_option("unrecognized empty option");
  for (const option_description& o : table)
    if (o.long_name == name) return &o;
  throw unknown_option("unrecognized option '--" + name + "'");
}

inline const option_description* find_short(const options_description& table, char letter) {
  for (const option_description& o : table)
    if (o.short_name != '\0' && o.short_name == letter) return &o;
  throw unknown_option(std::string("unrecognized option '-") + letter + "'");
}

inline void store(variables_map& vm, const option_description& entry, const std::string& value) {
  if (!entry.parse(value, entry.target)) throw invalid_option_value(entry, value);
  vm.push_back(std::cref(entry));
}

}  // namespace detail

// Parses every argument after the program name against the table and writes
// the targets of value options as it goes.
inline variables_map parse_command_line(int argc, const char* const argv[],
                                        const options_description& table) {
  variables_map vm;
  const option_description* pending = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (pending) {
      // The whole argument is the value, even when it starts with a dash.
      detail::store(vm, *pending, arg);
      pending = nullptr;
      continue;
    }
    if (arg.empty() || arg[0] != '-') throw invalid_command_line_syntax("invalid syntax");
    if (arg.compare(0, 2, "--") == 0) {
      const option_description* o = detail::find_long(table, arg.substr(2));
      if (o->takes_value())
        pending = o;
      else
        vm.push_back(std::cref(*o));
      continue;
    }
    if (arg.size() == 1) throw unknown_option("unrecognized empty option");
    for (size_t k = 1; k < arg.size(); ++k) {
      const option_description* o = detail::find_short(table, arg[k]);
      if (!o->takes_value()) {
        vm.push_back(std::cref(*o));
        continue;
      }
      if (k + 1 == arg.size()) {
        pending = o;
      } else {
        detail::store(vm, *o, arg.substr(k + 1));
      }
      break;
    }
  }
  if (pending) throw invalid_command_line_syntax(*pending);
  return vm;
}

// Pieces of text between separators, trimmed, empty pieces left out; an
// empty separator gives the text itself.
inline std::vector<std::string> options_string_split(const std::string& text,
                                                     const std::string& separator) {
  std::vector<std::string> out;
  if (separator.empty()) {
    out.push_back(text);
    return out;
  }
  static const char* const kBlank = " \t\f\v\n\r";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t hit = text.find(separator, pos);
    std::string piece = text.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
    const size_t first = piece.find_first_not_of(kBlank);
    if (first != std::string::npos) {
      const size_t last = piece.find_last_not_of(kBlank);
      out.push_back(piece.substr(first, last - first + 1));
    }
    if (hit == std::string::npos) break;
    pos = hit + separator.size();
  }
  return out;
}

namespace detail {
inline std::string names_part(const option_description& o) {
  std::string s;
  if (o.short_name != '\0') {
    s = std::string("  -") + o.short_name;
    if (!o.long_name.empty()) s += " [ --" + o.long_name + " ]";
  } else {
    s = "  --" + o.long_name;
  }
  if (o.takes_value()) s += " arg";
  return s;
}
}  // namespace detail

// Help text: one line per entry, help texts aligned two columns after the
// longest names part.
inline std::ostream& operator<<(std::ostream& os, const options_description& table) {
  size_t width = 0;
  for (const option_description& o : table) width = std::max(width, detail::names_part(o).size());
  for (const option_description& o : table) {
    std::string names = detail::names_part(o);
    names.resize(width + 2, ' ');
    os << names << o.help << '\n';
  }
  return os;
}

}  // namespace program_options
}  // namespace quor
