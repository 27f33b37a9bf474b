// ParamHandler: one- and two-level getters, strict conversions, refused files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "param_handler/param_handler.h"

namespace {
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/paramtestXXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

const char* kFile = R"(
name: PF_KEST1A.urdf
count: 42
negative: -7
ratio: 0.25
float_int: 3.5
sci_int: 3e2
big: 99999999999
flag: true
list: [1.0, 2, -3.5]
ints: [1, 2, 3]
mixed: [1.0, abc]
scalar_list: 1.0
inf: .inf
grid: [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
buttons:
  A: 0
  B: 1
  bad: 1.5
  name: start
empty:
)";
}  // namespace

TEST_F(Files, OneLevelGetters) {
  ParamHandler p(write("p.yaml", kFile));
  std::string s;
  EXPECT_TRUE(p.getString("name", s));
  EXPECT_EQ(s, "PF_KEST1A.urdf");
  struct IntCase {
    const char* key;
    bool ok;
    int value;
  };
  for (IntCase c : {IntCase{"count", true, 42}, {"negative", true, -7}, {"float_int", false, 0}, {"sci_int", false, 0},
                    {"big", false, 0}, {"name", false, 0}, {"list", false, 0}, {"missing", false, 0}, {"empty", false, 0}}) {
    int v = 1234;
    EXPECT_EQ(p.getValue<int>(c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.ok ? c.value : 1234) << c.key;
  }
  struct DoubleCase {
    const char* key;
    bool ok;
    double value;
  };
  for (DoubleCase c : {DoubleCase{"ratio", true, 0.25}, {"count", true, 42}, {"float_int", true, 3.5}, {"inf", false, 0},
                       {"name", false, 0}, {"list", false, 0}, {"missing", false, 0}}) {
    double v = -1;
    EXPECT_EQ(p.getValue<double>(c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.ok ? c.value : -1) << c.key;
  }
  std::vector<double> l{9};
  EXPECT_TRUE(p.getVector<double>("list", l));
  EXPECT_EQ(l, (std::vector<double>{1.0, 2.0, -3.5}));
  for (const char* key : {"mixed", "scalar_list", "missing", "buttons"}) {
    std::vector<double> keep{9};
    EXPECT_FALSE(p.getVector<double>(key, keep)) << key;
    EXPECT_FALSE(p.getValue<std::vector<double>>(key, keep)) << key;
    EXPECT_EQ(keep, std::vector<double>{9}) << key;
  }
  std::vector<std::vector<double>> grid;
  EXPECT_TRUE(p.get2DArray("grid", grid));
  ASSERT_EQ(grid.size(), 3u);
  EXPECT_EQ(grid[2][1], 8.0);
  bool flag = false;
  EXPECT_TRUE(p.getBoolean("flag", flag));
  EXPECT_TRUE(flag);
  // The document itself.
  EXPECT_EQ(p.document()["grid"][1][2].as<double>(), 6.0);
}

TEST_F(Files, TwoLevelGetters) {
  ParamHandler p(write("p.yaml", kFile));
  int v = -1;
  EXPECT_TRUE(p.getValue<int>("buttons", "B", v));
  EXPECT_EQ(v, 1);
  for (auto keys : std::vector<std::pair<const char*, const char*>>{
           {"buttons", "bad"}, {"buttons", "missing"}, {"missing", "A"}, {"count", "A"}, {"list", "A"}, {"buttons", "name"}}) {
    int w = 55;
    EXPECT_FALSE(p.getValue<int>(keys.first, keys.second, w)) << keys.first << "." << keys.second;
    EXPECT_EQ(w, 55);
  }
  std::string s;
  EXPECT_TRUE(p.getString("buttons", "name", s));
  EXPECT_EQ(s, "start");
}

TEST_F(Files, UnreadableFilesThrow) {
  EXPECT_THROW(ParamHandler(dir_ + "/missing.yaml"), std::runtime_error);
  EXPECT_THROW(ParamHandler{dir_}, std::runtime_error);  // a folder, not a file
  EXPECT_THROW(ParamHandler(write("bad.yaml", "a: [1, 2\nb: {")), std::runtime_error);
  EXPECT_THROW(ParamHandler(write("list.yaml", "- 1\n- 2\n")), std::runtime_error);
  EXPECT_THROW(ParamHandler(write("empty.yaml", "")), std::runtime_error);
}
