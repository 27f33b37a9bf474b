// abilityhost: loads the abilities that an ability file names into this
// node through the ability manager, then runs until the node is shut down.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "quor/ability_manager/ability_manager.h"
#include "quor/os/program_options.h"
#include "quor/os/quor.h"

namespace po = quor::program_options;

namespace {

std::string ability_file;
std::string prefix;

// True when a map node has the key.
bool hasMember(const QUORYAML::Node& node, const std::string& key) {
  return node.IsMap() && node[key].IsDefined();
}

// Every failure after init waits a second, so that a restarting launcher
// does not spin on it.
int failAfterPause() {
  quor::Duration(1, 0).wallSleep();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  po::options_description desc{
      {'h', "help", nullptr, nullptr, "Show help message."},
      {'f', "file", &ability_file, po::option_value::parse_string,
       "Specify the quor::ability_interface::AbilityBase to load."},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << "abilityhost: " << e.what() << "\n" << desc;
    return 1;
  }
  if (!vm.count("file") || vm.count("help")) {
    std::cout << desc << std::endl;
    return 0;
  }

  quor::init("abilityhost", std::function<void()>(), 0, "127.0.0.1", true);

  if (!ability_file.empty() && ability_file[0] != '/') ability_file = quor::path::etc() + "/" + ability_file;
  std::error_code ec;
  auto st = std::filesystem::status(ability_file, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "main", true, "Ability file not exist: %s", ability_file.c_str());
    return failAfterPause();
  }

  quor::Param param(ability_file);
  if (!param.get("namespace", prefix)) prefix = "/";
  std::string ns;
  if (prefix != "/") ns = (!prefix.empty() && prefix[0] == '/') ? prefix : "/" + prefix;

  auto manager = std::make_unique<quor::ability_manager::AbilityManager>(ns, ability_file);
  try {
    std::ifstream in(ability_file);
    QUORYAML::Node root = QUORYAML::Load(in);
    QUORYAML::Node abilities = hasMember(root, "quorabilities") ? root["quorabilities"] : root;
    for (auto it = abilities.begin(); it != abilities.end(); ++it) {
      std::string name = it->first.as<std::string>();
      if (!manager->loadAbility(name)) {
        quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "main", true, "Load ability \"%s\" failed!", name.c_str());
        manager.reset();
        return failAfterPause();
      }
    }
  } catch (const std::exception& e) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "main", true, "Load abilities failed: %s", e.what());
    manager.reset();
    return failAfterPause();
  }

  quor::spin();
  manager.reset();
  return 0;
}
