#pragma once
// One plug-in library opened through the registry. The library stays open
// while the loader lives; destroy every object it created before that.
#include <memory>
#include <string>
#include <vector>

#include "quor/class_loader/class_loader_core.h"

namespace quor {
namespace class_loader {

class ClassLoader {
 public:
  // Opens the library at once; throws LibraryLoadException.
  explicit ClassLoader(const std::string& library_path);
  virtual ~ClassLoader();
  ClassLoader(const ClassLoader&) = delete;
  ClassLoader& operator=(const ClassLoader&) = delete;

  const std::string& getLibraryPath() const { return library_path_; }
  bool isLibraryLoaded() const;

  template <class Base>
  std::vector<std::string> getAvailableClasses() const {
    return class_loader_private::getAvailableClasses<Base>(this);
  }
  template <class Base>
  bool isClassAvailable(const std::string& class_name) const {
    for (const auto& name : getAvailableClasses<Base>()) {
      if (name == class_name) return true;
    }
    return false;
  }
  // A new object of a class of this library; the caller owns it and must
  // delete it before the loader goes. Throws CreateClassException.
  template <class Base>
  std::unique_ptr<Base> createInstance(const std::string& class_name) const {
    return std::unique_ptr<Base>(class_loader_private::createInstance<Base>(class_name, this));
  }

 private:
  std::string library_path_;
};

}  // namespace class_loader
}  // namespace quor
