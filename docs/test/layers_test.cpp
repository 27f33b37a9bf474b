// The layer table of docs/architecture.md ("Layers: who may include whom")
// holds for the tree: every include of every source resolves to a file of the
// same or a lower layer (a component's private part may include its own
// public headers), and the middleware core's private headers are included
// from nowhere outside the middleware. The table is read from the document,
// so the map and the code cannot part for long.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Pattern {
  std::string text;  // "quor/tools/*", "ecat_relay", "quor/os/*.h"
  int layer;
  size_t segments;
  bool glob;
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream s(path);
  for (std::string part; std::getline(s, part, '/');)
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// A folder token of the table: "platform/<name>" names the folder platform,
// "quor/msgs/<pkg>/{msg,srv}" the folder quor/msgs.
std::string folderOf(const std::string& token) {
  std::vector<std::string> kept;
  for (const std::string& part : split(token)) {
    if (part.find_first_of("<{") != std::string::npos) break;
    kept.push_back(part);
  }
  return join(kept, kept.size());
}

// The rows "| <n> <name> | <folders> | <notes> |" of the layer table.
std::vector<Pattern> readTable(const fs::path& doc) {
  std::ifstream in(doc);
  std::vector<Pattern> out;
  bool inSection = false;
  const std::regex row(R"(^\|\s*([0-9]+)[^|]*\|([^|]*)\|)");
  const std::regex tick("`([^`]+)`");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line.find("Layers") != std::string::npos;
    std::smatch m;
    if (!inSection || !std::regex_search(line, m, row)) continue;
    const int layer = std::stoi(m[1]);
    const std::string folders = m[2];
    for (std::sregex_iterator it(folders.begin(), folders.end(), tick), end; it != end; ++it) {
      const std::string token = (*it)[1];
      if (token.find('/') == std::string::npos) continue;
      const std::string folder = folderOf(token);
      if (folder.empty() || folder.rfind("build", 0) == 0) continue;
      out.push_back({folder, layer, split(folder).size(), folder.find('*') != std::string::npos});
    }
  }
  return out;
}

class Layers {
 public:
  explicit Layers(std::vector<Pattern> table) : table_(std::move(table)) {}

  // The layer of a path relative to the root, by its most specific pattern;
  // -1 beside the layers.
  int of(const std::string& path) const {
    const std::vector<std::string> parts = split(path);
    const Pattern* best = nullptr;
    for (const Pattern& p : table_) {
      if (parts.size() < p.segments) continue;
      const std::string head = join(parts, p.segments);
      bool hit;
      if (p.glob) {
        const bool fileGlob = split(p.text).back().find('.') != std::string::npos;
        hit = ::fnmatch(p.text.c_str(), head.c_str(), FNM_PATHNAME) == 0 &&
              (fileGlob ? parts.size() == p.segments : parts.size() > p.segments);
      } else {
        hit = head == p.text;
      }
      if (!hit) continue;
      if (!best || p.segments > best->segments || (p.segments == best->segments && best->glob && !p.glob)) best = &p;
    }
    return best ? best->layer : -1;
  }

 private:
  std::vector<Pattern> table_;
};

struct Include {
  std::string text;
  bool quoted;
  int line;
};

std::vector<Include> includesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Include> out;
  const std::regex inc(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::smatch m;
    if (std::regex_search(line, m, inc)) out.push_back({m[2], m[1] == "\"", n});
  }
  return out;
}

bool isSource(const fs::path& p) {
  const std::string e = p.extension().string();
  return e == ".h" || e == ".hpp" || e == ".cpp" || e == ".cc" || e == ".c";
}

