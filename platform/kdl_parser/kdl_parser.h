#pragma once
// Builds an orocos-kdl tree from a URDF model.
//
// The URDF root link becomes the tree's root: the tree the caller passes
// (named "root" by convention) is replaced by one whose root segment is the
// URDF root link, so frame names in the tree, and on "/tf", are exactly the
// URDF link names and no extra "root" frame appears. Every other link is a
// segment named after the link, hung on its parent link by its joint:
// revolute and continuous joints rotate and prismatic joints slide about
// the joint axis at the joint origin; fixed joints (and floating and planar
// joints, which a tree cannot move) are fixed. The root link's inertia has no
// segment to live in and is dropped.
#include <kdl/tree.hpp>

#include "platform/urdf/model.h"

namespace quor {
namespace kdl_parser {

// False (reason on standard error) when the model has no root, a joint or
// inertia holds a non-finite number, or a link cannot be added; the tree is
// then left as it was.
bool treeFromUrdfModel(const quorurdf::Model& model, KDL::Tree& tree);

}  // namespace kdl_parser
}  // namespace quor
