// Model construction: joint tree, frames, URDF and SRDF readers.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <tinyxml2.h>
#include <urdf_parser/urdf_parser.h>

#include "rigidbody/rigidbody.h"

namespace rbd {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

void appendVector(Eigen::VectorXd& v, int n, double value) {
  Eigen::Index old = v.size();
  v.conservativeResize(old + n);
  v.tail(n).setConstant(value);
}
}  // namespace

FrameIndex Model::getFrameId(const std::string& frame_name, int types) const {
  FrameIndex found = static_cast<FrameIndex>(nframes);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].name == frame_name && (frames[i].type & types)) {
      if (found != static_cast<FrameIndex>(nframes))
        throw std::invalid_argument("Several frames match the filter - please specify the FrameType");
      found = i;
    }
  }
  return found;
}

bool Model::existFrame(const std::string& frame_name, int types) const {
  for (const auto& f : frames)
    if (f.name == frame_name && (f.type & types)) return true;
  return false;
}

JointIndex Model::getJointId(const std::string& joint_name) const {
  auto it = std::find(names.begin(), names.end(), joint_name);
  return static_cast<JointIndex>(it - names.begin());
}

bool Model::existJointName(const std::string& joint_name) const {
  return std::find(names.begin(), names.end(), joint_name) != names.end();
}

JointIndex Model::addJoint(JointIndex parent, const JointModel& joint_in, const SE3& placement,
                           const std::string& joint_name) {
  if (njoints == 0) {
    // The universe joint comes first.
    names.push_back("universe");
    parents.push_back(0);
    jointPlacements.push_back(SE3());
    inertias.push_back(Inertia());
    joints.push_back(JointModel());
    idx_qs.push_back(0);
    idx_vs.push_back(0);
    nqs.push_back(0);
    nvs.push_back(0);
    supports.push_back({});
    subtrees.push_back({});
    njoints = nbodies = 1;
  }
  if (joint_in.type == JointType::Universe) return 0;
  if (parent >= static_cast<JointIndex>(njoints)) throw std::invalid_argument("addJoint: unknown parent joint");
  JointModel j = joint_in;
  switch (j.type) {
    case JointType::Revolute:
    case JointType::Prismatic: j.nq = j.nv = 1; break;
    case JointType::FreeFlyer: j.nq = 7; j.nv = 6; break;
    case JointType::TranslationZYX: j.nq = 6; j.nv = 6; break;
    default: break;
  }
  j.idx_q = nq;
  j.idx_v = nv;
  JointIndex id = static_cast<JointIndex>(njoints);
  names.push_back(joint_name);
  parents.push_back(parent);
  jointPlacements.push_back(placement);
  inertias.push_back(Inertia());
  joints.push_back(j);
  idx_qs.push_back(j.idx_q);
  idx_vs.push_back(j.idx_v);
  nqs.push_back(j.nq);
  nvs.push_back(j.nv);
  std::vector<JointIndex> sup = supports[parent];
  sup.push_back(id);
  supports.push_back(sup);
  subtrees.push_back({});
  for (JointIndex s : sup) subtrees[s].push_back(id);
  subtrees[0].push_back(id);
  nq += j.nq;
  nv += j.nv;
  ++njoints;
  ++nbodies;

  double lo = -kInf, hi = kInf;
  appendVector(lowerPositionLimit, j.nq, lo);
  appendVector(upperPositionLimit, j.nq, hi);
  if (j.type == JointType::FreeFlyer) {
    lowerPositionLimit.segment(j.idx_q + 3, 4).setConstant(-1.0);
    upperPositionLimit.segment(j.idx_q + 3, 4).setConstant(1.0);
  }
  appendVector(effortLimit, j.nv, kInf);
  appendVector(velocityLimit, j.nv, kInf);
  appendVector(damping, j.nv, 0.0);
  appendVector(friction, j.nv, 0.0);
  appendVector(rotorInertia, j.nv, 0.0);
  appendVector(rotorGearRatio, j.nv, 1.0);
  for (auto& rc : referenceConfigurations) {
    Eigen::Index old = rc.second.size();
    rc.second.conservativeResize(old + j.nq);
    rc.second.tail(j.nq).setZero();
  }
  return id;
}

