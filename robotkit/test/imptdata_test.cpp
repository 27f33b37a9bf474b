// Robot identity data in a private data folder (QUOR_IMPTDATA), never the
// robot's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "robotkit/imptdata.h"
#include "robotkit/test/child.h"

namespace fs = std::filesystem;
using robotkit::ImptData;

namespace {

class ImptDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/imptdata";
    fs::create_directory(dir_);
    setenv("QUOR_IMPTDATA", dir_.c_str(), 1);
    unsetenv("QUOR_IMPTDATA_GROUP");
  }
  void TearDown() override { unsetenv("QUOR_IMPTDATA"); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static unsigned mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }

  rktest::TempDir tmp_;
  std::string dir_;
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

TEST_F(ImptDataTest, DataFolderComesFromTheSetting) {
  EXPECT_EQ(ImptData::dataDir(), dir_);
  setenv("QUOR_IMPTDATA", (dir_ + "//").c_str(), 1);
  EXPECT_EQ(ImptData::dataDir(), dir_);
  unsetenv("QUOR_IMPTDATA");
  EXPECT_EQ(ImptData::dataDir(), "/opt/zelk/imptdata");
}

TEST_F(ImptDataTest, OffsetsAndLimitsRoundTripBitForBit) {
  const std::vector<std::vector<double>> values = {
      {0.1, -0.2, 1.0 / 3.0, M_PI, -M_PI / 7, 1e-300, 4.9406564584124654e-324, 1.7976931348623157e308, -0.0, 0.0},
      {123456.789012345678, -1e-17, 2.5},
      {42.0},
  };
  for (const auto& v : values) {
    ASSERT_TRUE(ImptData::setJointOffset(v));
    EXPECT_TRUE(sameBits(ImptData::getJointOffset(), v));
    auto limits = v;
    for (auto& x : limits) x = std::nextafter(x, 1e300);
    ASSERT_TRUE(ImptData::setJointLimit(limits));
    EXPECT_TRUE(sameBits(ImptData::getJointLimit(), limits));
    // Each key lives in its own file.
    EXPECT_TRUE(sameBits(ImptData::getJointOffset(), v));
  }
  EXPECT_TRUE(fs::exists(file("joint_offset.yaml")));
  EXPECT_TRUE(fs::exists(file("joint_limit.yaml")));
}

TEST_F(ImptDataTest, SerialNumberRoundTripAndModel) {
  EXPECT_EQ(ImptData::getSN(), "");
  ASSERT_TRUE(ImptData::setSN("WF_KEST1A_0042"));
  EXPECT_EQ(ImptData::getSN(), "WF_KEST1A_0042");
  EXPECT_EQ(ImptData::getRobotModel(ImptData::getSN()), "WF_KEST1A");
  // A number that YAML would read as another type stays a string.
  ASSERT_TRUE(ImptData::setSN("007"));
  EXPECT_EQ(ImptData::getSN(), "007");
  ASSERT_TRUE(ImptData::setSN("true"));
  EXPECT_EQ(ImptData::getSN(), "true");
}

TEST_F(ImptDataTest, SettersRefuseBadInputAndLeaveTheFileAlone) {
  ASSERT_TRUE(ImptData::setSN("PF_SORLC_1"));
  ASSERT_TRUE(ImptData::setJointOffset({1.0, 2.0}));
  ASSERT_TRUE(ImptData::setJointLimit({3.0}));
  const std::string sn = read(file("sn.yaml"));
  const std::string off = read(file("joint_offset.yaml"));
  const std::string lim = read(file("joint_limit.yaml"));

  struct Row {
    std::string sn;
    const char* log;
  };
  const std::vector<Row> refused = {
      {"", "sn data is empty"},
      {"../etc/passwd", "sn data is invalid"},
      {"a/b", "sn data is invalid"},
      {"a b", "sn data is invalid"},
      {"WF;reboot", "sn data is invalid"},
      {"WF_KEST1A_1\n", "sn data is invalid"},
      {"sn\xc3\xa9", "sn data is invalid"},
      {std::string(65, 'A'), "sn data is invalid"},
      {std::string("a\0b", 3), "sn data is invalid"},
  };
  for (const auto& r : refused) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ImptData::setSN(r.sn)) << r.sn;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
    EXPECT_NE(err.find(r.log), std::string::npos) << err;
    EXPECT_EQ(ImptData::getRobotModel(r.sn), "");
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ImptData::setJointOffset({}));
  EXPECT_FALSE(ImptData::setJointLimit({}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("joint_offset data is empty"), std::string::npos) << err;
  EXPECT_NE(err.find("joint_limit data is empty"), std::string::npos) << err;

  EXPECT_EQ(read(file("sn.yaml")), sn);
  EXPECT_EQ(read(file("joint_offset.yaml")), off);
  EXPECT_EQ(read(file("joint_limit.yaml")), lim);

  for (const std::string& ok : std::vector<std::string>{"a", "A-b_9", std::string(64, 'z')}) EXPECT_TRUE(ImptData::setSN(ok)) << ok;
}

TEST_F(ImptDataTest, RobotModelTable) {
  struct Row {
    const char* sn;
    const char* model;
  };
  for (const Row& r : std::vector<Row>{{"WF_KEST1A_0042", "WF_KEST1A"},
                                       {"PF_SORLC_2_77", "PF_SORLC_2"},
                                       {"KEST", "KEST"},
                                       {"_1", ""},
                                       {"abc_", "abc"},
                                       {"", ""},
                                       {"a/b_1", ""}})
    EXPECT_EQ(ImptData::getRobotModel(r.sn), r.model) << r.sn;
}

