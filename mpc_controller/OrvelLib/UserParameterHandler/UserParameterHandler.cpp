#include "UserParameterHandler/UserParameterHandler.h"

#include <cmath>
#include <stdexcept>

#include "param_handler/param_handler.h"
#include "quor/os/core.h"

UserParameterHandler::UserParameterHandler(std::string file) : paramHandler(new ParamHandler(file)) {
  const ParamHandler& p = *paramHandler;
  std::vector<std::string> failed;
  auto check = [&failed](bool ok, const char* key) {
    if (!ok) failed.push_back(key);
  };
  std::string urdf_file;
  check(p.getString("urdf", urdf_file), "urdf");
  urdf = quor::path::etc() + "/controller/urdf/" + urdf_file;
  check(p.getValue<int>("horizons", horizons), "horizons");
  check(p.getValue<int>("ctrl_num", ctrl_num), "ctrl_num");
  check(p.getValue<int>("ctrl_mode", ctrl_mode), "ctrl_mode");
  check(p.getValue<double>("dt", dt), "dt");
  check(p.getValue<double>("mass", mass), "mass");
  // "Inertia" straight from the document: a list of lists of numbers.
  try {
    const YAML::Node& doc = p.document();
    std::vector<std::vector<double>> rows = doc["Inertia"].as<std::vector<std::vector<double>>>();
    bool finite = true;
    for (const auto& r : rows)
      for (double x : r) finite = finite && std::isfinite(x);
    check(finite, "Inertia");
    if (finite) Inertia = rows;
  } catch (const YAML::Exception&) {
    check(false, "Inertia");
  }
  check(p.getString("foot_l", foot_l), "foot_l");
  check(p.getString("foot_r", foot_r), "foot_r");
  check(p.getString("hip_l", hip_l), "hip_l");
  check(p.getString("hip_r", hip_r), "hip_r");
  check(p.getString("base", base), "base");
  check(p.getValue<double>("dtMPC", dtMPC), "dtMPC");
  check(p.getValue<double>("mu", mu), "mu");
  check(p.getVector<double>("Q_rpy", Q_rpy), "Q_rpy");
  check(p.getVector<double>("Q_pos", Q_pos), "Q_pos");
  check(p.getVector<double>("Q_omega", Q_omega), "Q_omega");
  check(p.getVector<double>("Q_vel", Q_vel), "Q_vel");
  check(p.getValue<double>("rw", rw), "rw");
  check(p.getValue<double>("Raibert_x", Raibert_x), "Raibert_x");
  check(p.getValue<double>("Raibert_y", Raibert_y), "Raibert_y");
  check(p.getValue<double>("body_height", body_height), "body_height");
  check(p.getValue<double>("IMU_noise", IMU_noise), "IMU_noise");
  check(p.getValue<double>("Actuator_delay", Actuator_delay), "Actuator_delay");
  check(p.getValue<double>("vx", vx), "vx");
  check(p.getValue<double>("vy", vy), "vy");
  check(p.getVector<double>("dCoM", dCoM), "dCoM");
  check(p.getValue<int>("remote_controller", remote_controller), "remote_controller");
  check(p.getVector<double>("Kp_stance", Kp_stance), "Kp_stance");
  check(p.getVector<double>("Kd_stance", Kd_stance), "Kd_stance");
  check(p.getVector<double>("Kp_swing", Kp_swing), "Kp_swing");
  check(p.getVector<double>("Kd_swing", Kd_swing), "Kd_swing");
  check(p.getValue<double>("hip_l_offset", hip_l_offset), "hip_l_offset");
  check(p.getValue<double>("hip_r_offset", hip_r_offset), "hip_r_offset");
  check(p.getValue<double>("vx_scale", vx_scale), "vx_scale");
  check(p.getValue<double>("vy_scale", vy_scale), "vy_scale");
  check(p.getValue<double>("vyaw_scale", vyaw_scale), "vyaw_scale");
  if (!failed.empty()) {
    std::string keys;
    for (const auto& k : failed) keys += (keys.empty() ? "" : ", ") + k;
    throw std::runtime_error("init param failed ... (" + file + ": missing or invalid " + keys + ")");
  }
}

UserParameterHandler::~UserParameterHandler() = default;