FrameIndex Model::addFrame(const Frame& frame) {
  frames.push_back(frame);
  nframes = static_cast<int>(frames.size());
  return frames.size() - 1;
}

Data::Data(const Model& model) {
  std::size_t nj = static_cast<std::size_t>(model.njoints);
  oMi.assign(nj, SE3());
  liMi.assign(nj, SE3());
  oMf.assign(model.frames.size(), SE3());
  v.assign(nj, Motion());
  a.assign(nj, Motion());
  a_gf.assign(nj, Motion());
  vJ.assign(nj, Motion());
  cJ.assign(nj, Motion());
  f.assign(nj, Force());
  h.assign(nj, Force());
  S.resize(nj);
  for (std::size_t i = 0; i < nj; ++i) S[i] = Matrix6x::Zero(6, model.nvs[i]);
  J = Matrix6x::Zero(6, model.nv);
  M = Eigen::MatrixXd::Zero(model.nv, model.nv);
  Minv = Eigen::MatrixXd::Zero(model.nv, model.nv);
  nle = g = tau = ddq = Eigen::VectorXd::Zero(model.nv);
  oYcrb.assign(nj, Matrix6d::Zero());
  mass.assign(nj, 0.0);
  com.assign(nj, Eigen::Vector3d::Zero());
  vcom.assign(nj, Eigen::Vector3d::Zero());
  acom.assign(nj, Eigen::Vector3d::Zero());
  Jcom = Matrix3x::Zero(3, model.nv);
  Ag = Matrix6x::Zero(6, model.nv);
}

// ---- URDF -------------------------------------------------------------------
namespace {

SE3 poseToSE3(const urdf::Pose& p) {
  double x, y, z, w;
  p.rotation.getQuaternion(x, y, z, w);
  Eigen::Quaterniond q(w, x, y, z);
  return SE3(q.normalized().toRotationMatrix(), Eigen::Vector3d(p.position.x, p.position.y, p.position.z));
}

Inertia linkInertia(const urdf::LinkConstSharedPtr& link) {
  if (!link->inertial) return Inertia();
  const urdf::Inertial& in = *link->inertial;
  Eigen::Matrix3d I;
  I << in.ixx, in.ixy, in.ixz, in.ixy, in.iyy, in.iyz, in.ixz, in.iyz, in.izz;
  SE3 o = poseToSE3(in.origin);
  return Inertia(in.mass, o.translation(), o.rotation() * I * o.rotation().transpose());
}

void addBody(Model& model, JointIndex joint, const Inertia& body) {
  model.inertias[joint] = model.inertias[joint] + body;
}

void visitLink(Model& model, const urdf::LinkConstSharedPtr& link, JointIndex parent_joint,
               const SE3& link_in_joint, FrameIndex link_frame) {
  std::vector<urdf::JointSharedPtr> children(link->child_joints.begin(), link->child_joints.end());
  std::sort(children.begin(), children.end(),
            [](const urdf::JointSharedPtr& a, const urdf::JointSharedPtr& b) { return a->name < b->name; });
  for (const auto& uj : children) {
    urdf::LinkConstSharedPtr child;
    for (const auto& l : link->child_links)
      if (l->name == uj->child_link_name) child = l;
    if (!child) throw std::invalid_argument("URDF joint " + uj->name + " has no child link");
    SE3 placement = link_in_joint * poseToSE3(uj->parent_to_joint_origin_transform);
    Inertia body = linkInertia(child);
    switch (uj->type) {
      case urdf::Joint::REVOLUTE:
      case urdf::Joint::CONTINUOUS:
      case urdf::Joint::PRISMATIC: {
        JointModel jm;
        jm.type = uj->type == urdf::Joint::PRISMATIC ? JointType::Prismatic : JointType::Revolute;
        Eigen::Vector3d axis(uj->axis.x, uj->axis.y, uj->axis.z);
        if (axis.norm() < 1e-12) throw std::invalid_argument("URDF joint " + uj->name + " has a zero axis");
        jm.axis = axis.normalized();
        JointIndex id = model.addJoint(parent_joint, jm, placement, uj->name);
        int iv = model.idx_vs[id], iq = model.idx_qs[id];
        if (uj->limits) {
          model.effortLimit[iv] = uj->limits->effort;
          model.velocityLimit[iv] = uj->limits->velocity;
          if (uj->type != urdf::Joint::CONTINUOUS) {
            model.lowerPositionLimit[iq] = uj->limits->lower;
            model.upperPositionLimit[iq] = uj->limits->upper;
          }
        }
        if (uj->dynamics) {
          model.damping[iv] = uj->dynamics->damping;
          model.friction[iv] = uj->dynamics->friction;
        }
        Frame jf{uj->name, id, link_frame, SE3(), JOINT};
        FrameIndex jfi = model.addFrame(jf);
        Frame bf{child->name, id, jfi, SE3(), BODY};
        FrameIndex bfi = model.addFrame(bf);
        addBody(model, id, body);
        visitLink(model, child, id, SE3(), bfi);
        break;
      }
      case urdf::Joint::FIXED: {
        Frame jf{uj->name, parent_joint, link_frame, placement, FIXED_JOINT};
        FrameIndex jfi = model.addFrame(jf);
        Frame bf{child->name, parent_joint, jfi, placement, BODY};
        FrameIndex bfi = model.addFrame(bf);
        addBody(model, parent_joint, body.se3Action(placement));
        visitLink(model, child, parent_joint, placement, bfi);
        break;
      }
      default:
        throw std::invalid_argument("URDF joint " + uj->name + ": only revolute, continuous, prismatic and fixed joints are supported");
    }
  }
}

}  // namespace

