#include "quor/os/program_options.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <iomanip>
#include <limits>
#include <sstream>

namespace po = quor::program_options;

namespace {

struct Targets {
  int rate = 1000;
  int offset = 0;
  int x = 0;
  std::string name;
  double d = 0;

  std::string str() const {
    std::ostringstream s;
    s << "rate=" << rate << " offset=" << offset << " x=" << x << " name=" << name << " d=" << d;
    return s.str();
  }
};

po::options_description makeTable(Targets& t) {
  return {
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'v', "", nullptr, nullptr, "letter-only flag"},
      {'a', "all", nullptr, nullptr, "another flag"},
      {'r', "rate", &t.rate, po::option_value::parse_int, "rate"},
      {'\0', "offset", &t.offset, po::option_value::parse_int, "offset"},
      {'x', "", &t.x, po::option_value::parse_int, "letter-only value"},
      {'s', "name", &t.name, po::option_value::parse_string, "name"},
      {'d', "double", &t.d, po::option_value::parse_double, "double"},
  };
}

std::string matched(const po::variables_map& vm) {
  std::string out;
  for (const po::option_description& o : vm) {
    if (!out.empty()) out += ",";
    out += o.long_name.empty() ? std::string(1, o.short_name) : o.long_name;
  }
  return out;
}

enum class Err { None, Unknown, Value, Syntax };

struct Case {
  std::vector<std::string> args;
  std::string matched;  // expected entries when no error
  Err err;
  std::string message;
  std::string targets;  // expected targets afterwards; empty: defaults
};

class GrammarTest : public ::testing::TestWithParam<Case> {};

TEST_P(GrammarTest, ParsesOrThrowsWithExactText) {
  const Case& c = GetParam();
  Targets t;
  po::options_description table = makeTable(t);
  std::vector<const char*> argv{"prog"};
  for (const std::string& a : c.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  Err got = Err::None;
  std::string msg;
  po::variables_map vm;
  try {
    vm = po::parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), table);
  } catch (const po::unknown_option& e) {
    got = Err::Unknown;
    msg = e.what();
  } catch (const po::invalid_option_value& e) {
    got = Err::Value;
    msg = e.what();
  } catch (const po::invalid_command_line_syntax& e) {
    got = Err::Syntax;
    msg = e.what();
  }
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.err));
  EXPECT_EQ(msg, c.message);
  if (c.err == Err::None) {
    EXPECT_EQ(matched(vm), c.matched);
  }
  EXPECT_EQ(t.str(), c.targets.empty() ? Targets().str() : c.targets);
}

const std::string kUnknownEmpty = "unrecognized empty option";

