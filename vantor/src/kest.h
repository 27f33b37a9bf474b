#pragma once
// The behaviour application: configuration, the tables the tree file names
// (events, states, blackboard keys, controller and light actions), the
// application singleton with its event loop, and the tree's node types.
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/SwitchController.h>
#include <diagnostic_msgs/DiagnosticValue.h>

#include <yaml-cpp/yaml.h>

#include "platform/behaviortree/behaviortree.h"
#include "quor/os/quor.h"
#include "quor/tf/timer.h"
#include "robotkit/mtrace.h"

namespace zelk {
namespace kest {

namespace Config {

// Set by initConfig() before the application starts; read-only afterwards.
extern std::string BT_XML;
extern const std::string MAIN_TREE_ID;
extern std::string SWITCH_CONTROLLER_FMT;
extern std::string SWITCH_LIGHT_FMT;
extern std::map<std::string, std::string> CONTROLLER_CONFIG_FILE;
extern double MAX_HEIGHT_OFFSET;
extern double HEIGHT_OFFSET_STEP;
extern int LOW_BATTERY_V;
extern int CRITICAL_LOW_BATTERY_V;

#define KEST_NAME(n) constexpr const char n[] = #n;
// Events (the blackboard entry RobotEvent holds one of these texts).
KEST_NAME(EV_EMGY_STOP)
KEST_NAME(EV_EMGY_STOP_RELEASE)
KEST_NAME(EV_EXIT)
KEST_NAME(EV_FALLOVER)
KEST_NAME(EV_CONTACT)
KEST_NAME(EV_CONTACT_RELEASE)
KEST_NAME(EV_CRIT_LOW_BAT)
KEST_NAME(EV_CRIT_LOW_BAT_RELEASE)
KEST_NAME(EV_EXP)
KEST_NAME(EV_EXP_RELEASE)
KEST_NAME(EV_EXP_ECM)
KEST_NAME(EV_EXP_RELEASE_ECM)
KEST_NAME(EV_EXP_IMU)
KEST_NAME(EV_EXP_RELEASE_IMU)
KEST_NAME(EV_EXP_CTRL)
KEST_NAME(EV_EXP_RELEASE_CTRL)
KEST_NAME(EV_NTF_REMOTE_MODE)
KEST_NAME(EV_NTF_DEVELOP_MODE)
KEST_NAME(EV_ACTION_SUCCESS)
KEST_NAME(EV_STAND_SUCCESS)
KEST_NAME(EV_ACTION_FAILURE)
KEST_NAME(EV_ACTION_TIMEOUT)
KEST_NAME(EV_NONE)
KEST_NAME(EV_DAMPING)
KEST_NAME(EV_PREPARE)
KEST_NAME(EV_STAND)
KEST_NAME(EV_SIT)
KEST_NAME(EV_RECOVER)
KEST_NAME(EV_STAIR)
KEST_NAME(EV_MARKTIME)
// States (RobotState).
KEST_NAME(ST_ECM_UNREADY)
KEST_NAME(ST_IDLE)
KEST_NAME(ST_DAMPING)
KEST_NAME(ST_PREPARING)
KEST_NAME(ST_PREPARED)
KEST_NAME(ST_STANDING)
KEST_NAME(ST_STANCE)
KEST_NAME(ST_WALKING)
KEST_NAME(ST_STAIR)
KEST_NAME(ST_RECOVERING)
KEST_NAME(ST_MARKTIME)
KEST_NAME(ST_SITTING)
KEST_NAME(ST_SEATED)
KEST_NAME(ST_FALLOVER)

// Blackboard keys.
constexpr const char ROBOT_EVENT[] = "RobotEvent";
constexpr const char ROBOT_STATE[] = "RobotState";
constexpr const char ROBOT_PREV_STATE[] = "RobotPrevState";
constexpr const char ROBOT_TYPE[] = "RobotType";
constexpr const char ROBOT_BATTERY[] = "RobotBattery";
constexpr const char ROBOT_LOG_MSG[] = "RobotLogMsg";
constexpr const char ROBOT_LOW_BATTERY[] = "RobotLowBattery";
// 1 while a damping switch has failed and is being asked for again (int).
constexpr const char ROBOT_DAMPING_PENDING[] = "RobotDampingPending";

// IMU trim: step and limit of roll and pitch (rad).
constexpr double IMU_OFFSET_STEP = 0.003;
constexpr double IMU_OFFSET_LIMIT = 0.105;
// Slack for sums of steps such as 35 x 0.003 meeting a limit.
constexpr double OFFSET_EPS = 1e-9;
// Highest height level the configured limit and step allow.
int maxHeightLevel();

struct ControllerActionRow {
  std::string id;
  std::string controller;
  int timeout;  // seconds
};
// Tree node ID -> controller of the controller host, in table order.
extern const std::vector<ControllerActionRow> ACTION_CONTROLLER_VCT;
// Tree node ID -> {2, mode, 0, 0, colour} of the light request.
extern const std::map<std::string, std::vector<int>> ACTION_LIGHT_MAP;

}  // namespace Config

// Reads quor::path::etc() + "/kest/config.yaml" into the Config values.
void initConfig();
// The application's node types (actions of the tree file) into `factory`;
// `log` lists them in the log as the application starts.
void registerNodeTypes(BT::BehaviorTreeFactory& factory, bool log);

class Kest {
 public:
  static Kest* getInstance();
  ~Kest();