void buildModelFromXML(const std::string& xml, RootJoint root, Model& model) {
  urdf::ModelInterfaceSharedPtr urdf_model = urdf::parseURDF(xml);
  if (!urdf_model || !urdf_model->getRoot()) throw std::invalid_argument("invalid URDF model");
  model = Model();
  model.name = urdf_model->getName();
  model.addJoint(0, JointModel(), SE3(), "universe");
  model.addFrame(Frame{"universe", 0, 0, SE3(), FIXED_JOINT});
  urdf::LinkConstSharedPtr root_link = urdf_model->getRoot();
  JointIndex root_joint = 0;
  FrameIndex parent_frame = 0;
  if (root != RootJoint::None) {
    JointModel jm;
    jm.type = root == RootJoint::FreeFlyer ? JointType::FreeFlyer : JointType::TranslationZYX;
    root_joint = model.addJoint(0, jm, SE3(), "root_joint");
    parent_frame = model.addFrame(Frame{"root_joint", root_joint, 0, SE3(), JOINT});
  }
  FrameIndex bf = model.addFrame(Frame{root_link->name, root_joint, parent_frame, SE3(), BODY});
  addBody(model, root_joint, linkInertia(root_link));
  visitLink(model, root_link, root_joint, SE3(), bf);
}

void buildModel(const std::string& urdf_file, RootJoint root, Model& model) {
  std::ifstream in(urdf_file);
  if (!in) throw std::invalid_argument("cannot open URDF file " + urdf_file);
  std::stringstream ss;
  ss << in.rdbuf();
  buildModelFromXML(ss.str(), root, model);
}

