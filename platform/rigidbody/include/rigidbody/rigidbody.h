#pragma once
// Rigid-body models and their kinematics and dynamics (Featherstone's
// recursions on Eigen), built from URDF (urdfdom) and SRDF (tinyxml2).
//
// Conventions:
// - Joint 0 is "universe". Joints are numbered depth first from the root link;
//   the children of a link are visited in the order of their joint names.
// - Fixed joints are merged into the moving parent: the child's inertia is
//   added to the parent body, and the fixed joint and the child link stay as
//   frames (FIXED_JOINT and BODY) attached to the moving parent joint.
// - Root joints: none (fixed base), free flyer (nq 7, nv 6) with
//   q = (x, y, z, qx, qy, qz, qw) and v the base twist in the base (LOCAL)
//   frame, or translation + ZYX Euler angles (nq 6, nv 6) with
//   q = (x, y, z, yaw, pitch, roll), R = Rz(yaw) Ry(pitch) Rx(roll) and
//   v = dq/dt. The root joint is one joint of the model, index 1, named
//   "root_joint".
// - Revolute and continuous joints have nq = nv = 1 (a continuous joint is
//   its angle), prismatic joints nq = nv = 1.
// - Six-vectors and 6-row Jacobians put the linear part first.
// - Gravity is (0, 0, -9.81) in the world frame.
// - Rotor inertia and gear ratio are model parameters (loaded from SRDF);
//   crba and computeMinverse leave them out.
// - Look-ups of absent names return nframes (frames) or njoints (joints).
#include <map>
#include <string>
#include <vector>

#include "rigidbody/spatial.h"

namespace rbd {

using JointIndex = std::size_t;
using FrameIndex = std::size_t;

enum class JointType { Universe, Revolute, Prismatic, FreeFlyer, TranslationZYX };
enum class RootJoint { None, FreeFlyer, TranslationZYX };

enum FrameType { OP_FRAME = 0x1, JOINT = 0x2, FIXED_JOINT = 0x4, BODY = 0x8, SENSOR = 0x10 };
constexpr int ALL_FRAME_TYPES = OP_FRAME | JOINT | FIXED_JOINT | BODY | SENSOR;

enum ReferenceFrame { WORLD = 0, LOCAL = 1, LOCAL_WORLD_ALIGNED = 2 };

struct JointModel {
  JointType type = JointType::Universe;
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();  // unit axis for 1-dof joints
  int idx_q = 0, idx_v = 0, nq = 0, nv = 0;
};

struct Frame {
  std::string name;
  JointIndex parent = 0;        // joint that carries the frame
  FrameIndex previousFrame = 0; // frame of the parent link or joint
  SE3 placement;                // relative to the parent joint
  FrameType type = OP_FRAME;
};

class Model {
 public:
  std::string name;
  int nq = 0, nv = 0, njoints = 0, nbodies = 0, nframes = 0;
  std::vector<std::string> names;       // joint names, index = joint index
  std::vector<JointIndex> parents;
  std::vector<SE3> jointPlacements;     // placement of the joint in its parent joint's frame
  std::vector<Inertia> inertias;        // body of each joint, in the joint frame
  std::vector<JointModel> joints;
  std::vector<int> idx_qs, idx_vs, nqs, nvs;
  std::vector<std::vector<JointIndex>> supports;  // joints from the root to each joint, itself included
  std::vector<std::vector<JointIndex>> subtrees;  // each joint and its descendants
  std::vector<Frame> frames;
  Motion gravity{Eigen::Vector3d(0, 0, -9.81), Eigen::Vector3d::Zero()};

  Eigen::VectorXd lowerPositionLimit, upperPositionLimit;  // nq
  Eigen::VectorXd effortLimit, velocityLimit;              // nv
  Eigen::VectorXd damping, friction;                       // nv
  Eigen::VectorXd rotorInertia, rotorGearRatio;            // nv
  std::map<std::string, Eigen::VectorXd> referenceConfigurations;

  // Frame index of the name among the frames whose type is in `types`;
  // nframes when none. Throws std::invalid_argument when several match.
  FrameIndex getFrameId(const std::string& name, int types = ALL_FRAME_TYPES) const;
  bool existFrame(const std::string& name, int types = ALL_FRAME_TYPES) const;
  JointIndex getJointId(const std::string& name) const;
  bool existJointName(const std::string& name) const;
  FrameIndex getBodyId(const std::string& name) const { return getFrameId(name, BODY); }

  // Adds a joint below `parent`; returns its index.
  JointIndex addJoint(JointIndex parent, const JointModel& joint, const SE3& placement,
                      const std::string& name);
  FrameIndex addFrame(const Frame& frame);
};

class Data {
 public:
  explicit Data(const Model& model);
  Data() = default;

