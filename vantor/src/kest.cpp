#include "vantor/src/kest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "vantor/src/light_command.h"

namespace zelk {
namespace kest {

namespace Config {

std::string BT_XML = "/kest/kest_bt.xml";
const std::string MAIN_TREE_ID = "MainTree";
std::string SWITCH_CONTROLLER_FMT = "controllermanager switch %s kest1";
std::string SWITCH_LIGHT_FMT =
    "quorservice call /srv/peripheral peripheral/PeripheralSrv "
    "'{\"dev_type\":%d,\"dev_cmd\":%d,\"data\":[%d,%d,%d]}'";
std::map<std::string, std::string> CONTROLLER_CONFIG_FILE = {
    {"WF_KEST1A", "kest1_controllers/kest1a_wheelfoot_controllers.yaml"},
    {"SF_KEST1A", "kest1_controllers/kest1a_solefoot_controllers.yaml"},
    {"PF_KEST1A", "kest1_controllers/kest1a_pointfoot_controllers.yaml"},
};
double MAX_HEIGHT_OFFSET = 0.09;
double HEIGHT_OFFSET_STEP = 0.03;
int LOW_BATTERY_V = 20;
int CRITICAL_LOW_BATTERY_V = 5;

const std::vector<ControllerActionRow> ACTION_CONTROLLER_VCT = {
    {"ATC_DAMPING", "damping", 10}, {"ATC_PREPARE", "prepare", 10}, {"ATC_STAND", "stand", 10},
    {"ATC_WALK", "walk", 0},        {"ATC_STAIR", "stair", 10},     {"ATC_SIT", "sit", 10},
    {"ATC_ROTATE", "rotate", 10},   {"ATC_RECOVER", "recover", 20}, {"ATC_MARKTIME", "marktime", 10},
};

namespace {
std::map<std::string, std::vector<int>> lightMap() {
  const std::pair<const char*, int> modes[] = {{"STATIC", 1}, {"FLASH", 2}, {"LOW_FLASH", 3}, {"FAST_FLASH", 4}};
  const std::pair<const char*, int> colours[] = {{"RED", 1},    {"GREEN", 2},  {"BLUE", 3}, {"CYAN", 4},
                                                 {"PURPLE", 5}, {"YELLOW", 6}, {"WHITE", 7}};
  std::map<std::string, std::vector<int>> map;
  for (const auto& m : modes)
    for (const auto& c : colours) map[std::string("ATL_") + m.first + "_" + c.first] = {2, m.second, 0, 0, c.second};
  return map;
}
}  // namespace

const std::map<std::string, std::vector<int>> ACTION_LIGHT_MAP = lightMap();

}  // namespace Config

int maxHeightLevel() {
  return static_cast<int>(std::floor(Config::MAX_HEIGHT_OFFSET / Config::HEIGHT_OFFSET_STEP + Config::OFFSET_EPS));
}

void initConfig() {
  const std::string path = quor::path::etc() + "/kest/config.yaml";
  ROBOTKIT_LOG(robotkit::LOG_INFO, "kest config:%s", path.c_str());
  quor::Param param(path);

  const std::pair<const char*, std::string*> texts[] = {{"bt_xml", &Config::BT_XML},
                                                        {"switch_controller_fmt", &Config::SWITCH_CONTROLLER_FMT},
                                                        {"switch_light_fmt", &Config::SWITCH_LIGHT_FMT}};
  for (const auto& t : texts) {
    if (!param.has(t.first)) continue;
    std::string value;
    if (!param.get(t.first, value)) value.clear();
    if (value.empty()) continue;
    std::string why;
    // The light format is handed to printf with five integers: refuse
    // anything that would read other arguments.
    if (t.second == &Config::SWITCH_LIGHT_FMT && !checkLightFormat(value, &why)) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "switch_light_fmt refused: %s", why.c_str());
      continue;
    }
    *t.second = value;
  }
  if (param.has("controller_config_file")) {
    std::map<std::string, std::string> table;
    QUORYAML::Node root = param.getParamRoot();
    try {
      for (const auto& row : root["controller_config_file"]) table[row.first.as<std::string>()] = row.second.as<std::string>();
    } catch (const std::exception&) {
      table.clear();
    }
    if (!table.empty()) Config::CONTROLLER_CONFIG_FILE = table;
  }
  if (param.has("max_height_offset") && !param.get("max_height_offset", Config::MAX_HEIGHT_OFFSET))
    Config::MAX_HEIGHT_OFFSET = 0.09;
  if (param.has("height_offset_step") && !param.get("height_offset_step", Config::HEIGHT_OFFSET_STEP))
    Config::HEIGHT_OFFSET_STEP = 0.03;
  // The height goes to the controllers: a limit that is not a finite,
  // non-negative number or a step that is not above 0 is not used.
  if (!std::isfinite(Config::MAX_HEIGHT_OFFSET) || Config::MAX_HEIGHT_OFFSET < 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "max_height_offset %f refused: not a finite value >= 0",
                 Config::MAX_HEIGHT_OFFSET);
    Config::MAX_HEIGHT_OFFSET = 0.09;
  }
  if (!std::isfinite(Config::HEIGHT_OFFSET_STEP) || !(Config::HEIGHT_OFFSET_STEP > 0)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "height_offset_step %f refused: not a finite value > 0",
                 Config::HEIGHT_OFFSET_STEP);
    Config::HEIGHT_OFFSET_STEP = 0.03;
  }
  param.get("low_battery", Config::LOW_BATTERY_V);
  param.get("critically_low_battery", Config::CRITICAL_LOW_BATTERY_V);

  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>>config:");
  ROBOTKIT_LOG(robotkit::LOG_INFO, "bt_xml:%s", Config::BT_XML.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "switch_controller_fmt:%s", Config::SWITCH_CONTROLLER_FMT.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "switch_light_fmt:%s", Config::SWITCH_LIGHT_FMT.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "controller_config_file:");
  for (const auto& row : Config::CONTROLLER_CONFIG_FILE)
    ROBOTKIT_LOG(robotkit::LOG_INFO, " - %s:%s", row.first.c_str(), row.second.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "low_battery:%d", Config::LOW_BATTERY_V);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "critically_low_battery:%d", Config::CRITICAL_LOW_BATTERY_V);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "max_height_offset:%f", Config::MAX_HEIGHT_OFFSET);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "height_offset_step:%f", Config::HEIGHT_OFFSET_STEP);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "<<<<<<config");
}