// ---- SRDF -------------------------------------------------------------------
namespace {
void loadSrdf(const std::string& file, tinyxml2::XMLDocument& doc, tinyxml2::XMLElement*& robot) {
  if (doc.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
    throw std::invalid_argument("cannot read SRDF file " + file + ": " + doc.ErrorStr());
  robot = doc.FirstChildElement("robot");
  if (!robot) throw std::invalid_argument("SRDF file " + file + " has no <robot> element");
}
}  // namespace

void loadReferenceConfigurations(Model& model, const std::string& srdf_file, bool verbose) {
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* robot = nullptr;
  loadSrdf(srdf_file, doc, robot);
  for (auto* gs = robot->FirstChildElement("group_state"); gs; gs = gs->NextSiblingElement("group_state")) {
    const char* name = gs->Attribute("name");
    if (!name) throw std::invalid_argument("SRDF group_state without a name");
    Eigen::VectorXd q = neutral(model);
    for (auto* j = gs->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
      const char* jn = j->Attribute("name");
      const char* val = j->Attribute("value");
      if (!jn || !val) throw std::invalid_argument("SRDF group_state joint needs name and value");
      JointIndex id = model.getJointId(jn);
      if (id >= static_cast<JointIndex>(model.njoints)) {
        if (verbose) fprintf(stderr, "SRDF joint %s is not in the model\n", jn);
        continue;
      }
      std::istringstream vs(val);
      vs.imbue(std::locale::classic());
      int nqj = model.nqs[id];
      for (int k = 0; k < nqj; ++k) {
        double x;
        if (!(vs >> x)) throw std::invalid_argument(std::string("SRDF joint ") + jn + " needs " + std::to_string(nqj) + " values");
        q[model.idx_qs[id] + k] = x;
      }
    }
    model.referenceConfigurations[name] = q;
  }
}

bool loadRotorParameters(Model& model, const std::string& srdf_file, bool verbose) {
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* robot = nullptr;
  loadSrdf(srdf_file, doc, robot);
  auto* rp = robot->FirstChildElement("rotor_params");
  if (!rp) return false;
  for (auto* j = rp->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    const char* jn = j->Attribute("name");
    if (!jn) throw std::invalid_argument("SRDF rotor_params joint without a name");
    JointIndex id = model.getJointId(jn);
    if (id >= static_cast<JointIndex>(model.njoints) || model.nvs[id] != 1) {
      if (verbose) fprintf(stderr, "SRDF rotor joint %s is not a 1-dof joint of the model\n", jn);
      continue;
    }
    double inertia = 0, ratio = 1;
    if (j->QueryDoubleAttribute("rotor_inertia", &inertia) != tinyxml2::XML_SUCCESS ||
        j->QueryDoubleAttribute("gear_ratio", &ratio) != tinyxml2::XML_SUCCESS)
      throw std::invalid_argument(std::string("SRDF rotor joint ") + jn + " needs rotor_inertia and gear_ratio");
    model.rotorInertia[model.idx_vs[id]] = inertia;
    model.rotorGearRatio[model.idx_vs[id]] = ratio;
  }
  return true;
}

// ---- configuration space ----------------------------------------------------
Eigen::VectorXd neutral(const Model& model) {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
  for (int i = 1; i < model.njoints; ++i)
    if (model.joints[i].type == JointType::FreeFlyer) q[model.idx_qs[i] + 6] = 1.0;
  return q;
}

void normalize(const Model& model, Eigen::Ref<Eigen::VectorXd> q) {
  if (q.size() != model.nq) throw std::invalid_argument("normalize: configuration size differs from nq");
  for (int i = 1; i < model.njoints; ++i) {
    if (model.joints[i].type != JointType::FreeFlyer) continue;
    auto quat = q.segment<4>(model.idx_qs[i] + 3);
    double n = quat.norm();
    if (n > 0) quat /= n;
  }
}

Eigen::VectorXd integrate(const Model& model, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  if (q.size() != model.nq || v.size() != model.nv) throw std::invalid_argument("integrate: wrong sizes");
  Eigen::VectorXd out = q;
  for (int i = 1; i < model.njoints; ++i) {
    const JointModel& j = model.joints[i];
    if (j.type == JointType::FreeFlyer) {
      Eigen::Quaterniond quat(q[j.idx_q + 6], q[j.idx_q + 3], q[j.idx_q + 4], q[j.idx_q + 5]);
      SE3 M(quat.normalized().toRotationMatrix(), q.segment<3>(j.idx_q));
      SE3 Mn = M * exp6(Motion(Vector6d(v.segment<6>(j.idx_v))));
      Eigen::Quaterniond qn(Mn.rotation());
      if (qn.coeffs().dot(quat.coeffs()) < 0) qn.coeffs() *= -1;
      out.segment<3>(j.idx_q) = Mn.translation();
      out.segment<4>(j.idx_q + 3) = qn.coeffs();  // x, y, z, w
    } else {
      out.segment(j.idx_q, j.nq) += v.segment(j.idx_v, j.nv);
    }
  }
  return out;
}

double computeTotalMass(const Model& model) {
  double m = 0;
  for (int i = 1; i < model.njoints; ++i) m += model.inertias[i].mass();
  return m;
}

}  // namespace rbd
