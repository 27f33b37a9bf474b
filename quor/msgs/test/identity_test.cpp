// Type string, MD5 and definition text of every message class and service
// half against the published values, and the MD5 recomputed from each
// definition text by the MD5 rule (constants first without blanks around
// "=", nested types replaced by their MD5).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <quor_msgs_all.h>
#include <sstream>

#include "quor/msgs/test/md5.h"

namespace {

struct Identity {
  std::function<std::shared_ptr<quor::Msg>()> make;
  const char* type;
  const char* md5;
  int definition_length;  // -1: not published, checked through the MD5 rule only
};

// make_shared destroys the concrete class: messages have no virtual destructor.
template <class T>
std::shared_ptr<quor::Msg> make() {
  return std::make_shared<T>();
}

#define ID(pkg, cls, type, md5, len) \
  { make<quor::pkg::cls>, type, md5, len }

const Identity kTable[] = {
    ID(std_msgs, Header, "std_msgs/Header", "2176decaecbce78abc3b96ef049fabed", -1),
    ID(std_msgs, String, "std_msgs/String", "992ce8a1687cec8c8bd883ec73ca41d1", -1),
    ID(std_msgs, Bool, "std_msgs/Bool", "8b94c1b53db61fb6aed406028ad6332a", -1),
    ID(std_msgs, Empty, "std_msgs/Empty", "d41d8cd98f00b204e9800998ecf8427e", 0),
    ID(std_msgs, ColorRGBA, "std_msgs/ColorRGBA", "a29a96539573343b1310c73607334b00", -1),
    ID(std_msgs, MultiArrayDimension, "std_msgs/MultiArrayDimension", "4cd0c83a8683deae40ecdac60e53bfa8", -1),
    ID(std_msgs, MultiArrayLayout, "std_msgs/MultiArrayLayout", "0fed2a11c13e11c5571b4e2a995a91a3", -1),
    ID(std_msgs, Float32MultiArray, "std_msgs/Float32MultiArray", "6a40e0ffa6a17a503ac3f8616991b1f6", -1),
    ID(std_msgs, Float64Array, "std_msgs/Float64Array", "fb60495edd59d3fcf90e173153ae8a9a", -1),
    ID(std_msgs, Int32Array, "std_msgs/Int32Array", "1ce4762ce13f3d9e1f17586acc253067", -1),
    ID(std_msgs, UInt16Array, "std_msgs/UInt16Array", "2b9446334eb40dbaedf25a747be49905", -1),
    ID(std_srvs, SetBoolRequest, "std_srvs/SetBool", "09fb03525b03e7ea1fd3992bafd87e16", 10),
    ID(std_srvs, SetBoolResponse, "std_srvs/SetBool", "09fb03525b03e7ea1fd3992bafd87e16", 28),
    ID(rosgraph_msgs, Clock, "rosgraph_msgs/Clock", "a9c97c1d230cfc112e270351a944ee47", -1),
    ID(geometry_msgs, Point, "geometry_msgs/Point", "4a842b65f413084dc2b10fb484ea7f17", 30),
    ID(geometry_msgs, Point32, "geometry_msgs/Point32", "cc153912f1453b708d221682bc23d9ac", 30),
    ID(geometry_msgs, Vector3, "geometry_msgs/Vector3", "4a842b65f413084dc2b10fb484ea7f17", 30),
    ID(geometry_msgs, Quaternion, "geometry_msgs/Quaternion", "a779879fadf0160734f906b8c19c7004", 40),
    ID(geometry_msgs, Pose, "geometry_msgs/Pose", "e45d45a5a1ce597b249e23fb30fc871f", 353),
    ID(geometry_msgs, PoseStamped, "geometry_msgs/PoseStamped", "d3812c3cbc69362b77dc0b19b345f8f5", 645),
    ID(geometry_msgs, PoseWithCovariance, "geometry_msgs/PoseWithCovariance", "c23e848cf1b7533a8d7c259073a97e6f",
       505),
    ID(geometry_msgs, Twist, "geometry_msgs/Twist", "9f195f881246fdfa2798d1d3eebca84a", 197),
    ID(geometry_msgs, TwistWithCovariance, "geometry_msgs/TwistWithCovariance",
       "1fe8a28e6890a4cc3ae4c3ca5c7d82e6", 352),
    ID(geometry_msgs, Transform, "geometry_msgs/Transform", "ac9eff44abf714214112b05d54a3cf9b", 357),
    ID(geometry_msgs, TransformStamped, "geometry_msgs/TransformStamped", "b5764a33bfeb3588febc2682852579b0", 686),
    ID(nav_msgs, Odometry, "nav_msgs/Odometry", "cd5e73d190d741a2f92e81eda573aca7", 1359),
    ID(nav_msgs, Path, "nav_msgs/Path", "6227e2b7e9cce15051f669a5e197bbf7", 814),
    ID(tf, tfMessage, "tf/tfMessage", "94810edda583a504dfda3829e70d7eec", 847),
    ID(tf2_msgs, TFMessage, "tf2_msgs/TFMessage", "94810edda583a504dfda3829e70d7eec", 847),
    ID(tf, FrameGraphRequest, "tf/FrameGraph", "c4af9ac907e58e906eb0b6e3c58478c0", 0),
    ID(tf, FrameGraphResponse, "tf/FrameGraph", "c4af9ac907e58e906eb0b6e3c58478c0", 17),
    ID(visualization_msgs, Marker, "visualization_msgs/Marker", "4048c9de2a16f4ae8e0538085ebf1b97", -1),
    ID(visualization_msgs, MarkerArray, "visualization_msgs/MarkerArray", "d155b9ce5188fbaf89745847fd5882d7", -1),
    ID(costmap_2d, VoxelGrid, "costmap_2d/VoxelGrid", "48a040827e1322073d78ece5a497029c", -1),
    ID(sensor_msgs, Image, "sensor_msgs/Image", "060021388200f6f0f447d0fcd9c64743", -1),
    ID(sensor_msgs, CompressedImage, "sensor_msgs/CompressedImage", "8f7a12909da2c9d3332d540a0977563f", -1),
    ID(sensor_msgs, RegionOfInterest, "sensor_msgs/RegionOfInterest", "bdb633039d588fcccb441a4d43ccfe09", -1),
    ID(sensor_msgs, CameraInfo, "sensor_msgs/CameraInfo", "c9a58c1b0b154e0e6da7578cb991d214", -1),
    ID(sensor_msgs, Joy, "sensor_msgs/Joy", "5a9ea5f83505693b71e785041e67a8bb", -1),
    ID(sensor_msgs, JoyFeedback, "sensor_msgs/JoyFeedback", "f4dcd73460360d98f36e55ee7f2e46f1", 104),
    ID(sensor_msgs, JoyFeedbackArray, "sensor_msgs/JoyFeedbackArray", "cde5730a895b1fc4dee6f91b754b213d", -1),
    ID(sensor_msgs, JointState, "sensor_msgs/JointState", "3066dcd76a6cfaef579bd0f34173e9fd", -1),
    ID(sensor_msgs, ChannelFloat32, "sensor_msgs/ChannelFloat32", "3d40139cdd33dfedcb71ffeeeb42ae7f", -1),
    ID(sensor_msgs, PointCloud, "sensor_msgs/PointCloud", "d8e9c3f5afbdd8a130fd1d2763945fca", -1),
    ID(quor_msgs, Log, "quor_msgs/Log", "c455707f8997b806ee5cc58566a8ed1c", -1),
    ID(quor_msgs, SyncTime, "quor_msgs/SyncTime", "d0212386bed985e1a7072d5f5744b651", -1),
    ID(quor_msgs, TopicInfo, "quor_msgs/TopicInfo", "5ca5014bd688e2dbe445ad1d3f79071b", -1),
    ID(quor_msgs, TopicStatistics, "quor_msgs/TopicStatistics", "082f36a42373ed2dfb48bf1eef1e02f7", -1),
    ID(diagnostic_msgs, DiagnosticValue, "diagnostic_msgs/DiagnosticValue", "879d5c821998ca0ab6e3520e8c63e5fc", 251),
    ID(diagnostic_msgs, KeyValue, "diagnostic_msgs/KeyValue", "cf57fdc6617a881a88c16e768132149c", 24),
    ID(diagnostic_msgs, DiagnosticStatus, "diagnostic_msgs/DiagnosticStatus", "d0ce08bc6e5ba34c7754f563a9cabaf1",
       274),
    ID(diagnostic_msgs, DiagnosticArray, "diagnostic_msgs/DiagnosticArray", "60810da900de1dd6ddd437c3503511da", 598),
    ID(controller_manager_msgs, HardwareInterfaceResources, "controller_manager_msgs/HardwareInterfaceResources",
       "f25b55cbf1d1f76e82e5ec9e83f76258", 45),
    ID(controller_manager_msgs, ControllerState, "controller_manager_msgs/ControllerState",
       "aeb6b261d97793ab74099a3740245272", 290),
    ID(controller_manager_msgs, ListControllersRequest, "controller_manager_msgs/ListControllers",
       "1341feb2e63fa791f855565d0da950d8", 0),
    ID(controller_manager_msgs, ListControllersResponse, "controller_manager_msgs/ListControllers",
       "1341feb2e63fa791f855565d0da950d8", 469),
    ID(controller_manager_msgs, SwitchControllerRequest, "controller_manager_msgs/SwitchController",
       "b29a7abc673b2c54c14b54e50f8d06a5", 137),
    ID(controller_manager_msgs, SwitchControllerResponse, "controller_manager_msgs/SwitchController",
       "b29a7abc673b2c54c14b54e50f8d06a5", 8),
    ID(task_state_msgs, TaskState, "task_state_msgs/TaskState", "12e2b939762eccd12758c38a0293b215", 569),
    ID(controller_msgs, JointState, "controller_msgs/JointState", "0d1d997e638ba23ee585b83a152596fe", -1),
    ID(controller_msgs, JointCmd, "controller_msgs/JointCmd", "4cdfcb8fe72a285fbf420eab84b4b860", -1),
    ID(controller_msgs, IMUData, "controller_msgs/IMUData", "4713fbd787897a0c91a2a31aa6a873c6", -1),
    ID(controller_msgs, MPCInput, "controller_msgs/MPCInput", "a6c471d40c57591791dce4bc6be26154", -1),
    ID(controller_msgs, MPCOutput, "controller_msgs/MPCOutput", "fcb90c087c37dc305ce8df4f60c0fe94", -1),
    ID(controller_msgs, EstimatedDataPointFoot, "controller_msgs/EstimatedDataPointFoot",
       "d33b32b3e287fd54d2fab041a13ca6d1", -1),
    ID(controller_msgs, FootTaskData, "controller_msgs/FootTaskData", "342abbe8e7ca9f5799e728260463db87", -1),
    ID(controller_msgs, HighLevelCmdPointFoot, "controller_msgs/HighLevelCmdPointFoot",
       "2eeff3267cce3a3f8af4aa5de1578bb1", -1),
    ID(controller_msgs, RobotObserver, "controller_msgs/RobotObserver", "153db915b9daf909708dc9162b9e5056", -1),
    ID(estimator_msgs, EstimatorState, "estimator_msgs/EstimatorState", "029054a9ed0ea103549e2804373ac300", -1),
    ID(estimator_msgs, EstimatorStatus, "estimator_msgs/EstimatorStatus", "5b82b5cc8221d99e7a400871a883855c", -1),
    ID(estimator_msgs, odometryStatus, "estimator_msgs/odometryStatus", "0a49a3efbff9e36de21e9e126c83a4ad", -1),
    ID(ethercat, TriggerRequest, "ethercat/Trigger", "b2a5e91b3538fff299e8081e2d180289", 11),
    ID(ethercat, TriggerResponse, "ethercat/Trigger", "b2a5e91b3538fff299e8081e2d180289", 30),
    ID(upgrade, UpgradeRequest, "upgrade/Upgrade", "f9d0ef51936c5e30f775d89b406e0d7f", 126),
    ID(upgrade, UpgradeResponse, "upgrade/Upgrade", "f9d0ef51936c5e30f775d89b406e0d7f", 23),
    ID(peripheral, PeripheralSrvRequest, "peripheral/PeripheralSrv", "b6b6ebf50d9b642a4635c01414c3f2ee", 377),
    ID(peripheral, PeripheralSrvResponse, "peripheral/PeripheralSrv", "b6b6ebf50d9b642a4635c01414c3f2ee", 23),
};

// ---- the MD5 rule, applied to a definition text -----------------------------

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

const std::string kSeparator(80, '=');

bool builtin(const std::string& t) {
  static const char* names[] = {"bool",   "int8",   "byte",  "char",    "uint8",   "int16",  "uint16",   "int32",
                                "uint32", "int64",  "uint64", "float32", "float64", "string", "time", "duration"};
  for (auto* n : names)
    if (t == n) return true;
  return false;
}

// Splits a definition into its own lines and the blocks of nested types.
void splitDefinition(const std::string& text, std::vector<std::string>* own,
                     std::map<std::string, std::vector<std::string>>* nested) {
  std::vector<std::string>* current = own;
  auto all = lines(text);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == kSeparator) {
      ASSERT_LT(i + 1, all.size());
      ASSERT_EQ(all[i + 1].rfind("MSG: ", 0), 0u) << all[i + 1];
      std::string type = all[i + 1].substr(5);
      ASSERT_EQ(nested->count(type), 0u) << "nested twice: " << type;
      current = &(*nested)[type];
      ++i;
      continue;
    }
    current->push_back(all[i]);
  }
}

