#include "quor/tools/quorlaunch/parser.h"

#include <cstdlib>
#include <stdexcept>

#include "quor/os/core.h"
#include "quor/tools/quorlaunch/log.h"

namespace quor {
namespace launch {

namespace {
// A section that must be a map: absent or empty is fine, anything else is a
// malformed file (yaml-cpp would silently iterate a scalar as empty).
bool checkMap(const YAML::Node& node, const std::string& what) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (!node.IsMap()) throw std::runtime_error("'" + what + "' must be a map");
  return true;
}

void checkEnvName(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos)
    throw std::runtime_error("invalid environment variable name '" + name + "'");
}

std::string scalar(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) throw std::runtime_error("'" + what + "' must be a string");
  return node.as<std::string>();
}
}  // namespace

std::string Parser::expandInstall(const std::string& value, const std::string& root) {
  static const std::string kTag = "install://";
  std::string out = value;
  size_t pos = 0;
  // Searching on after the inserted root keeps a root that itself contains
  // the tag from looping for ever.
  while ((pos = out.find(kTag, pos)) != std::string::npos) {
    out.replace(pos, kTag.size() - 1, root);
    pos += root.size() + 1;
  }
  return out;
}

std::vector<std::string> Parser::splitArgs(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

bool Parser::Parse(const std::string& file) {
  try {
    auto nodes = load(file);
    for (auto& n : nodes) {
      std::string name = n->name();
      NodeManager::getInstance().addNode(name, std::move(n));
    }
    return true;
  } catch (const std::exception& e) {
    QLOG(LOG_ERROR, false, "Exception: %s", e.what());
    return false;
  }
}

std::vector<std::unique_ptr<Node>> Parser::load(const std::string& file) {
  YAML::Node root = YAML::LoadFile(file);
  std::vector<std::unique_ptr<Node>> nodes;
  if (!root.IsNull() && !root.IsMap()) throw std::runtime_error("launch file must be a map");
  if (root.IsNull()) return nodes;
  if (root["configure"]) parseConfigs(root["configure"]);
  if (root["quornode"]) parseNodes(root["quornode"], nodes);
  return nodes;
}

void Parser::parseConfigs(const YAML::Node& configure) {
  if (!checkMap(configure, "configure")) return;
  if (configure["environment"]) parseSetenv(configure["environment"]);
}

void Parser::parseSetenv(const YAML::Node& environment) {
  if (!checkMap(environment, "environment")) return;
  const std::string root = quor::path::root();
  for (auto it = environment.begin(); it != environment.end(); ++it) {
    std::string name = scalar(it->first, "environment name");
    std::string value = expandInstall(scalar(it->second, name), root);
    checkEnvName(name);
    Config::getInstance().add(name, value);
    setenv(name.c_str(), value.c_str(), 1);
    QLOG(LOG_DEBUG, false, "setenv %s: %s", name.c_str(), value.c_str());
  }
}

void Parser::parseNodes(const YAML::Node& nodes, std::vector<std::unique_ptr<Node>>& out) {
  if (!checkMap(nodes, "quornode")) return;
  HandlerTable table;
  table["argv"] = [](Node& n, const YAML::Node& v) {
    for (auto& w : splitArgs(scalar(v, "argv"))) n.arguments().push_back(w);
  };
  table["disabled"] = [](Node& n, const YAML::Node& v) { n.setFlag(Node::FLAG_DISABLED, v.as<bool>()); };
  table["oneshot"] = [](Node& n, const YAML::Node& v) { n.setFlag(Node::FLAG_ONESHOT, v.as<bool>()); };
  table["autostart"] = [](Node& n, const YAML::Node& v) {
    n.setFlag(Node::FLAG_AUTOSTART, v.as<bool>());
  };
  table["sleep"] = [](Node& n, const YAML::Node& v) { n.setSleepMs(v.as<uint32_t>()); };
  table["environment"] = [](Node& n, const YAML::Node& v) {
    if (!checkMap(v, "environment")) return;
    const std::string root = quor::path::root();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string name = scalar(it->first, "environment name");
      checkEnvName(name);
      n.environment().emplace_back(name, expandInstall(scalar(it->second, name), root));
    }
  };
  table["required"] = [](Node& n, const YAML::Node& v) {
    if (!v.IsSequence()) throw std::runtime_error("'required' must be a sequence");
    n.required() = v.as<std::vector<std::string>>();
  };
  for (auto it = nodes.begin(); it != nodes.end(); ++it)
    parseNode(scalar(it->first, "node name"), it->second, table, out);
}

void Parser::parseNode(const std::string& name, const YAML::Node& value, const HandlerTable& table,
                       std::vector<std::unique_ptr<Node>>& out) {
  if (!value.IsMap()) throw std::runtime_error("node '" + name + "' must be a map");
  auto node = std::make_unique<Node>(name);
  node->environment().emplace_back("__QUOR_NODE_NAME__", name + "(quorlaunch)");
  if (!value["path"]) {
    QLOG(LOG_WARN, false, "No node's path!");
    return;
  }
  std::string path = scalar(value["path"], "path");
  const char* bin = std::getenv("QUOR_BIN_PATH");
  if (!path.empty() && path[0] != '/' && bin && *bin) path = std::string(bin) + "/" + path;
  node->arguments().push_back(path);
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto h = table.find(it->first.as<std::string>());
    if (h != table.end()) h->second(*node, it->second);
  }
  out.push_back(std::move(node));
}

}  // namespace launch
}  // namespace quor