  // Registers the node types, builds the tree and sets the first blackboard
  // values; 0 on success.
  int init();
  // init, then the event loop on its own thread; -1 when init failed.
  int run();

  // Queues an event for the loop (any thread).
  void postEvent(const std::string& event);
  bool isRunning() const { return running_.load(); }

  enum class SwitchResult { DONE, ALREADY_RUNNING, FAILED };
  // Makes `name` the only running controller; true when the switch was done.
  bool switchControllerCmd(const std::string& name);
  SwitchResult switchController(const std::string& name);

  // IMU trim of a height level (or of the stair mode while in ST_STAIR).
  void getImuOffset(double& roll, double& pitch, int level);
  void updateImuOffset(double roll, double pitch, int level);
  void updateHeightOffset(double height, int level);
  // The stored height offset and level; both stay as given when absent and
  // become 0 when out of range.
  void getHeightOffset(double& height, int& level);

  // Blackboard access for the input stage; harmless before init.
  std::string robotState();
  void setRobotState(const std::string& state);
  void setBattery(int value);
  void setDampingPending(bool pending);
  const std::string& robotType() const { return robot_type_; }
  // An outside "emergency_stop" at level 2 until a level 0: the loop refuses
  // every motion request meanwhile (the back-ends hold damping too).
  void setOutsideStopHeld(bool held) { outside_stop_held_.store(held); }

 private:
  Kest();
  void mainLoop();
  bool findController(const std::string& name);
  bool listControllers(quor::controller_manager_msgs::ListControllers::Response& response);
  std::pair<std::string, std::string> imuKeys(int level);
  // The calibration store is shared with the calibration programs: it is
  // read afresh for every access, and written by read, change own keys,
  // atomic replace. A file that does not parse is never written; values
  // meant for it wait in `store_pending_`.
  enum class StoreState { MISSING, OK, BROKEN };
  StoreState loadStore(YAML::Node& root, std::string* why);
  bool readStored(const YAML::Node& root, const std::string& key, double& value);
  bool writeStore(const std::vector<std::pair<std::string, YAML::Node>>& values);

  BT::Tree tree_;
  BT::Blackboard::Ptr blackboard_;
  BT::BehaviorTreeFactory factory_;
  std::string robot_type_;
  std::atomic<bool> running_{false};
  std::list<std::string> event_queue_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::mutex param_mutex_;
  std::string store_path_;
  std::map<std::string, YAML::Node> store_pending_;
  std::shared_ptr<quor::ServiceClient<quor::controller_manager_msgs::SwitchController>> switch_client_;
  std::shared_ptr<quor::ServiceClient<quor::controller_manager_msgs::ListControllers>> list_client_;
  bool crit_low_bat_ = false;
  std::atomic<bool> outside_stop_held_{false};
};

// ---- node types ------------------------------------------------------------

// Ends the application: always FAILURE.
class ExitAction : public BT::SyncActionNode {
 public:
  ExitAction(const std::string& name, const BT::NodeConfig& config);
  static BT::PortsList providedPorts();

 protected:
  BT::NodeStatus tick() override;
};

// Logs and clears RobotLogMsg.
class NoneAction : public BT::SyncActionNode {
 public:
  NoneAction(const std::string& name, const BT::NodeConfig& config);
  static BT::PortsList providedPorts();

 protected:
  BT::NodeStatus tick() override;
};

// Logs a fixed diagnostic text.
class DiagAction : public BT::SyncActionNode {
 public:
  DiagAction(const std::string& name, const BT::NodeConfig& config, std::string module, std::string msg, int level,
             int code);
  static BT::PortsList providedPorts();

 protected:
  BT::NodeStatus tick() override;

 private:
  std::string module_;
  std::string msg_;
  int32_t level_;
  int32_t code_;
};

// Runs its command (see light_command.h); SUCCESS whatever the command did.
class CmdAction : public BT::SyncActionNode {
 public:
  CmdAction(const std::string& name, const BT::NodeConfig& config);
  static BT::PortsList providedPorts();

 protected:
  BT::NodeStatus tick() override;
  void executeCmd();
  std::string cmd_;
};

// Sets the lights: one request to the peripheral service per tick.
class LightAction : public CmdAction {
 public:
  LightAction(const std::string& name, const BT::NodeConfig& config, std::vector<int> light_args);

 protected:
  BT::NodeStatus tick() override;

 private:
  void switchLightColor();
  std::vector<int32_t> light_args_;
};

// Switches to one controller; turns that controller's reports into events.
class ControllerAction : public CmdAction {
 public:
  ControllerAction(const std::string& name, const BT::NodeConfig& config, std::string controller, int timeout);
  ~ControllerAction() override;

 protected:
  BT::NodeStatus tick() override;

 private:
  struct Link;
  void handleDiag_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& d);
  void armTimeout();
  void stopTimeout();
  bool isDamping() const;

  quor::tf::TimerPtr retry_timer_;  // damping only: asks again after a failed switch

  int32_t timeout_;
  quor::tf::TimerPtr timeout_timer_;
  // A result report came since the last switch began (under the armed
  // lock): the time-out of that switch is not armed any more.
  bool result_seen_ = false;
  std::string controller_;
  std::shared_ptr<Link> link_;
};

}  // namespace kest
}  // namespace zelk