INSTANTIATE_TEST_SUITE_P(
    Table, GrammarTest,
    ::testing::Values(
        Case{{}, "", Err::None, "", ""},
        Case{{"-h"}, "help", Err::None, "", ""},
        Case{{"--help"}, "help", Err::None, "", ""},
        Case{{"-r", "500"}, "rate", Err::None, "", "rate=500 offset=0 x=0 name= d=0"},
        Case{{"-r500"}, "rate", Err::None, "", "rate=500 offset=0 x=0 name= d=0"},
        Case{{"--rate", "500"}, "rate", Err::None, "", "rate=500 offset=0 x=0 name= d=0"},
        Case{{"-r", " 42"}, "rate", Err::None, "", "rate=42 offset=0 x=0 name= d=0"},
        // Grouped letters: flags then a value option taking the rest.
        Case{{"-vr500"}, "v,rate", Err::None, "", "rate=500 offset=0 x=0 name= d=0"},
        Case{{"-av"}, "all,v", Err::None, "", ""},
        Case{{"-ar", "7"}, "all,rate", Err::None, "", "rate=7 offset=0 x=0 name= d=0"},
        Case{{"-hr", "-3"}, "help,rate", Err::None, "", "rate=-3 offset=0 x=0 name= d=0"},
        // A pending value may begin with a dash.
        Case{{"--offset", "-5"}, "offset", Err::None, "", "rate=1000 offset=-5 x=0 name= d=0"},
        Case{{"-x", "-5"}, "x", Err::None, "", "rate=1000 offset=0 x=-5 name= d=0"},
        Case{{"-s", "--help"}, "name", Err::None, "", "rate=1000 offset=0 x=0 name=--help d=0"},
        Case{{"--name", ""}, "name", Err::None, "", ""},
        Case{{"-d2.5", "-h"}, "double,help", Err::None, "", "rate=1000 offset=0 x=0 name= d=2.5"},
        // Repeated option: parsed and listed twice, last value stays.
        Case{{"-r", "1", "--rate", "2"}, "rate,rate", Err::None, "",
             "rate=2 offset=0 x=0 name= d=0"},
        // Unknown options.
        Case{{"-"}, "", Err::Unknown, kUnknownEmpty, ""},
        Case{{"--"}, "", Err::Unknown, kUnknownEmpty, ""},
        Case{{"--", "x"}, "", Err::Unknown, kUnknownEmpty, ""},
        Case{{"-q"}, "", Err::Unknown, "unrecognized option '-q'", ""},
        Case{{"-hq"}, "", Err::Unknown, "unrecognized option '-q'", ""},
        Case{{"--nope"}, "", Err::Unknown, "unrecognized option '--nope'", ""},
        Case{{"--rate=5"}, "", Err::Unknown, "unrecognized option '--rate=5'", ""},
        Case{{"--h"}, "", Err::Unknown, "unrecognized option '--h'", ""},
        // Syntax.
        Case{{"help"}, "", Err::Syntax, "invalid syntax", ""},
        Case{{"-h", "extra"}, "", Err::Syntax, "invalid syntax", ""},
        Case{{""}, "", Err::Syntax, "invalid syntax", ""},
        Case{{"-r"}, "", Err::Syntax, "the required argument for option '--rate' is missing", ""},
        Case{{"-hr"}, "", Err::Syntax, "the required argument for option '--rate' is missing", ""},
        Case{{"-x"}, "", Err::Syntax, "the required argument for option '-x' is missing", ""},
        Case{{"--offset"}, "", Err::Syntax, "the required argument for option '--offset' is missing",
             ""},
        // Refused values quote exactly the text given to the parser.
        Case{{"-r", "3000000000"}, "", Err::Value,
             "the argument ('3000000000') for option '--rate' is invalid", ""},
        Case{{"-r", "-3000000000"}, "", Err::Value,
             "the argument ('-3000000000') for option '--rate' is invalid", ""},
        Case{{"-r", "12x"}, "", Err::Value, "the argument ('12x') for option '--rate' is invalid",
             ""},
        Case{{"-r12x"}, "", Err::Value, "the argument ('12x') for option '--rate' is invalid", ""},
        Case{{"-vr12x"}, "", Err::Value, "the argument ('12x') for option '--rate' is invalid", ""},
        Case{{"-x12x"}, "", Err::Value, "the argument ('12x') for option '-x' is invalid", ""},
        Case{{"--rate", ""}, "", Err::Value, "the argument ('') for option '--rate' is invalid", ""},
        Case{{"-d", "1e400"}, "", Err::Value, "the argument ('1e400') for option '--double' is invalid",
             ""},
        // Targets written before the failing argument keep their values.
        Case{{"-r", "9", "-q"}, "", Err::Unknown, "unrecognized option '-q'",
             "rate=9 offset=0 x=0 name= d=0"},
        Case{{"-r", "9", "--offset"}, "", Err::Syntax,
             "the required argument for option '--offset' is missing",
             "rate=9 offset=0 x=0 name= d=0"}));

TEST(ProgramOptions, CountByLongNameAndLetter) {
  Targets t;
  po::options_description table = makeTable(t);
  const char* argv[] = {"prog", "-r", "1", "-r2", "-v", nullptr};
  po::variables_map vm = po::parse_command_line(5, argv, table);
  ASSERT_EQ(vm.size(), 3u);
  EXPECT_EQ(vm.count("rate"), 1u);
  EXPECT_EQ(vm.count(std::string("rate")), 1u);
  EXPECT_EQ(vm.count('r'), 1u);
  EXPECT_EQ(vm.count('v'), 1u);
  EXPECT_EQ(vm.count("help"), 0u);
  EXPECT_EQ(vm.count('h'), 0u);
  // Entries are references into the table.
  EXPECT_EQ(&vm[0].get(), &table[3]);
  EXPECT_EQ(t.rate, 2);
}

TEST(ProgramOptions, ClockHelpTableIsExact) {
  double start = 0;
  int wall = 0;
  int rate = 1000;
  po::options_description desc = {
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'s', "start", &start, po::option_value::parse_double, "Start seconds, default is: 0s"},
      {'w', "wall", &wall, po::option_value::parse_int, "Use walltime, default is: 0"},
      {'r', "rate", &rate, po::option_value::parse_int, "Time update frequency, default is 1000Hz"},
  };
  desc.check_option_names();
  std::ostringstream out;
  out << desc;
  EXPECT_EQ(out.str(),
            "  -h [ --help ]       produce help message\n"
            "  -s [ --start ] arg  Start seconds, default is: 0s\n"
            "  -w [ --wall ] arg   Use walltime, default is: 0\n"
            "  -r [ --rate ] arg   Time update frequency, default is 1000Hz\n");
  // Every help text starts in column 23.
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find_first_not_of(' ', 20), 22u) << line;
  }
}

