#pragma once
// The ability manager library libquorability: loads the
// abilities of an ability file by name and owns them.
//
// Ability file entry (under "quorabilities", or the root when that key is
// missing):
//   <ability name>:
//     type: demo::Heartbeat          # class registered under AbilityBase
//     library: libdemo_abilities.so  # optional plain file name of the plug-in
//     ...                            # the ability's own settings
// The library is looked for in the plug-in folders: QUOR_PLUGIN_PATH
// (':'-separated) when set and not empty, else quor::path::root() + "/lib".
// Without "library" the class must be registered already.
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "quor/ability_manager/ability_base.h"
#include "quor/class_loader/class_loader.h"

namespace quor {
namespace ability_manager {

class AbilityManager {
 public:
  // `ns` is "" or begins with "/". An unreadable file makes every load fail.
  AbilityManager(const std::string& ns, const std::string& ability_file);
  // Stops the abilities in reverse load order, destroys them, then closes
  // their libraries.
  ~AbilityManager();
  AbilityManager(const AbilityManager&) = delete;
  AbilityManager& operator=(const AbilityManager&) = delete;

  // Creates, initialises and starts the ability `name`; false (and logged)
  // when any step fails or the name is already loaded.
  bool loadAbility(const std::string& name);

  std::vector<std::string> loadedAbilities() const;
  static std::vector<std::string> pluginPath();

 private:
  struct Ability {
    std::string name;
    std::shared_ptr<quor::class_loader::ClassLoader> loader;
    std::unique_ptr<quor::ability_interface::AbilityBase> instance;
  };

  std::shared_ptr<quor::class_loader::ClassLoader> openLibrary(const std::string& library);

  std::string ns_;
  std::string file_;
  YAML::Node abilities_;
  std::string file_error_;
  std::vector<std::shared_ptr<quor::class_loader::ClassLoader>> loaders_;
  std::vector<Ability> loaded_;
};

}  // namespace ability_manager
}  // namespace quor
