// Registers "quortest::Dup" and "quortest::OnlyA"; libquortest_dup_b registers the same "quortest::Dup".
#include "quor/class_loader/register_macro.h"
#include "quor/class_loader/test/test_base.h"

namespace quortest {
class Dup : public Base {
 public:
  std::string who() const override { return "A"; }
};
}  // namespace quortest

QUOR_CLASS_LOADER_REGISTER_CLASS(quortest::Dup, quortest::Base)

namespace quortest {
class OnlyA : public Base {
 public:
  std::string who() const override { return "only A"; }
};
}  // namespace quortest

QUOR_CLASS_LOADER_REGISTER_CLASS(quortest::OnlyA, quortest::Base)
