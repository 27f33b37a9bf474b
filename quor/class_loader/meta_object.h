#pragma once
// Factory records of the plug-in registry: one per registered class, filed
// under the run-time type name of its base class.
#include <algorithm>
#include <string>
#include <vector>

namespace quor {
namespace class_loader {

class ClassLoader;

namespace class_loader_private {

class AbstractMetaObjectBase {
 public:
  AbstractMetaObjectBase(const std::string& class_name, const std::string& base_class_name,
                         const std::string& typeid_base_class_name = "")
      : class_name_(class_name),
        base_class_name_(base_class_name),
        typeid_base_class_name_(typeid_base_class_name) {}
  virtual ~AbstractMetaObjectBase() = default;

  const std::string& className() const { return class_name_; }
  const std::string& baseClassName() const { return base_class_name_; }
  const std::string& typeidBaseClassName() const { return typeid_base_class_name_; }
  void setTypeidBaseClassName(const std::string& name) { typeid_base_class_name_ = name; }

  const std::string& getAssociatedLibraryPath() const { return library_path_; }
  void setAssociatedLibraryPath(const std::string& path) { library_path_ = path; }

  // A factory lives as long as at least one class loader that opened its
  // library still holds it.
  void addOwningClassLoader(ClassLoader* loader) {
    if (!isOwnedBy(loader)) owners_.push_back(loader);
  }
  void removeOwningClassLoader(const ClassLoader* loader) {
    owners_.erase(std::remove(owners_.begin(), owners_.end(), loader), owners_.end());
  }
  bool isOwnedBy(const ClassLoader* loader) const {
    return std::find(owners_.begin(), owners_.end(), loader) != owners_.end();
  }
  bool isOwnedByAnybody() const { return !owners_.empty(); }
  const std::vector<ClassLoader*>& getAssociatedClassLoaders() const { return owners_; }

  virtual void dummyMethod() {}

 private:
  std::string class_name_;
  std::string base_class_name_;
  std::string typeid_base_class_name_;
  std::string library_path_;
  std::vector<ClassLoader*> owners_;
};

template <class Base>
class AbstractMetaObject : public AbstractMetaObjectBase {
 public:
  using AbstractMetaObjectBase::AbstractMetaObjectBase;
  // The caller owns the returned object.
  virtual Base* create() const = 0;
};

template <class Derived, class Base>
class MetaObject : public AbstractMetaObject<Base> {
 public:
  MetaObject(const std::string& class_name, const std::string& base_class_name,
             const std::string& typeid_base_class_name = "")
      : AbstractMetaObject<Base>(class_name, base_class_name, typeid_base_class_name) {}
  Base* create() const override { return new Derived; }
};

}  // namespace class_loader_private
}  // namespace class_loader
}  // namespace quor
