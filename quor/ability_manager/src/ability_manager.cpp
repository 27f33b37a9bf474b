#include "quor/ability_manager/ability_manager.h"

#include <cstdlib>
#include <filesystem>

#include "quor/os/core.h"

namespace quor {
namespace ability_manager {

namespace {
const char* kFn = "AbilityManager";

bool plainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}
}  // namespace

AbilityManager::AbilityManager(const std::string& ns, const std::string& ability_file)
    : ns_(ns), file_(ability_file) {
  try {
    YAML::Node root = YAML::LoadFile(ability_file);
    abilities_ = (root.IsMap() && root["quorabilities"]) ? root["quorabilities"] : root;
  } catch (const std::exception& e) {
    file_error_ = e.what();
  }
}

AbilityManager::~AbilityManager() {
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) it->instance->stop();
  while (!loaded_.empty()) loaded_.pop_back();
  loaders_.clear();
}

std::vector<std::string> AbilityManager::pluginPath() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("QUOR_PLUGIN_PATH");
  std::string text = env ? env : "";
  if (text.empty()) return {quor::path::root() + "/lib"};
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t colon = text.find(':', pos);
    std::string dir = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (!dir.empty()) dirs.push_back(dir);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return dirs;
}

std::shared_ptr<quor::class_loader::ClassLoader> AbilityManager::openLibrary(const std::string& library) {
  for (const auto& loader : loaders_)
    if (std::filesystem::path(loader->getLibraryPath()).filename() == library) return loader;
  for (const auto& dir : pluginPath()) {
    std::string path = dir + "/" + library;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto loader = std::make_shared<quor::class_loader::ClassLoader>(path);
    loaders_.push_back(loader);
    return loader;
  }
  return nullptr;
}

bool AbilityManager::loadAbility(const std::string& name) {
  if (!file_error_.empty()) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability file %s: %s", file_.c_str(), file_error_.c_str());
    return false;
  }
  for (const auto& a : loaded_) {
    if (a.name == name) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s already loaded", name.c_str());
      return false;
    }
  }
  YAML::Node entry = abilities_.IsMap() ? abilities_[name] : YAML::Node();
  if (!entry.IsMap() || !entry["type"] || !entry["type"].IsScalar()) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s has no type", name.c_str());
    return false;
  }
  std::string type = entry["type"].as<std::string>();
  Ability ability;
  ability.name = name;
  try {
    if (entry["library"]) {
      std::string library = entry["library"].IsScalar() ? entry["library"].as<std::string>() : "";
      if (!plainFileName(library)) {
        quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s: library must be a file name",
                     name.c_str());
        return false;
      }
      ability.loader = openLibrary(library);
      if (!ability.loader) {
        quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s: %s not found in the plug-in path",
                     name.c_str(), library.c_str());
        return false;
      }
      ability.instance = ability.loader->createInstance<quor::ability_interface::AbilityBase>(type);
    } else {
      ability.instance.reset(
          quor::class_loader::class_loader_private::createInstance<quor::ability_interface::AbilityBase>(type));
    }
  } catch (const std::exception& e) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s: %s", name.c_str(), e.what());
    return false;
  }
  if (!ability.instance || !ability.instance->init(name, ns_, entry)) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, kFn, true, "ability %s (%s) init failed", name.c_str(), type.c_str());
    return false;
  }
  ability.instance->start();
  quor::mtrace(quor::TRACE_INFO, __FILE__, __LINE__, kFn, true, "ability %s (%s) loaded", name.c_str(), type.c_str());
  loaded_.push_back(std::move(ability));
  return true;
}

std::vector<std::string> AbilityManager::loadedAbilities() const {
  std::vector<std::string> names;
  for (const auto& a : loaded_) names.push_back(a.name);
  return names;
}

}  // namespace ability_manager
}  // namespace quor