std::string md5Of(const std::vector<std::string>& own, const std::map<std::string, std::vector<std::string>>& nested,
                  std::string* md5_text) {
  std::vector<std::string> constants, fields;
  for (const auto& l : own) {
    auto eq = l.find('=');
    if (eq != std::string::npos) {
      // "type NAME  = value": no blanks around the equals sign.
      std::string left = l.substr(0, eq), right = l.substr(eq + 1);
      while (!left.empty() && left.back() == ' ') left.pop_back();
      while (!right.empty() && right.front() == ' ') right.erase(0, 1);
      constants.push_back(left + "=" + right);
      continue;
    }
    auto blank = l.find(' ');
    std::string type = l.substr(0, blank), name = l.substr(blank + 1);
    std::string base = type.substr(0, type.find('['));
    if (builtin(base)) {
      fields.push_back(l);
    } else {
      auto it = nested.find(base);
      if (it == nested.end()) {
        ADD_FAILURE() << "type without nested definition: " << base;
        return "";
      }
      fields.push_back(md5Of(it->second, nested, nullptr) + " " + name);
    }
  }
  std::string text;
  for (const auto* list : {&constants, &fields})
    for (const auto& l : *list) text += (text.empty() ? "" : "\n") + l;
  if (md5_text) *md5_text = text;
  return quor::test::md5Hex(text);
}

