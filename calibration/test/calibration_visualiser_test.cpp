// The point/wheel-foot calibration program shows the robot model moving: for
// the joint positions it receives it publishes the transforms of the model's
// links on "/tf". The expected poses are computed here from the URDF file
// itself (read with tinyxml2, composed with Eigen), independently of the
// model reader, tree builder and publisher the program uses.
#include <tinyxml2.h>

#include <Eigen/Geometry>
#include <map>

#include <tf/tfMessage.h>

#include "ecat_relay/testing/harness.h"

using namespace ecat_test;
using quor::tf::tfMessage;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("calibration_visualiser_test"));

struct UrdfJoint {
  std::string parent, child;
  Eigen::Vector3d xyz{0, 0, 0}, rpy{0, 0, 0}, axis{1, 0, 0};
  // Child link frame in the parent link frame at joint angle q.
  Eigen::Isometry3d at(double q) const {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.translate(xyz);
    t.rotate(Eigen::AngleAxisd(rpy.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy.y(), Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(rpy.x(), Eigen::Vector3d::UnitX()));
    t.rotate(Eigen::AngleAxisd(q, axis.normalized()));
    return t;
  }
};

Eigen::Vector3d triple(const char* text) {
  Eigen::Vector3d v(0, 0, 0);
  if (text) std::sscanf(text, "%lf %lf %lf", &v.x(), &v.y(), &v.z());
  return v;
}

std::map<std::string, UrdfJoint> movingJoints(const fs::path& urdf) {
  std::map<std::string, UrdfJoint> joints;
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.LoadFile(urdf.c_str()), tinyxml2::XML_SUCCESS) << urdf;
  const auto* robot = doc.FirstChildElement("robot");
  if (!robot) return joints;
  for (const auto* j = robot->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    const std::string type = j->Attribute("type") ? j->Attribute("type") : "";
    if (type != "revolute" && type != "continuous") continue;
    UrdfJoint u;
    u.parent = j->FirstChildElement("parent")->Attribute("link");
    u.child = j->FirstChildElement("child")->Attribute("link");
    if (const auto* o = j->FirstChildElement("origin")) {
      u.xyz = triple(o->Attribute("xyz"));
      u.rpy = triple(o->Attribute("rpy"));
    }
    if (const auto* a = j->FirstChildElement("axis")) u.axis = triple(a->Attribute("xyz"));
    joints[j->Attribute("name")] = u;
  }
  return joints;
}

std::string frame(std::string name) { return name.empty() || name[0] != '/' ? name : name.substr(1); }

Eigen::Isometry3d fromMsg(const quor::geometry_msgs::TransformStamped& t) {
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  m.translate(Eigen::Vector3d(t.transform.translation.x, t.transform.translation.y, t.transform.translation.z));
  m.rotate(Eigen::Quaterniond(t.transform.rotation.w, t.transform.rotation.x, t.transform.rotation.y,
                              t.transform.rotation.z)
               .normalized());
  return m;
}

TEST(Visualiser, LinkPosesFollowTheMeasuredJointAngles) {
  World& w = world();
  w.robot("PF_KEST1A_0077");
  const char* src = std::getenv("QUOR_SOURCE_DIR");
  const fs::path source = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  const fs::path shipped = source / "config" / "etc" / "robot_description" / "pointfoot" / "PF_KEST1A" / "urdf";
  const fs::path installed = w.etc() / "robot_description" / "pointfoot" / "PF_KEST1A" / "urdf";
  fs::create_directories(installed);
  fs::copy_file(shipped / "robot.urdf", installed / "robot.urdf", fs::copy_options::overwrite_existing);
  const auto model = movingJoints(installed / "robot.urdf");
  const std::vector<std::string> names{"abad_L_Joint", "hip_L_Joint", "knee_L_Joint",
                                       "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"};
  for (const auto& n : names) ASSERT_TRUE(model.count(n)) << n;

  Collector<tfMessage> tf("/tf");
  quor::Publisher state_pub("RobotStatePointFoot", JointState());
  quor::nh()->advertise(state_pub, false, 50);
  Proc calib({bin("calibration")}, w.root / "visualiser.log");

  const std::vector<float> q{0.3f, -0.7f, 1.1f, -0.25f, 0.6f, -1.2f};
  JointState s;
  s.na = 6;
  s.q = q;
  s.v.assign(6, 0.0f);
  s.vd.assign(6, 0.0f);
  s.tau.assign(6, 0.0f);

  // The newest transform of each child link, once the program shows our angles.
  std::map<std::string, quor::geometry_msgs::TransformStamped> latest;
  auto shows = [&](const std::string& joint, float angle) {
    const UrdfJoint& u = model.at(joint);
    auto it = latest.find(u.child);
    return it != latest.end() && fromMsg(it->second).isApprox(u.at(angle), 1e-5);
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        state_pub.publish(s);
        for (const auto& m : tf.take())
          for (const auto& t : m.transforms) latest[frame(t.child_frame_id)] = t;
        return shows("knee_R_Joint", q[5]) && shows("abad_L_Joint", q[0]);
      },
      20s))
      << calib.output();

  // Every moving joint: parent, child and the pose of the child in the parent.
  for (size_t i = 0; i < names.size(); ++i) {
    const UrdfJoint& u = model.at(names[i]);
    ASSERT_TRUE(latest.count(u.child)) << names[i];
    const auto& t = latest.at(u.child);
    EXPECT_EQ(frame(t.header.frame_id), u.parent) << names[i];
    const Eigen::Isometry3d got = fromMsg(t), want = u.at(q[i]);
    EXPECT_LT((got.translation() - want.translation()).norm(), 1e-6) << names[i];
    EXPECT_TRUE(got.linear().isApprox(want.linear(), 1e-5)) << names[i] << "\n" << got.linear() << "\n" << want.linear();
  }
  // The knee links in the base frame: the whole leg chain composed.
  for (const auto& leg : {std::array<size_t, 3>{0, 1, 2}, std::array<size_t, 3>{3, 4, 5}}) {
    Eigen::Isometry3d got = Eigen::Isometry3d::Identity(), want = Eigen::Isometry3d::Identity();
    for (size_t i : leg) {
      got = got * fromMsg(latest.at(model.at(names[i]).child));
      want = want * model.at(names[i]).at(q[i]);
    }
    EXPECT_LT((got.translation() - want.translation()).norm(), 1e-6) << names[leg[2]];
    EXPECT_TRUE(got.linear().isApprox(want.linear(), 1e-5)) << names[leg[2]];
  }
  // A sanity anchor not derived from the composition code: with the abad at
  // 0.3 rad about x, the left hip origin (-0.077, 0.0205, 0) from the abad
  // origin (0.055, 0.105, -0.075) lands at y = 0.105 + 0.0205 cos 0.3.
  const Eigen::Isometry3d hip = fromMsg(latest.at("abad_L_Link")) * fromMsg(latest.at("hip_L_Link"));
  EXPECT_NEAR(hip.translation().x(), 0.055 - 0.077, 1e-6);
  EXPECT_NEAR(hip.translation().y(), 0.105 + 0.0205 * std::cos(0.3), 1e-6);
  EXPECT_NEAR(hip.translation().z(), -0.075 + 0.0205 * std::sin(0.3), 1e-6);
}

}  // namespace