// ---- Kest ------------------------------------------------------------------

namespace {
const char kListService[] = "/kest1/controller_manager/list_controllers";
const char kSwitchService[] = "/kest1/controller_manager/switch_controller";
constexpr double kServiceTimeout = 3.0;

std::string ctrlParamPath() { return robotkit::ImptData::dataDir() + "/ctrl_KEST1.yaml"; }

// In the critically-low-battery mode motion requests are dropped, but
// controller results and everything that must damp the robot still count.
bool passesCritLowBat(const std::string& event) {
  static const char* const kPass[] = {Config::EV_ACTION_SUCCESS, Config::EV_ACTION_FAILURE, Config::EV_ACTION_TIMEOUT,
                                      Config::EV_DAMPING,        Config::EV_EMGY_STOP,      Config::EV_EXP_IMU,
                                      Config::EV_EXP_CTRL,       Config::EV_FALLOVER};
  for (const char* e : kPass)
    if (event == e) return true;
  return false;
}

// Requests that would move the robot out of damping.
bool motionRequest(const std::string& event) {
  static const char* const kMotion[] = {Config::EV_PREPARE, Config::EV_STAND,  Config::EV_SIT,
                                        Config::EV_RECOVER, Config::EV_STAIR,  Config::EV_MARKTIME};
  for (const char* e : kMotion)
    if (event == e) return true;
  return false;
}

double wallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
}  // namespace

Kest* Kest::getInstance() {
  // Never destroyed: the detached loop and the middleware's threads may
  // still use it while the process exits.
  static Kest* instance = new Kest();
  return instance;
}