TEST(Identity, EveryTypeMatchesItsPublishedIdentity) {
  for (const auto& row : kTable) {
    auto msg = row.make();
    SCOPED_TRACE(row.type);
    EXPECT_EQ(msg->getType(), row.type);
    EXPECT_EQ(msg->getMD5(), row.md5);
    if (row.definition_length >= 0) {
      EXPECT_EQ(msg->getDefinition().size(), size_t(row.definition_length));
    }
  }
}

TEST(Identity, TableCoversEveryGeneratedClass) {
  size_t classes = 0;
#define COUNT(pkg, cls) ++classes;
  QUOR_MSGS_FOR_EACH_MESSAGE(COUNT)
#undef COUNT
  EXPECT_EQ(classes, sizeof(kTable) / sizeof(kTable[0]));
}

TEST(Identity, DefinitionTextYieldsThePublishedMd5) {
  for (const auto& row : kTable) {
    // Service halves share their type string; their MD5 is checked below.
    int same_type = 0;
    for (const auto& other : kTable) same_type += std::string(other.type) == row.type;
    if (same_type > 1) continue;
    auto msg = row.make();
    SCOPED_TRACE(row.type);
    std::vector<std::string> own;
    std::map<std::string, std::vector<std::string>> nested;
    splitDefinition(msg->getDefinition(), &own, &nested);
    std::string text;
    EXPECT_EQ(md5Of(own, nested, &text), row.md5) << text;
  }
}

