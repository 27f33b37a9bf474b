#pragma once
// Reads the launch file: the global environment and the node records.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "quor/tools/quorlaunch/node.h"

namespace quor {
namespace launch {

class Parser {
 public:
  using Handler = std::function<void(Node&, const YAML::Node&)>;
  using HandlerTable = std::map<std::string, Handler>;

  // Reads the whole file and only then hands the nodes to NodeManager: a file
  // with any malformed part is refused as a whole ("Exception: %s"), false.
  static bool Parse(const std::string& file);

  // The same reading without touching NodeManager: the nodes in file order.
  // Throws on a malformed file.
  static std::vector<std::unique_ptr<Node>> load(const std::string& file);

  // Replaces every "install://" prefix by the install root, keeping the
  // second slash.
  static std::string expandInstall(const std::string& value, const std::string& root);

  // Splits at space characters only; runs of spaces give no empty words.
  static std::vector<std::string> splitArgs(const std::string& text);

 private:
  static void parseConfigs(const YAML::Node& configure);
  static void parseSetenv(const YAML::Node& environment);
  static void parseNodes(const YAML::Node& nodes, std::vector<std::unique_ptr<Node>>& out);
  static void parseNode(const std::string& name, const YAML::Node& value, const HandlerTable& table,
                        std::vector<std::unique_ptr<Node>>& out);
};

}  // namespace launch
}  // namespace quor
