#pragma once
// The process-wide plug-in registry. Plug-in libraries register their
// classes from static initialisers while a ClassLoader opens them; the
// registry remembers which loader and which library each factory came from so
// that a library is closed only when no loader needs it any more.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "quor/class_loader/meta_object.h"

namespace quor {
namespace class_loader {

class ClassLoader;

// A library that cannot be opened or closed.
class LibraryLoadException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No factory of that class under that base.
class CreateClassException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace class_loader_private {

// Class name -> factory, for one base class.
using FactoryMap = std::map<std::string, AbstractMetaObjectBase*>;

// Guards every factory map and the registry's book-keeping.
std::recursive_mutex& getPluginBaseToFactoryMapMapMutex();
// The factory map of a base class, keyed by its run-time type name.
FactoryMap& getFactoryMapForBaseClass(const std::string& typeid_base_class_name);

template <class Base>
FactoryMap& getFactoryMapForBaseClass() {
  return getFactoryMapForBaseClass(typeid(Base).name());
}

// The loader whose library is being opened right now (null outside a load).
ClassLoader* getCurrentlyActiveClassLoader();
void setCurrentlyActiveClassLoader(ClassLoader* loader);
// The path of the library being opened right now (empty outside a load).
std::string getCurrentlyLoadingLibraryName();
void setCurrentlyLoadingLibraryName(const std::string& path);

// Set once a library registered classes without a loader opening it (for
// example a plug-in linked straight into the program).
bool hasANonPurePluginLibraryBeenOpened();
void hasANonPurePluginLibraryBeenOpened(bool opened);

// Takes ownership of a new factory and files it under its class name,
// replacing (with a warning) a factory of the same name.
void registerFactory(AbstractMetaObjectBase* factory);

template <class Derived, class Base>
void registerPlugin(const std::string& class_name, const std::string& base_class_name) {
  ClassLoader* loader = getCurrentlyActiveClassLoader();
  if (loader == nullptr) hasANonPurePluginLibraryBeenOpened(true);
  auto* factory = new MetaObject<Derived, Base>(class_name, base_class_name, typeid(Base).name());
  factory->addOwningClassLoader(loader);
  factory->setAssociatedLibraryPath(getCurrentlyLoadingLibraryName());
  registerFactory(factory);
}

// Opens `library_path` on behalf of `loader`; registrations made by its
// static initialisers are owned by `loader`. Opening a library again only adds
// the loader as owner of its factories. Throws LibraryLoadException.
void loadLibrary(const std::string& library_path, ClassLoader* loader);
// Drops `loader`'s hold on the library; the factories nobody holds are
// deleted and the library is closed once no loader holds it. Objects made by
// its factories must be gone by then.
void unloadLibrary(const std::string& library_path, ClassLoader* loader);
bool isLibraryLoaded(const std::string& library_path, const ClassLoader* loader);
bool isLibraryLoadedByAnybody(const std::string& library_path);

// Class names available under a base; with a loader, only those it owns.
std::vector<std::string> getAvailableClasses(const std::string& typeid_base_class_name,
                                             const ClassLoader* loader);

template <class Base>
std::vector<std::string> getAvailableClasses(const ClassLoader* loader = nullptr) {
  return getAvailableClasses(typeid(Base).name(), loader);
}

// A new object of `class_name` as Base; the caller owns it. With a loader,
// only a factory that loader owns is used. Throws CreateClassException.
template <class Base>
Base* createInstance(const std::string& class_name, const ClassLoader* loader = nullptr) {
  AbstractMetaObject<Base>* factory = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(getPluginBaseToFactoryMapMapMutex());
    FactoryMap& map = getFactoryMapForBaseClass<Base>();
    auto it = map.find(class_name);
    if (it != map.end() && (loader == nullptr || it->second->isOwnedBy(loader))) {
      factory = dynamic_cast<AbstractMetaObject<Base>*>(it->second);
    }
    // Create under the lock so the library cannot be closed meanwhile.
    if (factory != nullptr) return factory->create();
  }
  throw CreateClassException("No factory for class " + class_name + " of base " +
                             typeid(Base).name());
}

}  // namespace class_loader_private
}  // namespace class_loader
}  // namespace quor