Kest::Kest() : store_path_(ctrlParamPath()) {
  switch_client_ = std::make_shared<quor::ServiceClient<quor::controller_manager_msgs::SwitchController>>(kSwitchService);
  quor::nh()->serviceClient(*switch_client_);
  list_client_ = std::make_shared<quor::ServiceClient<quor::controller_manager_msgs::ListControllers>>(kListService);
  quor::nh()->serviceClient(*list_client_);
}

Kest::~Kest() = default;

void registerNodeTypes(BT::BehaviorTreeFactory& factory, bool log) {
  factory.registerNodeType<ExitAction>("AT_EXIT");
  factory.registerNodeType<NoneAction>("AT_NONE");
  factory.registerNodeType<DiagAction>("ATD_LOW_BATTERY", std::string("low_battery"), std::string("low_bat triggle"), 1, 2);
  factory.registerNodeType<DiagAction>("ATD_LOW_BATTERY_RELEASED", std::string("low_battery"),
                                       std::string("low_bat released"), 0, 0);
  factory.registerNodeType<DiagAction>("ATD_CRITICAL_LOW_BATTERY", std::string("critical_low_battery"),
                                       std::string("crit_low_bat triggle"), 1, 2);
  factory.registerNodeType<DiagAction>("ATD_CRITICAL_LOW_BATTERY_RELEASED", std::string("critical_low_battery"),
                                       std::string("low_bat released"), 0, 0);
  if (log) ROBOTKIT_LOG(robotkit::LOG_INFO, "light_action:");
  for (const auto& row : Config::ACTION_LIGHT_MAP) {
    if (log) ROBOTKIT_LOG(robotkit::LOG_INFO, " - %s", row.first.c_str());
    factory.registerNodeType<LightAction>(row.first, row.second);
  }
  if (log) ROBOTKIT_LOG(robotkit::LOG_INFO, "controller_action:");
  for (const auto& row : Config::ACTION_CONTROLLER_VCT) {
    factory.registerNodeType<ControllerAction>(row.id, row.controller, row.timeout);
    if (log) ROBOTKIT_LOG(robotkit::LOG_INFO, " - %-11s->%7s", row.id.c_str(), row.controller.c_str());
  }
}

int Kest::init() {
  try {
    registerNodeTypes(factory_, true);
    factory_.registerBehaviorTreeFromFile(quor::path::etc() + Config::BT_XML);
    blackboard_ = BT::Blackboard::create();
    tree_ = factory_.createTree(Config::MAIN_TREE_ID, blackboard_);
  } catch (const std::exception& e) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", e.what());
    return -1;
  }
  for (const auto& id : factory_.registeredBehaviorTrees()) ROBOTKIT_LOG(robotkit::LOG_INFO, "tree:%s", id.c_str());

  const std::string sn = robotkit::ImptData::getSN();
  if (sn.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "robot sn must be set");
    exit(-1);
  }
  const size_t cut = sn.rfind('_');
  robot_type_ = cut == std::string::npos ? sn : sn.substr(0, cut);
  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>robot type:%s", robot_type_.c_str());

  blackboard_->set(Config::ROBOT_TYPE, robot_type_);
  blackboard_->set(Config::ROBOT_EVENT, std::string(Config::EV_NONE));
  blackboard_->set(Config::ROBOT_LOG_MSG, std::string());
  blackboard_->set(Config::ROBOT_BATTERY, Config::LOW_BATTERY_V);
  blackboard_->set(Config::ROBOT_LOW_BATTERY, Config::LOW_BATTERY_V);
  const char* sim = std::getenv("IS_SIM");
  if (sim && sim[0] == '1') {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "run on sim");
    blackboard_->set(Config::ROBOT_STATE, std::string(Config::ST_IDLE));
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "run on robot");
    blackboard_->set(Config::ROBOT_STATE, std::string(Config::ST_ECM_UNREADY));
  }
  blackboard_->set(Config::ROBOT_PREV_STATE, std::string());
  blackboard_->set(Config::ROBOT_DAMPING_PENDING, 0);
  return 0;
}

int Kest::run() {
  if (init() != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "kest init failed");
    return -1;
  }
  std::thread(&Kest::mainLoop, this).detach();
  return 0;
}