class Tree {
 public:
  explicit Tree(fs::path root) : root_(std::move(root)) {
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory()) {
        // Build trees, checkouts' own folders, fuzz inputs.
        if (name[0] == '.' || name.rfind("build", 0) == 0 || name == "corpus" || name == "regress")
          it.disable_recursion_pending();
        else if (name == "include")
          includeDirs_.push_back(rel(it->path()));
        continue;
      }
      if (it->is_regular_file() && isSource(it->path())) files_.push_back(rel(it->path()));
    }
    std::sort(files_.begin(), files_.end());
  }

  const std::vector<std::string>& files() const { return files_; }
  const fs::path& root() const { return root_; }

  // The file of the tree an include names, relative to the root; "" for an
  // outside header. Generated message headers resolve to their package in
  // quor/msgs.
  std::string resolve(const std::string& from, const Include& inc) const {
    std::vector<std::string> candidates;
    if (inc.quoted) candidates.push_back((fs::path(from).parent_path() / inc.text).lexically_normal().string());
    candidates.push_back(inc.text);
    for (const std::string& d : includeDirs_) candidates.push_back(d + "/" + inc.text);
    candidates.push_back("quor/msgs/" + inc.text);
    for (const std::string& c : candidates)
      if (fs::is_regular_file(root_ / c)) return c;
    const std::vector<std::string> parts = split(inc.text);
    if (parts.size() == 2 && fs::path(parts[1]).extension() == ".h") {
      const std::string type = fs::path(parts[1]).stem().string();
      const fs::path pkg = root_ / "quor/msgs" / parts[0];
      if (fs::exists(pkg / "msg" / (type + ".msg")) || fs::exists(pkg / "srv" / (type + ".srv")))
        return "quor/msgs/" + parts[0] + "/" + parts[1];
    }
    return "";
  }

 private:
  std::string rel(const fs::path& p) const { return fs::relative(p, root_).string(); }
  fs::path root_;
  std::vector<std::string> files_;
  std::vector<std::string> includeDirs_;
};

bool under(const std::string& path, const std::string& folder) { return path.rfind(folder + "/", 0) == 0; }

// Breaks of the layer rules by the include `inc` of `file`.
std::string breach(const Layers& layers, const std::string& file, const std::string& target) {
  if (under(target, "quor/os/src") && !under(file, "quor/os"))
    return "includes the middleware core's private " + target;
  // The core sends its own log and diagnostics records (the table's note on
  // layer 1).
  for (const char* own : {"quor/msgs/quor_msgs/Log.h", "quor/msgs/diagnostic_msgs/DiagnosticValue.h"})
    if (under(file, "quor/os/src") && target == own) return "";
  const int from = layers.of(file), to = layers.of(target);
  if (from < 0 || to < 0 || to <= from) return "";
  // A component's private part includes its own public headers.
  if (under(file, fs::path(target).parent_path().string())) return "";
  return "(layer " + std::to_string(from) + ") includes " + target + " (layer " + std::to_string(to) + ")";
}

fs::path repoRoot() {
  const char* root = std::getenv("QUOR_SOURCE_DIR");
  return root ? fs::path(root) : fs::current_path();
}

TEST(Layers, TheTableNamesEveryLayer) {
  const std::vector<Pattern> table = readTable(repoRoot() / "docs/architecture.md");
  for (int layer = 0; layer <= 5; ++layer)
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const Pattern& p) { return p.layer == layer; }))
        << "no folder of layer " << layer << " in docs/architecture.md";
  const Layers layers(table);
  const struct {
    const char* path;
    int layer;
  } cases[] = {{"quor/os/src/transport/runtime.cpp", 1},
               {"quor/os/core.h", 2},
               {"quor/os/src/core.cpp", 1},
               {"quor/tools/controllerhost/main.cpp", 5},
               {"platform/urdf/urdf.h", 0},
               {"kest1_controllers/common/walk.cpp", 4},
               {"robotkit/damping.h", 3},
               {"quor/controller_manager/controller_manager.h", 3},
               {"sim/master_board/main.cpp", -1},
               {"quor/testing/proc.h", -1}};
  for (const auto& c : cases) EXPECT_EQ(layers.of(c.path), c.layer) << c.path;
}

TEST(Layers, NoIncludeRunsUp) {
  const Tree tree(repoRoot());
  const Layers layers(readTable(tree.root() / "docs/architecture.md"));
  size_t resolved = 0;
  for (const std::string& file : tree.files()) {
    for (const Include& inc : includesOf(tree.root() / file)) {
      const std::string target = tree.resolve(file, inc);
      if (target.empty()) continue;
      ++resolved;
      const std::string why = breach(layers, file, target);
      EXPECT_TRUE(why.empty()) << file << ":" << inc.line << " " << why;
    }
  }
  EXPECT_GT(resolved, 0u) << "no include of the tree resolved under " << tree.root();
}

}  // namespace