TEST(ProgramOptions, HelpLayoutOfLetterOnlyAndLongOnlyEntries) {
  int n = 0;
  po::options_description desc = {
      {'v', "", nullptr, nullptr, "verbose"},
      {'\0', "offset", &n, po::option_value::parse_int, "offset"},
      {'s', "start", &n, po::option_value::parse_int, "start"},
  };
  std::ostringstream out;
  out << desc;
  EXPECT_EQ(out.str(),
            "  -v                  verbose\n"
            "  --offset arg        offset\n"
            "  -s [ --start ] arg  start\n");

  std::ostringstream empty;
  empty << po::options_description{};
  EXPECT_EQ(empty.str(), "");
}

// Runs one untyped parser on a fresh target and renders the result.
template <typename T>
std::string run(po::value_parser p, const std::string& text) {
  T v{};
  if (!p(text, &v)) return "refused";
  std::ostringstream s;
  s << std::setprecision(std::numeric_limits<T>::max_digits10) << v;
  return s.str();
}

struct ParserCase {
  const char* parser;
  std::string text;
  std::string expect;
};

std::string runNamed(const std::string& parser, const std::string& text) {
  namespace ov = po::option_value;
  if (parser == "int") return run<int>(ov::parse_int, text);
  if (parser == "uint") return run<unsigned int>(ov::parse_unsigned_int, text);
  if (parser == "long") return run<long>(ov::parse_long, text);
  if (parser == "llong") return run<long long>(ov::parse_long_long, text);
  if (parser == "ulong") return run<unsigned long>(ov::parse_unsigned_long, text);
  if (parser == "ullong") return run<unsigned long long>(ov::parse_unsigned_long_long, text);
  if (parser == "float") return run<float>(ov::parse_float, text);
  if (parser == "double") return run<double>(ov::parse_double, text);
  if (parser == "ldouble") return run<long double>(ov::parse_long_double, text);
  if (parser == "string") {
    std::string s = "old";
    return ov::parse_string(text, static_cast<void*>(&s)) ? "[" + s + "]" : "refused";
  }
  return "no such parser";
}

TEST(ProgramOptions, ValueParsers) {
  const ParserCase cases[] = {
      {"int", "42", "42"},
      {"int", "  +7", "7"},
      {"int", "-2147483648", "-2147483648"},
      {"int", "2147483647", "2147483647"},
      {"int", "2147483648", "refused"},
      {"int", "-2147483649", "refused"},
      {"int", "99999999999999999999", "refused"},
      {"int", "", "refused"},
      {"int", " ", "refused"},
      {"int", "4 ", "refused"},
      {"int", "0x10", "refused"},
      {"int", "1.5", "refused"},
      {"uint", "4294967295", "4294967295"},
      {"uint", "4294967296", "refused"},
      {"uint", "-1", "refused"},
      {"long", "9223372036854775807", "9223372036854775807"},
      {"long", "9223372036854775808", "refused"},
      {"llong", "-9223372036854775808", "-9223372036854775808"},
      {"llong", "-9223372036854775809", "refused"},
      {"ulong", "-1", "18446744073709551615"},
      {"ulong", "18446744073709551616", "refused"},
      {"ullong", "18446744073709551615", "18446744073709551615"},
      {"ullong", "12a", "refused"},
      {"float", "1.5", "1.5"},
      {"float", "1e39", "refused"},
      {"float", "1e-50", "refused"},
      {"float", "abc", "refused"},
      {"double", "2.5e-3", "0.0025000000000000001"},
      {"double", "1e308", "1e+308"},
      {"double", "1e309", "refused"},
      {"double", "1e-400", "refused"},
      {"double", "-0.5", "-0.5"},
      {"double", "1.0s", "refused"},
      {"ldouble", "1e4000", "accepted"},
      {"ldouble", "1e5000", "refused"},
      {"string", "", "[]"},
      {"string", " -x y ", "[ -x y ]"},
  };
  for (const ParserCase& c : cases) {
    const std::string got = runNamed(c.parser, c.text);
    if (c.expect == "accepted")
      EXPECT_NE(got, "refused") << c.parser << " '" << c.text << "'";
    else
      EXPECT_EQ(got, c.expect) << c.parser << " '" << c.text << "'";
  }
}

TEST(ProgramOptions, StringSplit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(po::options_string_split(" a b ", ""), V{" a b "});
  EXPECT_EQ(po::options_string_split("", ""), V{""});
  EXPECT_EQ(po::options_string_split("", ","), V{});
  EXPECT_EQ(po::options_string_split(" a , b\t,,\n c \r", ","), (V{"a", "b", "c"}));
  EXPECT_EQ(po::options_string_split("a,", ","), V{"a"});
  EXPECT_EQ(po::options_string_split(",a", ","), V{"a"});
  EXPECT_EQ(po::options_string_split("a::b::", "::"), (V{"a", "b"}));
  EXPECT_EQ(po::options_string_split(" \f\v ", ","), V{});
}

}  // namespace