void Kest::postEvent(const std::string& event) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>post event:%s", event.c_str());
  std::lock_guard<std::mutex> lock(queue_mutex_);
  event_queue_.push_back(event);
  queue_cv_.notify_one();
}

void Kest::mainLoop() {
  static double idle_log_stamp = -1.0;
  ROBOTKIT_LOG(robotkit::LOG_INFO, "kest bt starting....");
  running_.store(true);
  std::string event, state;
  BT::NodeStatus result = BT::NodeStatus::SUCCESS;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      if (!queue_cv_.wait_until(lock, deadline, [this] { return !event_queue_.empty(); })) {
        state = robotState();
        const double now = wallNow();
        if (idle_log_stamp < 0 || now - idle_log_stamp > 10.0 || now - idle_log_stamp < 0) {
          ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>state:%s", state.c_str());
          idle_log_stamp = now;
        }
        continue;
      }
      event = event_queue_.front();
      event_queue_.pop_front();
    }
    if (crit_low_bat_ && !passesCritLowBat(event)) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "crit_low_bat ignore event:%s", event.c_str());
      continue;
    }
    if (outside_stop_held_.load() && motionRequest(event)) {
      ROBOTKIT_LOG(robotkit::LOG_WARN, "refused %s: the outside emergency stop is held (level 2 until a level 0)",
                   event.c_str());
      continue;
    }
    state = robotState();
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>[before handle event:%s state:%s", event.c_str(), state.c_str());
    blackboard_->set(Config::ROBOT_EVENT, event);
    try {
      result = tree_.tickWhileRunning(std::chrono::milliseconds(10));
    } catch (const std::exception& e) {
      // A broken tree step (a bad script, an entry of the wrong type) must
      // not take the robot down: stop what runs, report, take the next event.
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "tree error at event:%s: %s", event.c_str(), e.what());
      try {
        tree_.haltTree();
      } catch (...) {
      }
      result = BT::NodeStatus::SUCCESS;
    }
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>]after handle event:%s state:%s=>%s", event.c_str(), state.c_str(),
                 robotState().c_str());
    if (event == Config::EV_CRIT_LOW_BAT && !crit_low_bat_) {
      crit_low_bat_ = true;
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>entry crit_low_bat");
    }
    timespec pause{0, 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (result != BT::NodeStatus::SUCCESS) break;
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "kest bt exit");
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle bt fail");
  quor::shutdown();
}

std::string Kest::robotState() {
  std::string state;
  if (!blackboard_) return state;
  try {
    blackboard_->get(Config::ROBOT_STATE, state);
  } catch (const std::exception&) {
  }
  return state;
}

void Kest::setRobotState(const std::string& state) {
  if (blackboard_) blackboard_->set(Config::ROBOT_STATE, state);
}

void Kest::setBattery(int value) {
  if (blackboard_) blackboard_->set(Config::ROBOT_BATTERY, value);
}

void Kest::setDampingPending(bool pending) {
  if (blackboard_) blackboard_->set(Config::ROBOT_DAMPING_PENDING, pending ? 1 : 0);
}

// ---- controller switching --------------------------------------------------

bool Kest::listControllers(quor::controller_manager_msgs::ListControllers::Response& response) {
  quor::controller_manager_msgs::ListControllers::Request request;
  return list_client_ && list_client_->call(request, response, kServiceTimeout);
}

bool Kest::findController(const std::string& name) {
  quor::controller_manager_msgs::ListControllers::Response response;
  if (!listControllers(response)) {
    QUOR_TRACE(quor::TRACE_ERROR, "call list controllers service fail");
    return false;
  }
  for (const auto& c : response.controller)
    if (c.name == name) return true;
  QUOR_TRACE(quor::TRACE_ERROR, "Controller \"%s\" does not exist.", name.c_str());
  return false;
}

bool Kest::switchControllerCmd(const std::string& name) { return switchController(name) == SwitchResult::DONE; }