// The service MD5 covers the request's MD5 text followed by the response's.
TEST(Identity, ServiceMd5CoversBothHalves) {
  struct Pair {
    std::shared_ptr<quor::Msg> request, response;
  };
  std::vector<Pair> pairs;
  pairs.push_back({make<quor::std_srvs::SetBoolRequest>(), make<quor::std_srvs::SetBoolResponse>()});
  pairs.push_back({make<quor::tf::FrameGraphRequest>(), make<quor::tf::FrameGraphResponse>()});
  pairs.push_back({make<quor::controller_manager_msgs::ListControllersRequest>(),
                   make<quor::controller_manager_msgs::ListControllersResponse>()});
  pairs.push_back({make<quor::controller_manager_msgs::SwitchControllerRequest>(),
                   make<quor::controller_manager_msgs::SwitchControllerResponse>()});
  pairs.push_back({make<quor::ethercat::TriggerRequest>(), make<quor::ethercat::TriggerResponse>()});
  pairs.push_back({make<quor::upgrade::UpgradeRequest>(), make<quor::upgrade::UpgradeResponse>()});
  pairs.push_back({make<quor::peripheral::PeripheralSrvRequest>(), make<quor::peripheral::PeripheralSrvResponse>()});
  for (auto& p : pairs) {
    SCOPED_TRACE(p.request->getType());
    EXPECT_EQ(p.request->getType(), p.response->getType());
    EXPECT_EQ(p.request->getMD5(), p.response->getMD5());
    EXPECT_NE(p.request->getDefinition() + "x", p.response->getDefinition());
    std::string req_text, res_text;
    for (auto* half : {p.request.get(), p.response.get()}) {
      std::vector<std::string> own;
      std::map<std::string, std::vector<std::string>> nested;
      splitDefinition(half->getDefinition(), &own, &nested);
      md5Of(own, nested, half == p.request.get() ? &req_text : &res_text);
    }
    EXPECT_EQ(quor::test::md5Hex(req_text + res_text), p.request->getMD5());
  }
}

