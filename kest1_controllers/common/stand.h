#pragma once
// Stand controller: the pre-stand policy for the first second after starting,
// then the stand policy for as long as it runs.
#include "kest1_controllers/common/pointfoot_base.h"
#include "quor/realtime_tools/realtime_buffer.h"

namespace pointfoot {

class StandController : public PointfootBase {
 public:
  explicit StandController(const ModelTraits& traits);
  ~StandController() override { closeSubscriptions(); }

  bool init(quor::robot_common::RobotHW* robot_hw, QUORYAML::Node& node) override;
  void starting(const quor::Time& time) override;
  void update(const quor::Time& time, const quor::Duration& period) override;
  void imuOffsetCallback(const std::shared_ptr<const quor::std_msgs::Float64Array>& msg) override;

  bool loadCfg(RuntimeEnv& env, const std::string& policy);
  bool loadModel(RuntimeEnv& env, const std::string& policy);

  RuntimeEnv& preStandRuntime() { return preStand_; }
  RuntimeEnv& standRuntime() { return stand_; }
  RuntimeEnv& currentRuntime() { return *current_; }
  bool handedOver() const { return handedOver_; }

 private:
  std::string modeDir_;
  bool handedOver_ = false;
  quor::Time startTime_;
  RuntimeEnv preStand_;
  RuntimeEnv stand_;
  RuntimeEnv* current_;
  int64_t tick_ = 0;
};

}  // namespace pointfoot