Kest::SwitchResult Kest::switchController(const std::string& name) {
  if (!findController(name)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "controllers:%s not exist", name.c_str());
    return SwitchResult::FAILED;
  }
  quor::controller_manager_msgs::SwitchController::Request request;
  request.start_controllers = {name};
  request.strictness = quor::controller_manager_msgs::SwitchController::Request::BEST_EFFORT;
  request.start_asap = false;
  request.timeout = 3.0;

  quor::controller_manager_msgs::ListControllers::Response listed;
  if (!listControllers(listed)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "call list controllers service fail");
    return SwitchResult::FAILED;
  }
  for (const auto& c : listed.controller) {
    if (c.state != "running") continue;
    if (c.name == name) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "controller:%s is already running", name.c_str());
      return SwitchResult::ALREADY_RUNNING;
    }
    request.stop_controllers.push_back(c.name);
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "switch: '%s' start", name.c_str());
  quor::controller_manager_msgs::SwitchController::Response response;
  // A refused switch (ok false) changed nothing: it is no success either.
  if (switch_client_ && switch_client_->call(request, response, kServiceTimeout) && response.ok) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "switch: '%s' success", name.c_str());
    return SwitchResult::DONE;
  }
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "switch: '%s' fail", name.c_str());
  return SwitchResult::FAILED;
}

// ---- height level and IMU trim -------------------------------------------

std::pair<std::string, std::string> Kest::imuKeys(int level) {
  const std::string prefix =
      robotState() == Config::ST_STAIR ? robot_type_ + "_stair" : robot_type_ + "_" + std::to_string(level);
  return {prefix + "_imu_offset_roll", prefix + "_imu_offset_pitch"};
}

Kest::StoreState Kest::loadStore(YAML::Node& root, std::string* why) {
  std::ifstream in(store_path_);
  if (!in) {
    root = YAML::Node(YAML::NodeType::Map);
    return StoreState::MISSING;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    root = YAML::Load(text.str());
  } catch (const std::exception& e) {
    *why = e.what();
    return StoreState::BROKEN;
  }
  if (root.IsNull()) {
    root = YAML::Node(YAML::NodeType::Map);
    return StoreState::OK;
  }
  if (!root.IsMap()) {
    *why = "not a map of keys";
    return StoreState::BROKEN;
  }
  return StoreState::OK;
}

bool Kest::readStored(const YAML::Node& root, const std::string& key, double& value) {
  auto pending = store_pending_.find(key);
  const YAML::Node node = pending != store_pending_.end() ? pending->second : root[key];
  if (!node.IsDefined() || node.IsNull()) return false;
  try {
    value = node.as<double>();
  } catch (const std::exception&) {
    value = 0.0;
  }
  return true;
}

bool Kest::writeStore(const std::vector<std::pair<std::string, YAML::Node>>& values) {
  for (const auto& v : values) store_pending_[v.first] = v.second;
  YAML::Node root;
  std::string why;
  if (loadStore(root, &why) == StoreState::BROKEN) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s cannot be parsed (%s): not written, the values are kept in memory",
                 store_path_.c_str(), why.c_str());
    return false;
  }
  for (const auto& v : store_pending_) root[v.first] = v.second;
  YAML::Emitter out;
  out << root;
  // Beside the file, durable, then renamed over it: a reader sees the old
  // or the new file, never a part of one.
  std::string tmp = store_path_ + ".XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  bool ok = fd >= 0 && out.good();
  if (fd >= 0) {
    struct stat st {};
    if (::stat(store_path_.c_str(), &st) == 0) {
      ok = ::fchmod(fd, st.st_mode & 07777) == 0 && ok;
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Owner stays the writer's; the mode is what readers rely on.
      }
    } else {
      ok = ::fchmod(fd, 0644) == 0 && ok;
    }
    const std::string text = std::string(out.c_str()) + "\n";
    size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), store_path_.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
  }
  if (!ok) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s cannot be written: the values are kept in memory", store_path_.c_str());
    return false;
  }
  store_pending_.clear();
  return true;
}

