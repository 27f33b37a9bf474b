// Launch file reading, in-process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "quor/testing/launch_harness.h"
#include "quor/tools/quorlaunch/parser.h"

using quor::launch::Node;
using quor::launch::Parser;

namespace {

std::vector<std::unique_ptr<Node>> loadText(const std::string& yaml) {
  std::string dir = launch_test::makeTempDir();
  launch_test::writeFile(dir + "/l.yaml", yaml);
  return Parser::load(dir + "/l.yaml");
}

TEST(LaunchParser, SplitsArgvAtSpacesOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"  -t   /ImuData ", {"-t", "/ImuData"}},
      {"", {}},
      {"a\tb c", {"a\tb", "c"}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parser::splitArgs(c.text), c.words) << "'" << c.text << "'";
}

TEST(LaunchParser, ExpandsEveryInstallPrefix) {
  EXPECT_EQ(Parser::expandInstall("install://lib:install://bin", "/R"), "/R/lib:/R/bin");
  EXPECT_EQ(Parser::expandInstall("/plain/value", "/R"), "/plain/value");
  EXPECT_EQ(Parser::expandInstall("install://etc/app.yaml", "/R"), "/R/etc/app.yaml");
  // A root that itself holds the tag is inserted once, not expanded again.
  EXPECT_EQ(Parser::expandInstall("install://x", "/a/install://b"), "/a/install://b/x");
}

TEST(LaunchParser, BuildsNodeRecordsInFileOrder) {
  setenv("QUOR_ROOT", "/root-dir", 1);
  unsetenv("QUOR_BIN_PATH");
  auto nodes = loadText(R"(
extra: ignored
configure:
  environment:
    QUOR_BIN_PATH: /opt/app
    G: install://etc
quornode:
  imu:
    argv: "  -t   /ImuData "
    path: bin/imu_filter
    priority: 3
    environment:
      install://N: install://lib:install://bin
  nopath:
    argv: x
  abs:
    path: /usr/bin/true
    oneshot: true
    disabled: true
    autostart: false
    sleep: 250
    required: [imu, abs]
)");
  ASSERT_EQ(nodes.size(), 2u);
  const Node& imu = *nodes[0];
  EXPECT_EQ(imu.name(), "imu");
  EXPECT_EQ(imu.arguments(), (std::vector<std::string>{"/opt/app/bin/imu_filter", "-t", "/ImuData"}));
  ASSERT_EQ(imu.environment().size(), 2u);
  EXPECT_EQ(imu.environment()[0], (std::pair<std::string, std::string>("__QUOR_NODE_NAME__", "imu(quorlaunch)")));
  EXPECT_EQ(imu.environment()[1].first, "install://N");
  EXPECT_EQ(imu.environment()[1].second, "/root-dir/lib:/root-dir/bin");
  EXPECT_TRUE(imu.flag(Node::FLAG_AUTOSTART));
  EXPECT_FALSE(imu.flag(Node::FLAG_DISABLED));
  EXPECT_EQ(imu.pid(), 0);
  EXPECT_EQ(imu.state(), Node::STOPPED);

  const Node& abs = *nodes[1];
  EXPECT_EQ(abs.arguments(), (std::vector<std::string>{"/usr/bin/true"}));
  EXPECT_TRUE(abs.flag(Node::FLAG_ONESHOT));
  EXPECT_TRUE(abs.flag(Node::FLAG_DISABLED));
  EXPECT_FALSE(abs.flag(Node::FLAG_AUTOSTART));
  EXPECT_EQ(abs.sleepMs(), 250u);
  EXPECT_EQ(abs.required(), (std::vector<std::string>{"imu", "abs"}));
  EXPECT_STREQ(getenv("G"), "/root-dir/etc");
  unsetenv("QUOR_BIN_PATH");
}

TEST(LaunchParser, RelativePathWithoutBinPathStays) {
  unsetenv("QUOR_BIN_PATH");
  auto nodes = loadText("quornode:\n  a:\n    path: bin/x\n");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->arguments()[0], "bin/x");
  setenv("QUOR_BIN_PATH", "", 1);
  nodes = loadText("quornode:\n  a:\n    path: bin/x\n");
  EXPECT_EQ(nodes[0]->arguments()[0], "bin/x");
  unsetenv("QUOR_BIN_PATH");
}

TEST(LaunchParser, EmptyOrMissingSectionsAreNoError) {
  EXPECT_TRUE(loadText("").empty());
  EXPECT_TRUE(loadText("configure:\n  other: 1\n").empty());
  EXPECT_TRUE(loadText("quornode:\n").empty());
}

TEST(LaunchParser, MalformedFilesAreRefusedWhole) {
  const char* bad[] = {
      "quornode: [\n",                                                  // not YAML
      "quornode:\n  a:\n    path: /bin/true\n    sleep: -5\n",          // negative sleep
      "quornode:\n  a:\n    path: /bin/true\n    disabled: maybe\n",    // not a boolean
      "quornode:\n  a:\n    path: /bin/true\n    required: b\n",        // string, not a list
      "quornode:\n  a:\n    path: {x: 1}\n",                            // map for a string
      "quornode:\n  a:\n    path: /bin/true\n    environment: 3\n",     // plain value for a map
      "quornode:\n  a: 5\n",                                            // node not a map
      "quornode: 5\n",                                                  // section not a map
      "configure: 5\n",                                                 // section not a map
      "configure:\n  environment:\n    A=B: c\n",                       // invalid variable name
      "- a\n- b\n",                                                     // not a map at all
      "quornode:\n  a:\n    path: /bin/true\n  b:\n    path: /bin/true\n    oneshot: 2\n",
  };
  for (const char* text : bad) EXPECT_ANY_THROW(loadText(text)) << text;
  EXPECT_ANY_THROW(Parser::load("/nonexistent/launch.yaml"));
}

}  // namespace