TEST(Identity, PublishedDefinitionTexts) {
  const std::string header = "================================================================================\n"
                             "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n";
  EXPECT_EQ(quor::diagnostic_msgs::DiagnosticValue().getDefinition(),
            "std_msgs/Header header\nint32 OK=0\nint32 WARN=1\nint32 ERROR=2\nint32 level\nstring name\n"
            "int32 code\nstring message\n" +
                header);
  EXPECT_EQ(quor::std_msgs::Float64Array().getDefinition(), "std_msgs/Header header\nfloat64[] data\n" + header);
  EXPECT_EQ(quor::controller_manager_msgs::SwitchControllerRequest().getDefinition(),
            "string[] start_controllers\nstring[] stop_controllers\nint32 strictness\nint32 BEST_EFFORT=1\n"
            "int32 STRICT=2\nbool start_asap\nfloat64 timeout\n");
  EXPECT_EQ(quor::sensor_msgs::JoyFeedback().getDefinition(),
            "uint8 TYPE_LED    = 0\nuint8 TYPE_RUMBLE = 1\nuint8 TYPE_BUZZER = 2\nuint8 type\nuint8 id\n"
            "float32 intensity\n");
  EXPECT_EQ(quor::upgrade::UpgradeRequest().getDefinition(),
            "int8 AUTO    = 1\nint8 MANUAL  = 2\nint8 RECOVE  = 3\nint8 CANCEL  = 4\nint8 VERSION = 5\n"
            "int8 MAX     = 6\nint8 cmd\nstring content\n");
  EXPECT_EQ(quor::peripheral::PeripheralSrvRequest().getDefinition(),
            "int8 LIGHT_EVT = 1\nint8 LIGHT_BAT = 2\nint8 SOUND     = 3\nint8 POWER_MGR = 5\nint8 JOYSTICK  = 6\n"
            "int8 DEV_MAX   = 7\nint8 CTRL_OFF   = 0\nint8 CTRL_ON    = 1\nint8 CTRL_CYCLE = 2\n"
            "int8 CTRL_MAX   = 3\nint8 COLOR_RED   = 1\nint8 COLOR_BLUE  = 3\nint8 COLOR_WHITE = 4\n"
            "int8 COLOR_MAX   = 5\nint8 JS_SETTING = 1\nint8 JS_CTRL_MODE = 2\nint8 JS_MAX  = 2\nint8 dev_type\n"
            "int8 dev_cmd\nuint8[] data\n");
  // Breadth-first order of nested types.
  auto order = [](const std::string& def) {
    std::string out;
    for (const auto& l : lines(def))
      if (l.rfind("MSG: ", 0) == 0) out += l.substr(5) + ",";
    return out;
  };
  EXPECT_EQ(order(quor::nav_msgs::Odometry().getDefinition()),
            "std_msgs/Header,geometry_msgs/PoseWithCovariance,geometry_msgs/TwistWithCovariance,"
            "geometry_msgs/Pose,geometry_msgs/Twist,geometry_msgs/Point,geometry_msgs/Quaternion,"
            "geometry_msgs/Vector3,");
  EXPECT_EQ(order(quor::visualization_msgs::Marker().getDefinition()),
            "std_msgs/Header,geometry_msgs/Pose,geometry_msgs/Vector3,std_msgs/ColorRGBA,geometry_msgs/Point,"
            "geometry_msgs/Quaternion,");
  EXPECT_EQ(order(quor::quor_msgs::TopicStatistics().getDefinition()), "quor_msgs/TopicInfo,");
  EXPECT_EQ(order(quor::diagnostic_msgs::DiagnosticArray().getDefinition()),
            "std_msgs/Header,diagnostic_msgs/DiagnosticStatus,diagnostic_msgs/KeyValue,");
}

