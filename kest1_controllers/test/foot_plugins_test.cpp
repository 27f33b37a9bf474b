// Loads each sole-foot and wheel-foot plug-in library through the registry,
// as the controller manager does: each registers exactly its class, and the
// controller it makes initialises against the generated policy folders.
#include "quor/class_loader/class_loader.h"
#include "support.h"

using namespace testing_pf;
using quor::controller_interface::ControllerBase;

TEST(FootPlugins, EachLibraryRegistersExactlyItsClass) {
  PolicyTree tree;
  const std::pair<const char*, const char*> plugins[] = {
      {"kest1a_solefoot_recover", "kest1a::SolefootRecover"},   {"kest1a_solefoot_prepare", "kest1a::SolefootPrepare"},
      {"kest1a_solefoot_damping", "kest1a::SolefootDamping"},   {"kest1a_wheelfoot_recover", "kest1a::WheelfootRecover"},
      {"kest1a_wheelfoot_prepare", "kest1a::WheelfootPrepare"}, {"kest1a_wheelfoot_damping", "kest1a::WheelfootDamping"},
      {"kest1a_wheelfoot_stair", "kest1a::WheelfootStair"}};
  std::vector<std::unique_ptr<quor::class_loader::ClassLoader>> loaders;
  for (const auto& p : plugins) {
    const std::string lib = std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib/lib" + p.first + ".so";
    loaders.emplace_back(new quor::class_loader::ClassLoader(lib));
    auto& loader = *loaders.back();
    EXPECT_EQ(loader.getAvailableClasses<ControllerBase>(), std::vector<std::string>{p.second}) << lib;
    std::unique_ptr<ControllerBase> c = loader.createInstance<ControllerBase>(p.second);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, ControllerBase::CONSTRUCTED);
    FakeHW hw;
    testing::internal::CaptureStderr();
    bool ok = initController(*c, hw, p.second);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << p.second << "\n" << log;
    EXPECT_EQ(c->state, ControllerBase::INITIALIZED);
  }
  EXPECT_EQ(quor::class_loader::class_loader_private::getAvailableClasses<ControllerBase>().size(), 7u);

  // Without its models the recover controller fails init and stays constructed.
  std::filesystem::remove(tree.etc() + "/kest1a_wheelfoot_recover/policy_recover/policy/policy.onnx");
  std::unique_ptr<ControllerBase> c = loaders[3]->createInstance<ControllerBase>("kest1a::WheelfootRecover");
  ASSERT_TRUE(c);
  FakeHW hw;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(initController(*c, hw));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("policyModelPath: "), std::string::npos) << log;
  EXPECT_NE(log.find("Controller initialization failed"), std::string::npos) << log;
  EXPECT_EQ(c->state, ControllerBase::CONSTRUCTED);
}
