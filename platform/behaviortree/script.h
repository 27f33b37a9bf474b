#pragma once
// The small script language of the Script and ScriptCondition nodes:
// statements separated by ';', each an assignment "key := expression" or an
// expression. Operands: blackboard keys, 'text' or "text", numbers, true and
// false. Operators by rising precedence: || ; && ; == != < <= > >= ; ..
// (joins texts) ; + - ; unary ! and -. Parsed once, evaluated per tick.
// A script nested deeper than 256 levels (parentheses, unary operators, or
// operators in one chain) is a syntax error.
#include <memory>
#include <string>
#include <vector>

#include "platform/behaviortree/blackboard.h"

namespace BT {

struct ScriptValue {
  bool is_string = false;
  double number = 0.0;
  std::string text;
  bool truthy() const { return is_string ? !text.empty() : number != 0.0; }
};

class Script {
 public:
  // Throws RuntimeError with the position of a syntax error.
  explicit Script(const std::string& code);
  ~Script();
  Script(Script&&) noexcept;
  Script& operator=(Script&&) noexcept;

  // Runs every statement; the value of the last one. Throws RuntimeError for
  // a missing key, a value of another type or an operation on wrong operands.
  ScriptValue run(Blackboard& blackboard) const;
  const std::string& code() const { return code_; }

  struct Node;

 private:
  std::string code_;
  std::vector<std::unique_ptr<Node>> statements_;
};

}  // namespace BT