void Kest::getImuOffset(double& roll, double& pitch, int level) {
  const auto keys = imuKeys(level);
  std::lock_guard<std::mutex> lock(param_mutex_);
  YAML::Node root;
  std::string why;
  if (loadStore(root, &why) == StoreState::BROKEN) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s cannot be parsed (%s)", store_path_.c_str(), why.c_str());
    root = YAML::Node(YAML::NodeType::Map);
  }
  // A trim beyond its limit (or not a number) would tilt the controller's
  // idea of gravity: it reads as 0.
  auto checked = [&](const std::string& key, double& value) {
    if (!readStored(root, key, value)) return;
    if (!std::isfinite(value) || std::fabs(value) > Config::IMU_OFFSET_LIMIT + Config::OFFSET_EPS) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s:%f out of [-%.3f, %.3f]: 0 used", key.c_str(), value,
                   Config::IMU_OFFSET_LIMIT, Config::IMU_OFFSET_LIMIT);
      value = 0.0;
    }
  };
  checked(keys.second, pitch);
  checked(keys.first, roll);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "get %s:%f %s:%f", keys.second.c_str(), pitch, keys.first.c_str(), roll);
}

void Kest::updateImuOffset(double roll, double pitch, int level) {
  const bool stair = robotState() == Config::ST_STAIR;
  const auto keys = imuKeys(level);
  if (stair) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "update robot_type:%s stair imu offset roll:%f pitch:%f", robot_type_.c_str(),
                 roll, pitch);
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "update robot_type:%s height_offset_lvl:%d imu offset roll:%f pitch:%f",
                 robot_type_.c_str(), level, roll, pitch);
  }
  std::lock_guard<std::mutex> lock(param_mutex_);
  writeStore({{keys.second, YAML::Node(pitch)}, {keys.first, YAML::Node(roll)}});
}

void Kest::updateHeightOffset(double height, int level) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "update height_offset:%f height_offset_lvl:%d", height, level);
  std::lock_guard<std::mutex> lock(param_mutex_);
  // Written at once: the start-up restore expects the last level.
  writeStore({{"height_offset", YAML::Node(height)}, {"height_offset_lvl", YAML::Node(level)}});
}

void Kest::getHeightOffset(double& height, int& level) {
  std::lock_guard<std::mutex> lock(param_mutex_);
  YAML::Node root;
  std::string why;
  if (loadStore(root, &why) == StoreState::BROKEN) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s cannot be parsed (%s)", store_path_.c_str(), why.c_str());
    root = YAML::Node(YAML::NodeType::Map);
  }
  double h = height;
  double l = level;
  readStored(root, "height_offset", h);
  readStored(root, "height_offset_lvl", l);
  // Both go back to 0 when either is out of what the configured limit and
  // step allow: the height reaches the controllers as it is.
  const int top = maxHeightLevel();
  if (!std::isfinite(h) || std::fabs(h) > Config::MAX_HEIGHT_OFFSET + Config::OFFSET_EPS || !std::isfinite(l) ||
      l != std::floor(l) || std::fabs(l) > top) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR,
                 "stored height_offset:%f height_offset_lvl:%f out of range (limit %f, %d levels): 0 used", h, l,
                 Config::MAX_HEIGHT_OFFSET, top);
    height = 0.0;
    level = 0;
    return;
  }
  height = h;
  level = static_cast<int>(l);
}

// ---- node types ------------------------------------------------------------

namespace {
BT::PortsList textPort() { return {BT::OutputPort<std::string>("text")}; }
}  // namespace

ExitAction::ExitAction(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "create exit action");
}
BT::PortsList ExitAction::providedPorts() { return textPort(); }
BT::NodeStatus ExitAction::tick() {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "kest will be exit");
  return BT::NodeStatus::FAILURE;
}

NoneAction::NoneAction(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "none action node:%s", name.c_str());
}
BT::PortsList NoneAction::providedPorts() { return textPort(); }
BT::NodeStatus NoneAction::tick() {
  std::string text;
  config().blackboard->get(Config::ROBOT_LOG_MSG, text);
  config().blackboard->set(Config::ROBOT_LOG_MSG, std::string());
  if (!text.empty()) {
    // Events that mean nothing in the state are routine; a held damping
    // request is what an operator looks at.
    if (text.rfind("damping pending", 0) == 0)
      ROBOTKIT_LOG(robotkit::LOG_WARN, "bt_log:%s", text.c_str());
    else
      ROBOTKIT_LOG(robotkit::LOG_INFO, "bt_log:%s", text.c_str());
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "none action return success");
  }
  return BT::NodeStatus::SUCCESS;
}

