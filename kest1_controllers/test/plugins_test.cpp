// Loads each plug-in library through the registry, as the controller manager
// does, and checks that it registers exactly its one class.
#include <cstdlib>
#include <sstream>

#include "quor/class_loader/class_loader.h"
#include "support.h"

using namespace testing_pf;
using quor::controller_interface::ControllerBase;

namespace {

struct Plugin {
  std::string library;
  std::string cls;
};

std::vector<Plugin> plugins() {
  std::vector<Plugin> out;
  std::stringstream list(std::getenv("KEST1_PLUGINS") ? std::getenv("KEST1_PLUGINS") : "");
  std::string entry;
  while (std::getline(list, entry, ',')) {
    auto eq = entry.find('=');
    out.push_back({std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib/lib" + entry.substr(0, eq) + ".so",
                   entry.substr(eq + 1)});
  }
  return out;
}

}  // namespace

TEST(Plugins, EachLibraryRegistersExactlyItsClass) {
  PolicyTree tree;
  auto all = plugins();
  ASSERT_EQ(all.size(), 22u);
  std::vector<std::unique_ptr<quor::class_loader::ClassLoader>> loaders;
  for (const auto& p : all) {
    loaders.emplace_back(new quor::class_loader::ClassLoader(p.library));
    auto& loader = *loaders.back();
    EXPECT_EQ(loader.getAvailableClasses<ControllerBase>(), std::vector<std::string>{p.cls}) << p.library;
    {
      // The factory builds the class; init loads its policy folders.
      std::unique_ptr<ControllerBase> c = loader.createInstance<ControllerBase>(p.cls);
      ASSERT_TRUE(c);
      FakeHW hw;
      testing::internal::CaptureStderr();
      bool ok = initController(*c, hw, p.cls);
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(ok) << p.cls << "\n" << log;
      EXPECT_EQ(c->state, ControllerBase::INITIALIZED);
    }
  }
  // Modes a model does not have are nowhere.
  auto registered = quor::class_loader::class_loader_private::getAvailableClasses<ControllerBase>();
  EXPECT_EQ(registered.size(), 22u);
  for (const char* absent : {"sorlb::PointfootWalk", "sorlc::PointfootStand", "sorla::PointfootDamping"})
    EXPECT_EQ(std::count(registered.begin(), registered.end(), absent), 0) << absent;
}
