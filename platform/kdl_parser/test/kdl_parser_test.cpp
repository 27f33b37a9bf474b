// Tree builder: links, joints and inertias against a numpy reference that
// reads the same URDF.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <kdl/treefksolverpos_recursive.hpp>

#include "platform/kdl_parser/kdl_parser.h"
#include "quor/testing/proc.h"
#include "platform/urdf/testing/test_robot.h"

namespace {

struct Reference {
  std::map<std::string, std::vector<double>> pose;     // x y z, R row-major
  std::map<std::string, std::vector<double>> inertia;  // m, cog, I about origin
};

Reference runReference(const std::string& urdf, const std::map<std::string, double>& q) {
  std::string cmd = "/usr/bin/python3 " + std::string(std::getenv("QUOR_SOURCE_DIR")) +
                    "/platform/kdl_parser/test/urdf_reference.py " + urdf;
  for (const auto& kv : q) cmd += " " + kv.first + "=" + std::to_string(kv.second);
  Reference ref;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return ref;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    (kind == "pose" ? ref.pose : ref.inertia)[name] = v;
  }
  ::pclose(p);
  return ref;
}

class TreeBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = quortest::writeFile(dir_.path() + "/robot.urdf", quortest::kTestRobotUrdf);
    ASSERT_TRUE(model_.initFile(path_));
    ASSERT_TRUE(quor::kdl_parser::treeFromUrdfModel(model_, tree_));
  }
  quortest::TempDir dir_;
  std::string path_;
  quorurdf::Model model_;
  KDL::Tree tree_{"root"};
};

TEST_F(TreeBuilder, RootIsTheUrdfRootLink) {
  EXPECT_EQ(tree_.getRootSegment()->first, "base_Link");
  EXPECT_EQ(tree_.getSegments().count("root"), 0u);
  EXPECT_EQ(tree_.getNrOfSegments(), 5u);
  EXPECT_EQ(tree_.getNrOfJoints(), 4u);  // the fixed joint has no coordinate
  const auto& segs = tree_.getSegments();
  EXPECT_EQ(GetTreeElementParent(segs.find("tool")->second)->first, "slider");
  EXPECT_EQ(GetTreeElementSegment(segs.find("tool")->second).getJoint().getType(), KDL::Joint::Fixed);
  EXPECT_EQ(GetTreeElementSegment(segs.find("slider")->second).getJoint().getType(), KDL::Joint::TransAxis);
  EXPECT_EQ(GetTreeElementSegment(segs.find("twin")->second).getJoint().getName(), "shoulder_twin");
  auto mimic = model_.getJoint("shoulder_twin")->mimic;
  ASSERT_TRUE(mimic);
  EXPECT_EQ(mimic->joint_name, "shoulder");
  EXPECT_DOUBLE_EQ(mimic->multiplier, 2.0);
  EXPECT_DOUBLE_EQ(mimic->offset, 0.1);
}

TEST_F(TreeBuilder, ForwardKinematicsMatchReference) {
  const std::vector<std::map<std::string, double>> cases = {
      {{"shoulder", 0.0}, {"extend", 0.0}, {"spin", 0.0}},
      {{"shoulder", 0.7}, {"extend", 0.25}, {"spin", -1.3}},
      {{"shoulder", -2.1}, {"extend", -0.4}, {"spin", 3.0}},
  };
  KDL::TreeFkSolverPos_recursive fk(tree_);
  for (auto q : cases) {
    q["shoulder_twin"] = 2.0 * q["shoulder"] + 0.1;  // as the mimic record says
    KDL::JntArray joints(tree_.getNrOfJoints());
    for (const auto& seg : tree_.getSegments()) {
      const auto& el = seg.second;
      const KDL::Joint& j = GetTreeElementSegment(el).getJoint();
      if (j.getType() != KDL::Joint::Fixed) joints(GetTreeElementQNr(el)) = q.at(j.getName());
    }
    Reference ref = runReference(path_, q);
    ASSERT_EQ(ref.pose.size(), 6u) << "reference failed";
    for (const auto& r : ref.pose) {
      KDL::Frame f;
      ASSERT_GE(fk.JntToCart(joints, f, r.first), 0) << r.first;
      const auto& v = r.second;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.p(i), v[i], 1e-9) << r.first;
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(f.M(i, k), v[3 + 3 * i + k], 1e-9) << r.first;
    }
  }
}

TEST_F(TreeBuilder, InertiaInLinkFrame) {
  Reference ref = runReference(path_, {});
  ASSERT_EQ(ref.inertia.count("arm"), 1u);
  const auto& v = ref.inertia["arm"];
  const KDL::RigidBodyInertia& in = GetTreeElementSegment(tree_.getSegments().find("arm")->second).getInertia();
  EXPECT_NEAR(in.getMass(), v[0], 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(in.getCOG()(i), v[1 + i], 1e-12);
  KDL::RotationalInertia rot = in.getRotationalInertia();
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(rot.data[i], v[4 + i], 1e-12) << i;
}

TEST(TreeBuilderInput, BadDescriptionsAreRefused) {
  quortest::TempDir dir;
  const std::string good_joint =
      R"(<joint name="j" type="revolute"><parent link="a"/><child link="b"/><limit lower="0" upper="1" effort="1" velocity="1"/>)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not xml", "robot name=x"},
      {"cut off", std::string(quortest::kTestRobotUrdf).substr(0, 300)},
      {"no links", R"(<robot name="x"/>)"},
      {"nan origin", R"(<robot name="x"><link name="a"/><link name="b"/>)" + good_joint +
                         R"(<origin xyz="nan 0 0"/></joint></robot>)"},
      {"inf axis", R"(<robot name="x"><link name="a"/><link name="b"/>)" + good_joint +
                       R"(<axis xyz="inf 0 0"/></joint></robot>)"},
      {"zero axis", R"(<robot name="x"><link name="a"/><link name="b"/>)" + good_joint +
                        R"(<axis xyz="0 0 0"/></joint></robot>)"},
      // Two links that are each other's child, beside the root link r.
      {"loop beside the root", R"(<robot name="x"><link name="r"/><link name="a"/><link name="b"/>)" + good_joint +
                                   R"(</joint><joint name="k" type="fixed"><parent link="b"/><child link="a"/>)"
                                   R"(</joint></robot>)"},
  };
  for (const auto& c : cases) {
    quorurdf::Model model;
    KDL::Tree tree("root");
    std::string path = quortest::writeFile(dir.path() + "/bad.urdf", c.second);
    bool ok = model.initFile(path) && quor::kdl_parser::treeFromUrdfModel(model, tree);
    EXPECT_FALSE(ok) << c.first;
    // A refused description leaves the caller's tree as it was.
    EXPECT_EQ(tree.getRootSegment()->first, "root") << c.first;
    EXPECT_EQ(tree.getNrOfSegments(), 0u) << c.first;
  }
  quorurdf::Model model;
  EXPECT_FALSE(model.initFile(dir.path() + "/missing.urdf"));
  EXPECT_FALSE(model.getRoot());
}

}  // namespace