DiagAction::DiagAction(const std::string& name, const BT::NodeConfig& config, std::string module, std::string msg,
                       int level, int code)
    : SyncActionNode(name, config), module_(std::move(module)), msg_(std::move(msg)), level_(level), code_(code) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "create diag action:%s module:%s lvl:%d code:%d msg:%s", name.c_str(),
               module_.c_str(), level_, code_, msg_.c_str());
}
BT::PortsList DiagAction::providedPorts() { return textPort(); }
BT::NodeStatus DiagAction::tick() {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "diag name:%s level:%d code:%d msg:%s", module_.c_str(), level_, code_,
               msg_.c_str());
  return BT::NodeStatus::SUCCESS;
}

CmdAction::CmdAction(const std::string& name, const BT::NodeConfig& config) : SyncActionNode(name, config) {}
BT::PortsList CmdAction::providedPorts() { return textPort(); }
BT::NodeStatus CmdAction::tick() {
  executeCmd();
  return BT::NodeStatus::SUCCESS;
}

void CmdAction::executeCmd() {
  if (cmd_.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>node:%s cmd is empty", name().c_str());
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>node:%s sync cmd:[%s]", name().c_str(), cmd_.c_str());
  std::string why;
  const int ret = runLightCommand(cmd_, &why);
  if (ret != 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>node:%s cmd:[%s] ret:%d", name().c_str(), cmd_.c_str(), ret);
    if (!why.empty()) ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>node:%s %s", name().c_str(), why.c_str());
  }
}

LightAction::LightAction(const std::string& name, const BT::NodeConfig& config, std::vector<int> light_args)
    : CmdAction(name, config), light_args_(std::move(light_args)) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>create node:%s", name.c_str());
}

BT::NodeStatus LightAction::tick() {
  switchLightColor();
  return BT::NodeStatus::SUCCESS;
}

void LightAction::switchLightColor() {
  cmd_ = formatLight(Config::SWITCH_LIGHT_FMT, light_args_);
  executeCmd();
}

// The diagnostics subscription cannot be withdrawn; it reaches the node
// through this link, which the node cuts when it goes.
struct ControllerAction::Link {
  std::mutex mutex;
  ControllerAction* node = nullptr;
};

namespace {
const char kDampingController[] = "damping";
constexpr double kDampingRetry = 2.0;  // s between damping requests while they fail

// The one controller action whose time-out is armed: a newer switch
// replaces it, so a stale time-out never hits a later action.
std::mutex g_armed_mutex;
ControllerAction* g_armed = nullptr;
}  // namespace

ControllerAction::ControllerAction(const std::string& name, const BT::NodeConfig& config, std::string controller,
                                   int timeout)
    : CmdAction(name, config), timeout_(timeout), controller_(std::move(controller)), link_(std::make_shared<Link>()) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>>>create node:%s controller:%s timeout:%d", name.c_str(), controller_.c_str(),
               timeout_);
  if (timeout_ > 0) {
    timeout_timer_ = quor::tf::createTimer(
        quor::Duration(static_cast<double>(timeout_)),
        [this](const quor::tf::TimerEvent&) {
          {
            std::lock_guard<std::mutex> lock(g_armed_mutex);
            if (g_armed != this) return;
            g_armed = nullptr;
          }
          ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s timeout", controller_.c_str());
          Kest::getInstance()->postEvent(Config::EV_ACTION_TIMEOUT);
        },
        true, false);
  }
  if (isDamping()) {
    retry_timer_ = quor::tf::createTimer(
        quor::Duration(kDampingRetry),
        [](const quor::tf::TimerEvent&) {
          ROBOTKIT_LOG(robotkit::LOG_ERROR, "damping not running yet: asking again");
          Kest::getInstance()->postEvent(Config::EV_DAMPING);
        },
        true, false);
  }
  link_->node = this;
  std::shared_ptr<Link> link = link_;
  robotkit::Diagnostics::subscribe([link](const robotkit::Diagnostics::MsgPtr& d) {
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->node && d) link->node->handleDiag_(d);
  });
}