TEST_F(ImptDataTest, DriveFileNameTable) {
  struct Row {
    const char* sn;
    const char* file;
  };
  for (const Row& r : std::vector<Row>{{"PF_KEST1A_0001", "ethercat_KEST1A_0001.yaml"},
                                       {"WF_KEST1B_KEST_9", "ethercat_KEST1B_KEST_9.yaml"},
                                       {"KEST", "ethercat_KEST.yaml"},
                                       {"PF_SORLA_0001", "ethercat_PF_SORLA_0001.yaml"},
                                       {"kest1_lower", "ethercat_kest1_lower.yaml"},
                                       {"", ""},
                                       {"../KEST_1", ""},
                                       {"PF KEST", ""}})
    EXPECT_EQ(ImptData::getDriveFileName(r.sn), r.file) << r.sn;
}

TEST_F(ImptDataTest, MissingKeyOrFileGivesEmptyWithoutALogLine) {
  write(file("sn.yaml"), "other: 1\n");
  write(file("joint_offset.yaml"), "joint_limit: [1, 2]\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ImptData::getSN(), "");
  EXPECT_TRUE(ImptData::getJointOffset().empty());
  EXPECT_TRUE(ImptData::getJointLimit().empty());  // no file at all
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ImptDataTest, OtherKeysOfAFileSurviveAWrite) {
  write(file("sn.yaml"), "sn: OLD_1\nworking_mode: 2\n");
  ASSERT_TRUE(ImptData::setSN("NEW_2"));
  EXPECT_EQ(ImptData::getSN(), "NEW_2");
  EXPECT_NE(read(file("sn.yaml")).find("working_mode"), std::string::npos);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ImptDataTest, UnreadableContentIsAnErrorAndIsNotOverwritten) {
  const std::string bad = "- just\n- a list\n";
  write(file("sn.yaml"), bad);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ImptData::getSN(), "");
  EXPECT_FALSE(ImptData::setSN("WF_KEST1A_1"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
  EXPECT_NE(err.find("getSN"), std::string::npos) << err;
  EXPECT_NE(err.find("setSN"), std::string::npos) << err;
  EXPECT_EQ(read(file("sn.yaml")), bad);

  write(file("joint_offset.yaml"), "joint_offset: [1, x, 3]\n");
  EXPECT_TRUE(ImptData::getJointOffset().empty());
}

TEST_F(ImptDataTest, MissingDataFolderRefusesWrites) {
  setenv("QUOR_IMPTDATA", (dir_ + "/absent").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ImptData::setSN("WF_KEST1A_1"));
  EXPECT_FALSE(ImptData::setJointOffset({1.0}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ + "/absent"));
}

TEST_F(ImptDataTest, PermissionSweepAfterAWrite) {
  fs::create_directories(dir_ + "/sub/deeper");
  write(dir_ + "/sub/deeper/motor.yaml", "a: 1\n");
  write(dir_ + "/passwd.yaml", "x: 1\n");
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/sub").c_str(), 0777);
  ::chmod((dir_ + "/sub/deeper/motor.yaml").c_str(), 0644);
  ::chmod((dir_ + "/passwd.yaml").c_str(), 0606);
  // A link inside must not carry the change to a file outside.
  const std::string outside = tmp_.path() + "/outside.txt";
  write(outside, "keep\n");
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, dir_ + "/link.yaml");

  ASSERT_TRUE(ImptData::setJointLimit({0.5, 1.5}));

  EXPECT_EQ(mode(dir_), 0770u);
  EXPECT_EQ(mode(dir_ + "/sub"), 0770u);
  EXPECT_EQ(mode(dir_ + "/sub/deeper"), 0770u);
  EXPECT_EQ(mode(dir_ + "/sub/deeper/motor.yaml"), 0660u);
  EXPECT_EQ(mode(dir_ + "/passwd.yaml"), 0660u);
  EXPECT_EQ(mode(file("joint_limit.yaml")), 0660u);
  EXPECT_EQ(mode(outside), 0644u);
}

TEST_F(ImptDataTest, UnknownSharedGroupRefusesTheWrite) {
  setenv("QUOR_IMPTDATA_GROUP", "no-such-group-robotkit", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ImptData::setSN("WF_KEST1A_1"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QUOR_IMPTDATA_GROUP"), std::string::npos) << err;
  // A numeric group is used as it is.
  setenv("QUOR_IMPTDATA_GROUP", std::to_string(::getgid()).c_str(), 1);
  EXPECT_TRUE(ImptData::setSN("WF_KEST1A_1"));
  unsetenv("QUOR_IMPTDATA_GROUP");
}

TEST_F(ImptDataTest, UrdfDirIsCreatedOnceAndRestricted) {
  const std::string first = ImptData::getUrdfDir();
  EXPECT_EQ(first, dir_ + "/urdf/");
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_EQ(mode(dir_ + "/urdf"), 0770u);
  write(first + "robot.urdf", "<robot/>");
  EXPECT_EQ(ImptData::getUrdfDir(), first);
  EXPECT_EQ(mode(first + "robot.urdf"), 0660u);
  // A data "folder" that is a file cannot hold the directory.
  write(tmp_.path() + "/plainfile", "x");
  setenv("QUOR_IMPTDATA", (tmp_.path() + "/plainfile").c_str(), 1);
  EXPECT_THROW(ImptData::getUrdfDir(), fs::filesystem_error);
}
