#pragma once
#include <string>

namespace quortest {

// Base class of the registry tests' plug-ins.
class Base {
 public:
  virtual ~Base() = default;
  virtual std::string who() const = 0;
};

}  // namespace quortest