ControllerAction::~ControllerAction() {
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->node = nullptr;
  }
  stopTimeout();
  if (retry_timer_ && retry_timer_->hasStarted()) retry_timer_->stop();
}

bool ControllerAction::isDamping() const { return controller_ == kDampingController; }

BT::NodeStatus ControllerAction::tick() {
  Kest* kest = Kest::getInstance();
  {
    std::lock_guard<std::mutex> lock(g_armed_mutex);
    result_seen_ = false;
  }
  const Kest::SwitchResult result = kest->switchController(controller_);
  if (isDamping()) {
    // Damping is what every fault and the emergency stop fall back on: a
    // switch that failed must never pass for done. Until damping runs the
    // tree sees it pending, and it is asked for again.
    if (result == Kest::SwitchResult::FAILED) {
      kest->setDampingPending(true);
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "damping switch failed: asking again in %.0f s", kDampingRetry);
      retry_timer_->stop();
      retry_timer_->start();
      return BT::NodeStatus::FAILURE;
    }
    kest->setDampingPending(false);
    if (retry_timer_->hasStarted()) retry_timer_->stop();
    // Already running is what was asked for.
    if (result == Kest::SwitchResult::ALREADY_RUNNING) return BT::NodeStatus::SUCCESS;
  }
  if (result != Kest::SwitchResult::DONE) return BT::NodeStatus::FAILURE;
  armTimeout();
  return BT::NodeStatus::SUCCESS;
}

void ControllerAction::armTimeout() {
  ControllerAction* previous = nullptr;
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(g_armed_mutex);
    previous = g_armed;
    // A result reported while the switch call was still returning leaves
    // nothing to time; the earlier switch's time-out goes all the same.
    arm = timeout_timer_ && !result_seen_;
    g_armed = arm ? this : nullptr;
  }
  if (previous && previous != this && previous->timeout_timer_) previous->timeout_timer_->stop();
  if (arm) {
    timeout_timer_->stop();
    timeout_timer_->start();
  }
}

void ControllerAction::stopTimeout() {
  {
    std::lock_guard<std::mutex> lock(g_armed_mutex);
    result_seen_ = true;
    if (g_armed == this) g_armed = nullptr;
  }
  if (timeout_timer_ && timeout_timer_->hasStarted()) timeout_timer_->stop();
}

void ControllerAction::handleDiag_(const std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>& d) {
  if (d->name != "controller") return;
  Kest* kest = Kest::getInstance();
  if (d->header.frame_id == controller_) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, ">>>action diag name:controller level:%d code:%d frame_id:%s", d->level, d->code,
                 d->header.frame_id.c_str());
    bool posted = false;
    if (d->level == 0 && d->code == 1) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "%s finish", d->header.frame_id.c_str());
      if (d->header.frame_id.find("stand") != std::string::npos) {
        ROBOTKIT_LOG(robotkit::LOG_INFO, "EV_STAND_SUCCESS");
        kest->postEvent(Config::EV_STAND_SUCCESS);
      } else {
        kest->postEvent(Config::EV_ACTION_SUCCESS);
      }
      posted = true;
    } else if (d->level == 0 && d->code == 0) {
      ROBOTKIT_LOG(robotkit::LOG_INFO, "%s start", d->header.frame_id.c_str());
    } else if (d->level == 2) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s fail", d->header.frame_id.c_str());
      kest->postEvent(Config::EV_ACTION_FAILURE);
      posted = true;
    }
    if (posted) stopTimeout();
  } else if (d->header.frame_id == "fallover") {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, ">>>>>fallover");
    const std::string state = kest->robotState();
    if (state == Config::ST_STAIR) {
      kest->postEvent(Config::EV_DAMPING);
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>cur RobotState:ST_STAIR entry damping");
    } else {
      kest->setRobotState(Config::ST_FALLOVER);
      ROBOTKIT_LOG(robotkit::LOG_WARN, ">>>>>Set RobotState:ST_FALLOVER RobotPrevState:%s", state.c_str());
    }
  }
}

}  // namespace kest
}  // namespace zelk
