#include "platform/kdl_parser/kdl_parser.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace quor {
namespace kdl_parser {
namespace {

bool finite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

bool toFrame(const urdf::Pose& pose, KDL::Frame* frame) {
  const auto& p = pose.position;
  const auto& r = pose.rotation;
  if (!finite({p.x, p.y, p.z, r.x, r.y, r.z, r.w})) return false;
  *frame = KDL::Frame(KDL::Rotation::Quaternion(r.x, r.y, r.z, r.w), KDL::Vector(p.x, p.y, p.z));
  return true;
}

bool toJoint(const urdf::Joint& j, const KDL::Frame& parent_to_joint, KDL::Joint* joint) {
  switch (j.type) {
    case urdf::Joint::REVOLUTE:
    case urdf::Joint::CONTINUOUS:
    case urdf::Joint::PRISMATIC: {
      KDL::Vector axis(j.axis.x, j.axis.y, j.axis.z);
      if (!finite({axis.x(), axis.y(), axis.z()}) || axis.Norm() < 1e-12) {
        std::fprintf(stderr, "Joint '%s' has no usable axis\n", j.name.c_str());
        return false;
      }
      axis.Normalize();
      auto type = j.type == urdf::Joint::PRISMATIC ? KDL::Joint::TransAxis : KDL::Joint::RotAxis;
      *joint = KDL::Joint(j.name, parent_to_joint.p, parent_to_joint.M * axis, type);
      return true;
    }
    case urdf::Joint::FIXED:
      *joint = KDL::Joint(j.name, KDL::Joint::Fixed);
      return true;
    default:
      std::fprintf(stderr, "Joint '%s' is neither revolute, continuous, prismatic nor fixed: held fixed\n",
                   j.name.c_str());
      *joint = KDL::Joint(j.name, KDL::Joint::Fixed);
      return true;
  }
}

bool toInertia(const urdf::Link& link, KDL::RigidBodyInertia* inertia) {
  *inertia = KDL::RigidBodyInertia();
  if (!link.inertial) return true;
  const urdf::Inertial& in = *link.inertial;
  KDL::Frame link_to_cog;
  if (!toFrame(in.origin, &link_to_cog) ||
      !finite({in.mass, in.ixx, in.iyy, in.izz, in.ixy, in.ixz, in.iyz})) {
    std::fprintf(stderr, "Link '%s' has a non-finite inertia\n", link.name.c_str());
    return false;
  }
  // The URDF tensor is about the centre of mass in the inertial frame;
  // moved into the link frame.
  KDL::RigidBodyInertia at_cog(in.mass, KDL::Vector::Zero(),
                               KDL::RotationalInertia(in.ixx, in.iyy, in.izz, in.ixy, in.ixz, in.iyz));
  *inertia = link_to_cog * at_cog;
  return true;
}

bool addChildren(const urdf::Link& parent, KDL::Tree& tree, int depth) {
  if (depth > 10000) {
    std::fprintf(stderr, "URDF tree deeper than 10000 links\n");
    return false;
  }
  for (const auto& child : parent.child_links) {
    if (!child) continue;
    const auto& joint = child->parent_joint;
    if (!joint) {
      std::fprintf(stderr, "Link '%s' has no parent joint\n", child->name.c_str());
      return false;
    }
    KDL::Frame parent_to_joint;
    if (!toFrame(joint->parent_to_joint_origin_transform, &parent_to_joint)) {
      std::fprintf(stderr, "Joint '%s' has a non-finite origin\n", joint->name.c_str());
      return false;
    }
    KDL::Joint kdl_joint;
    KDL::RigidBodyInertia inertia;
    if (!toJoint(*joint, parent_to_joint, &kdl_joint) || !toInertia(*child, &inertia)) return false;
    KDL::Segment segment(child->name, kdl_joint, parent_to_joint, inertia);
    if (!tree.addSegment(segment, parent.name)) {
      std::fprintf(stderr, "Link '%s' cannot be added under '%s'\n", child->name.c_str(), parent.name.c_str());
      return false;
    }
    if (!addChildren(*child, tree, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool treeFromUrdfModel(const quorurdf::Model& model, KDL::Tree& tree) {
  auto root = model.getRoot();
  if (!root) {
    std::fprintf(stderr, "URDF model has no root link\n");
    return false;
  }
  KDL::Tree built(root->name);
  if (!addChildren(*root, built, 0)) return false;
  tree = built;
  return true;
}

}  // namespace kdl_parser
}  // namespace quor