TEST(Identity, TaskStateKeepsPaddedConstantsOutOfTheMd5) {
  std::string def = quor::task_state_msgs::TaskState().getDefinition();
  auto all = lines(def);
  ASSERT_GT(all.size(), 12u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(all[i].find('='), 25u) << all[i];
  for (int i = 5; i <= 11; ++i) EXPECT_EQ(all[i].find('='), 34u) << all[i];
  EXPECT_EQ(all[1], "int8 TASK_STATE_RUNNING  = 0");
}

TEST(Identity, ServiceTypeStringArrays) {
  EXPECT_STREQ(quor::controller_manager_msgs::SWITCHCONTROLLER, "controller_manager_msgs/SwitchController");
  EXPECT_STREQ(quor::controller_manager_msgs::LISTCONTROLLERS, "controller_manager_msgs/ListControllers");
  EXPECT_STREQ(quor::std_srvs::SETBOOL, "std_srvs/SetBool");
  EXPECT_STREQ(quor::tf::FRAMEGRAPH, "tf/FrameGraph");
  EXPECT_STREQ(quor::peripheral::PERIPHERALSRV, "peripheral/PeripheralSrv");
  EXPECT_STREQ(quor::ethercat::TRIGGER, "ethercat/Trigger");
  EXPECT_STREQ(quor::upgrade::UPGRADE, "upgrade/Upgrade");
  static_assert(std::is_same<quor::std_srvs::SetBool::Request, quor::std_srvs::SetBoolRequest>::value, "");
  static_assert(std::is_same<quor::std_srvs::SetBool::Response, quor::std_srvs::SetBoolResponse>::value, "");
}

TEST(Identity, ConstantsHaveTheirValues) {
  using quor::peripheral::PeripheralSrvRequest;
  using quor::visualization_msgs::Marker;
  EXPECT_EQ(Marker::ADD, Marker::MODIFY);
  EXPECT_EQ(Marker::DELETEALL, 3);
  EXPECT_EQ(Marker::TRIANGLE_LIST, 11);
  EXPECT_EQ(PeripheralSrvRequest::JS_MAX, 2);
  EXPECT_EQ(PeripheralSrvRequest::COLOR_WHITE, 4);
  EXPECT_EQ(quor::quor_msgs::TopicInfo::ID_DIAG, 19u);
  EXPECT_EQ(quor::quor_msgs::Log::FATAL, 16);
  EXPECT_EQ(quor::task_state_msgs::TaskState::TASK_STATE_UPGRAD_FAILED, 10);
  EXPECT_EQ(quor::diagnostic_msgs::DiagnosticStatus::STALE, 3);
  EXPECT_EQ(quor::sensor_msgs::JoyFeedback::TYPE_RUMBLE, 1);
  EXPECT_EQ(quor::upgrade::UpgradeRequest::RECOVE, 3);
  EXPECT_EQ(quor::controller_manager_msgs::SwitchControllerRequest::BEST_EFFORT, 1);
}

}  // namespace