  std::vector<SE3> oMi, liMi, oMf;
  std::vector<Motion> v, a, a_gf, vJ, cJ;  // per joint, in the joint frame
  std::vector<Force> f, h;
  std::vector<Matrix6x> S;                 // motion subspace of each joint, joint frame
  Matrix6x J;                              // joint Jacobians, WORLD (spatial at the world origin)
  Eigen::MatrixXd M, Minv;
  Eigen::VectorXd nle, g, tau, ddq;
  std::vector<Matrix6d> oYcrb;             // composite inertias, world frame
  std::vector<double> mass;                // subtree masses (mass[0] whole body)
  std::vector<Eigen::Vector3d> com, vcom, acom;  // subtree centres of mass, world
  Matrix3x Jcom;
  Matrix6x Ag;                             // centroidal momentum matrix
  Force hg, dhg;                           // centroidal momentum and its rate
  Matrix6d Ig = Matrix6d::Zero();          // centroidal composite inertia
};

// ---- model building ---------------------------------------------------------
void buildModel(const std::string& urdf_file, RootJoint root, Model& model);
void buildModelFromXML(const std::string& urdf_xml, RootJoint root, Model& model);
// Named reference configurations (<group_state>) of an SRDF file: each is the
// neutral configuration with the listed joints set.
void loadReferenceConfigurations(Model& model, const std::string& srdf_file, bool verbose = false);
// <rotor_params><joint name=".." rotor_inertia=".." gear_ratio=".."/></rotor_params>
// sets the rotor inertia and gear ratio of 1-dof joints; false when the file has none.
bool loadRotorParameters(Model& model, const std::string& srdf_file, bool verbose = false);

// ---- configuration space ----------------------------------------------------
Eigen::VectorXd neutral(const Model& model);
void normalize(const Model& model, Eigen::Ref<Eigen::VectorXd> q);
// q (+) v: the configuration reached by moving with velocity v for one unit of time.
Eigen::VectorXd integrate(const Model& model, const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// ---- kinematics -------------------------------------------------------------
// Sizes are checked: std::invalid_argument on a q of size != nq or v != nv.
void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q);
void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
void forwardKinematics(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                       const Eigen::VectorXd& a);
void updateFramePlacements(const Model& model, Data& data);
const SE3& updateFramePlacement(const Model& model, Data& data, FrameIndex frame);
// data.J from the last forward kinematics.
void computeJointJacobians(const Model& model, Data& data);
const Matrix6x& computeJointJacobians(const Model& model, Data& data, const Eigen::VectorXd& q);
// Frame Jacobian from data.J and data.oMi; J is resized to 6 x nv.
void getFrameJacobian(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf, Matrix6x& J);
void getJointJacobian(const Model& model, const Data& data, JointIndex joint, ReferenceFrame rf, Matrix6x& J);
// Frame velocity / spatial acceleration / classical acceleration (spatial plus
// w x v on the linear part, in the chosen axes) from the last forward kinematics.
Motion getFrameVelocity(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf = LOCAL);
Motion getFrameAcceleration(const Model& model, const Data& data, FrameIndex frame, ReferenceFrame rf = LOCAL);
Motion getFrameClassicalAcceleration(const Model& model, const Data& data, FrameIndex frame,
                                     ReferenceFrame rf = LOCAL);

// ---- dynamics ---------------------------------------------------------------
// Joint-space inertia matrix (full, symmetric) into data.M.
const Eigen::MatrixXd& crba(const Model& model, Data& data, const Eigen::VectorXd& q);
const Eigen::VectorXd& rnea(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                            const Eigen::VectorXd& a);
const Eigen::VectorXd& nonLinearEffects(const Model& model, Data& data, const Eigen::VectorXd& q,
                                        const Eigen::VectorXd& v);
const Eigen::VectorXd& computeGeneralizedGravity(const Model& model, Data& data, const Eigen::VectorXd& q);
// Inverse of the joint-space inertia (full, symmetric) into data.Minv.
const Eigen::MatrixXd& computeMinverse(const Model& model, Data& data, const Eigen::VectorXd& q);
// Joint accelerations for torques tau (no contacts) into data.ddq.
const Eigen::VectorXd& forwardDynamics(const Model& model, Data& data, const Eigen::VectorXd& q,
                                       const Eigen::VectorXd& v, const Eigen::VectorXd& tau);
// Placements, velocities (zero acceleration), data.J, data.M, data.nle,
// centre of mass with velocity and data.Jcom.
void computeAllTerms(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// ---- centre of mass and centroidal quantities -------------------------------
const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q);
const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q,
                                    const Eigen::VectorXd& v);
const Eigen::Vector3d& centerOfMass(const Model& model, Data& data, const Eigen::VectorXd& q,
                                    const Eigen::VectorXd& v, const Eigen::VectorXd& a);
// From the last forward kinematics (its order decides position, velocity,
// acceleration).
void centerOfMassFromKinematics(const Model& model, Data& data, int order);
const Matrix3x& jacobianCenterOfMass(const Model& model, Data& data, const Eigen::VectorXd& q);
// Centroidal momentum matrix Ag, momentum hg and inertia Ig.
const Matrix6x& ccrba(const Model& model, Data& data, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
// Rate of the centroidal momentum from the last forward kinematics with
// velocity and acceleration (gravity not included); also sets hg and com.
const Force& computeCentroidalMomentumTimeVariation(const Model& model, Data& data);

double computeTotalMass(const Model& model);

}  // namespace rbd
