// Registers "quortest::Dup", like the other test library: a name collision.
#include "quor/class_loader/register_macro.h"
#include "quor/class_loader/test/test_base.h"

namespace quortest {
class Dup : public Base {
 public:
  std::string who() const override { return "B"; }
};
}  // namespace quortest

QUOR_CLASS_LOADER_REGISTER_CLASS(quortest::Dup, quortest::Base)
