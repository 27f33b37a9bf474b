#include "quor/class_loader/class_loader_core.h"

#include <dlfcn.h>

#include <algorithm>
#include <set>

#include "quor/class_loader/class_loader.h"
#include "quor/class_loader/src/log.h"

namespace quor {
namespace class_loader {
namespace class_loader_private {

namespace {

struct Registry {
  std::recursive_mutex mutex;
  // typeid name of the base -> class name -> current factory.
  std::map<std::string, FactoryMap> factory_maps;
  // Every factory still alive, current or replaced, so that unloading a
  // library can find and delete the ones it brought.
  std::vector<AbstractMetaObjectBase*> factories;
  struct Library {
    void* handle = nullptr;
    std::set<const ClassLoader*> loaders;
  };
  std::map<std::string, Library> libraries;
  ClassLoader* active_loader = nullptr;
  std::string loading_library;
  bool non_pure_opened = false;
};

// Never destroyed: plug-ins may unregister from static destructors that run
// after ours.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void eraseFactory(Registry& r, AbstractMetaObjectBase* factory) {
  for (auto& base : r.factory_maps) {
    for (auto it = base.second.begin(); it != base.second.end();) {
      if (it->second == factory) {
        it = base.second.erase(it);
      } else {
        ++it;
      }
    }
  }
  r.factories.erase(std::remove(r.factories.begin(), r.factories.end(), factory),
                    r.factories.end());
  delete factory;
}

}  // namespace

std::recursive_mutex& getPluginBaseToFactoryMapMapMutex() { return registry().mutex; }

FactoryMap& getFactoryMapForBaseClass(const std::string& typeid_base_class_name) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  return registry().factory_maps[typeid_base_class_name];
}

ClassLoader* getCurrentlyActiveClassLoader() {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  return registry().active_loader;
}

void setCurrentlyActiveClassLoader(ClassLoader* loader) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  registry().active_loader = loader;
}

std::string getCurrentlyLoadingLibraryName() {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  return registry().loading_library;
}

void setCurrentlyLoadingLibraryName(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  registry().loading_library = path;
}

bool hasANonPurePluginLibraryBeenOpened() {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  return registry().non_pure_opened;
}

void hasANonPurePluginLibraryBeenOpened(bool opened) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  registry().non_pure_opened = opened;
}

void registerFactory(AbstractMetaObjectBase* factory) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  FactoryMap& map = r.factory_maps[factory->typeidBaseClassName()];
  if (map.find(factory->className()) != map.end()) {
    logWarn(
        "class_loader.impl: SEVERE WARNING!!! A namespace collision has occured with plugin "
        "factory for class %s. New factory will OVERWRITE existing one. This situation occurs "
        "when libraries containing plugins are directly linked against an executable (the one "
        "running right now generating this message). Please separate plugins out into their "
        "own library or just don't link against the library and use either "
        "class_loader::ClassLoader/MultiLibraryClassLoader to open.",
        factory->className().c_str());
  }
  map[factory->className()] = factory;
  r.factories.push_back(factory);
}

void loadLibrary(const std::string& library_path, ClassLoader* loader) {
  Registry& r = registry();
  // The whole load runs under the registry mutex: static initialisers of the
  // library register on this thread (the mutex is recursive) and no other
  // load can change the active loader meanwhile.
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto it = r.libraries.find(library_path);
  if (it != r.libraries.end()) {
    it->second.loaders.insert(loader);
    for (AbstractMetaObjectBase* f : r.factories) {
      if (f->getAssociatedLibraryPath() == library_path) f->addOwningClassLoader(loader);
    }
    return;
  }
  r.active_loader = loader;
  r.loading_library = library_path;
  dlerror();
  void* handle = dlopen(library_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  r.active_loader = nullptr;
  r.loading_library.clear();
  if (handle == nullptr) {
    const char* err = dlerror();
    throw LibraryLoadException("Could not load library " + library_path + ": " +
                               (err ? err : "unknown error"));
  }
  Registry::Library lib;
  lib.handle = handle;
  lib.loaders.insert(loader);
  r.libraries.emplace(library_path, std::move(lib));
}

void unloadLibrary(const std::string& library_path, ClassLoader* loader) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto it = r.libraries.find(library_path);
  if (it == r.libraries.end() || it->second.loaders.erase(loader) == 0) return;

  std::vector<AbstractMetaObjectBase*> orphans;
  for (AbstractMetaObjectBase* f : r.factories) {
    if (f->getAssociatedLibraryPath() != library_path) continue;
    f->removeOwningClassLoader(loader);
    if (!f->isOwnedByAnybody()) orphans.push_back(f);
  }
  for (AbstractMetaObjectBase* f : orphans) eraseFactory(r, f);

  if (it->second.loaders.empty()) {
    void* handle = it->second.handle;
    r.libraries.erase(it);
    if (dlclose(handle) != 0) {
      const char* err = dlerror();
      throw LibraryLoadException("Could not unload library " + library_path + ": " +
                                 (err ? err : "unknown error"));
    }
  }
}

bool isLibraryLoaded(const std::string& library_path, const ClassLoader* loader) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto it = r.libraries.find(library_path);
  return it != r.libraries.end() && it->second.loaders.count(loader) > 0;
}

bool isLibraryLoadedByAnybody(const std::string& library_path) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  return r.libraries.count(library_path) > 0;
}

std::vector<std::string> getAvailableClasses(const std::string& typeid_base_class_name,
                                             const ClassLoader* loader) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::vector<std::string> names;
  auto base = r.factory_maps.find(typeid_base_class_name);
  if (base == r.factory_maps.end()) return names;
  for (const auto& kv : base->second) {
    if (loader == nullptr || kv.second->isOwnedBy(loader)) names.push_back(kv.first);
  }
  return names;
}

}  // namespace class_loader_private

ClassLoader::ClassLoader(const std::string& library_path) : library_path_(library_path) {
  class_loader_private::loadLibrary(library_path_, this);
}

ClassLoader::~ClassLoader() {
  try {
    class_loader_private::unloadLibrary(library_path_, this);
  } catch (const std::exception& e) {
    class_loader_private::logWarn("%s", e.what());
  }
}

bool ClassLoader::isLibraryLoaded() const {
  return class_loader_private::isLibraryLoaded(library_path_, this);
}

}  // namespace class_loader
}  // namespace quor
