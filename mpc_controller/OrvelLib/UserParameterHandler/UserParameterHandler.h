#pragma once
// Typed record of the model-based controller's parameter file (one YAML map).
// Every key is required: the constructor reads all of them and throws
// std::runtime_error starting with "init param failed ..." (followed by the
// file and the keys that were missing or did not convert) when any failed.
// An unreadable file throws the parameter reader's std::runtime_error.
#include <memory>
#include <string>
#include <vector>

class ParamHandler;

class UserParameterHandler {
 public:
  explicit UserParameterHandler(std::string file);
  ~UserParameterHandler();
  UserParameterHandler(const UserParameterHandler&) = delete;
  UserParameterHandler& operator=(const UserParameterHandler&) = delete;

  std::string urdf;  // etc directory + "/controller/urdf/" + the file's value
  std::string foot_l, foot_r;
  std::string hip_l, hip_r;
  std::string base;
  int horizons = 0;
  int ctrl_num = 0;
  int ctrl_mode = 0;
  double dt = 0;
  double dtMPC = 0;
  double mass = 0;
  std::vector<std::vector<double>> Inertia;
  double mu = 0;
  std::vector<double> Q_rpy, Q_pos, Q_omega, Q_vel;
  std::vector<double> dCoM;
  std::vector<double> Kp_stance, Kd_stance, Kp_swing, Kd_swing;
  double rw = 0, Raibert_x = 0, Raibert_y = 0, body_height = 0, IMU_noise = 0, Actuator_delay = 0, vx = 0, vy = 0;
  int remote_controller = 0;
  double hip_l_offset = 0, hip_r_offset = 0;
  double vx_scale = 0, vy_scale = 0, vyaw_scale = 0;

  // The reader, with its parsed document, kept for the record's lifetime.
  std::unique_ptr<ParamHandler> paramHandler;
};
