#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quor/class_loader/class_loader.h"
#include "quor/class_loader/register_macro.h"
#include "quor/class_loader/test/test_base.h"

namespace quortest {
// Registered by this program's own static initialisation, without a loader.
class Static : public Base {
 public:
  std::string who() const override { return "static"; }
};
}  // namespace quortest
QUOR_CLASS_LOADER_REGISTER_CLASS(quortest::Static, quortest::Base)

namespace {

using quor::class_loader::ClassLoader;
namespace clp = quor::class_loader::class_loader_private;

const char* kCollision =
    "class_loader.impl: SEVERE WARNING!!! A namespace collision has occured with plugin factory for "
    "class quortest::Dup. New factory will OVERWRITE existing one. This situation occurs when libraries "
    "containing plugins are directly linked against an executable (the one running right now generating "
    "this message). Please separate plugins out into their own library or just don't link against the "
    "library and use either class_loader::ClassLoader/MultiLibraryClassLoader to open.";

std::string lib(const std::string& name) {
  return std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib/lib" + name + ".so";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool libraryMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(ClassLoader, StaticRegistrationUsesTheClassAndBaseTexts) {
  EXPECT_TRUE(clp::hasANonPurePluginLibraryBeenOpened());
  std::lock_guard<std::recursive_mutex> lock(clp::getPluginBaseToFactoryMapMapMutex());
  clp::FactoryMap& map = clp::getFactoryMapForBaseClass<quortest::Base>();
  ASSERT_EQ(map.count("quortest::Static"), 1u);
  const clp::AbstractMetaObjectBase* f = map["quortest::Static"];
  EXPECT_EQ(f->className(), "quortest::Static");
  EXPECT_EQ(f->baseClassName(), "quortest::Base");
  EXPECT_EQ(f->typeidBaseClassName(), typeid(quortest::Base).name());
  EXPECT_EQ(f->getAssociatedLibraryPath(), "");
  std::unique_ptr<quortest::Base> obj(clp::createInstance<quortest::Base>("quortest::Static"));
  EXPECT_EQ(obj->who(), "static");
}

TEST(ClassLoader, LoadsCreatesAndUnloads) {
  const std::string path = lib("quortest_dup_a");
  {
    ClassLoader loader(path);
    EXPECT_TRUE(loader.isLibraryLoaded());
    auto classes = loader.getAvailableClasses<quortest::Base>();
    EXPECT_TRUE(contains(classes, "quortest::Dup"));
    EXPECT_TRUE(contains(classes, "quortest::OnlyA"));
    // Factories of other libraries are not this loader's.
    EXPECT_FALSE(contains(classes, "quortest::Static"));
    auto obj = loader.createInstance<quortest::Base>("quortest::OnlyA");
    EXPECT_EQ(obj->who(), "only A");
    EXPECT_THROW(loader.createInstance<quortest::Base>("quortest::Static"),
                 quor::class_loader::CreateClassException);
    EXPECT_TRUE(libraryMapped(path));
  }
  EXPECT_FALSE(libraryMapped(path));
  EXPECT_FALSE(contains(clp::getAvailableClasses<quortest::Base>(), "quortest::OnlyA"));
}

TEST(ClassLoader, TwoLoadersShareOneLibrary) {
  const std::string path = lib("quortest_dup_a");
  auto first = std::make_unique<ClassLoader>(path);
  {
    ClassLoader second(path);
    EXPECT_TRUE(second.isClassAvailable<quortest::Base>("quortest::OnlyA"));
  }
  // The first loader still holds the library and its factories.
  EXPECT_TRUE(libraryMapped(path));
  EXPECT_EQ(first->createInstance<quortest::Base>("quortest::OnlyA")->who(), "only A");
  first.reset();
  EXPECT_FALSE(libraryMapped(path));
}

TEST(ClassLoader, CollisionWarnsAndTheSecondFactoryWins) {
  ClassLoader a(lib("quortest_dup_a"));
  EXPECT_EQ(a.createInstance<quortest::Base>("quortest::Dup")->who(), "A");

  testing::internal::CaptureStderr();
  ClassLoader b(lib("quortest_dup_b"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kCollision), std::string::npos) << err;

  std::unique_ptr<quortest::Base> obj(clp::createInstance<quortest::Base>("quortest::Dup"));
  EXPECT_EQ(obj->who(), "B");
  EXPECT_EQ(b.createInstance<quortest::Base>("quortest::Dup")->who(), "B");
}

TEST(ClassLoader, NoWarningWithoutCollision) {
  testing::internal::CaptureStderr();
  ClassLoader a(lib("quortest_dup_a"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("namespace collision"), std::string::npos) << err;
}

TEST(ClassLoader, MissingLibraryThrows) {
  EXPECT_THROW(ClassLoader(lib("quortest_does_not_exist")), quor::class_loader::LibraryLoadException);
  EXPECT_THROW(clp::createInstance<quortest::Base>("quortest::Nothing"), quor::class_loader::CreateClassException);
}

}  // namespace
