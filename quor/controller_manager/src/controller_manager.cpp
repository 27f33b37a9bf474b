#include "quor/controller_manager/controller_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <list>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"

namespace quor {
namespace controller_manager {

using quor::controller_interface::ControllerBase;
using quor::hardware_interface::ControllerInfo;
namespace cm = quor::controller_manager_msgs;

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ControllerManager::ControllerManager(const std::string& ns,
                                     quor::hardware_interface::RobotHW* robot_hw,
                                     const std::string& controller_file)
    : ns_(ns), robot_hw_(robot_hw), controller_file_(controller_file) {
  try {
    root_ = QUORYAML::LoadFile(controller_file_);
  } catch (const std::exception& e) {
    file_error_ = e.what();
  }

  auto list = std::make_shared<quor::ServiceServer<cm::ListControllers, ControllerManager>>(
      ns_ + "/controller_manager/list_controllers", &ControllerManager::listControllersSrv, this);
  auto sw = std::make_shared<quor::ServiceServer<cm::SwitchController, ControllerManager>>(
      ns_ + "/controller_manager/switch_controller", &ControllerManager::switchControllerSrv, this);
  quor::nh()->advertiseService(*list);
  quor::nh()->advertiseService(*sw);
  list_srv_ = list;
  switch_srv_ = sw;
}

ControllerManager::~ControllerManager() {
  // A switch call waiting for the control loop gives up now.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
  }
  switch_done_.notify_all();
  // Withdrawing a service waits for a handler in progress, so after this no
  // service thread touches the controllers.
  switch_srv_.reset();
  list_srv_.reset();

  std::vector<std::shared_ptr<Controller>> controllers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    controllers.swap(controllers_);
    pending_ = SwitchRequest();
  }
  rt_controllers_.clear();
  // Controllers go before the libraries that hold their code, newest first.
  for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) (*it)->instance.reset();
  for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) (*it)->loader.reset();
  controllers.clear();
  loaders_.clear();
}

std::vector<std::string> ControllerManager::pluginPath() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("QUOR_PLUGIN_PATH");
  if (env != nullptr && *env != '\0') {
    std::string list(env);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  } else {
    dirs.push_back(quor::path::root() + "/lib");
  }
  return dirs;
}

std::string ControllerManager::libraryNameForClass(const std::string& class_name) {
  // Segments of letters, digits and '_' separated by "::".
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t end = class_name.find("::", start);
    std::string seg = class_name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty()) return "";
    for (char c : seg) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
    }
    segments.push_back(seg);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::string out = "lib";
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s > 0) out += '_';
    const std::string& seg = segments[s];
    for (size_t i = 0; i < seg.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(seg[i]);
      if (std::isupper(c) && i > 0) {
        const unsigned char prev = static_cast<unsigned char>(seg[i - 1]);
        const bool next_lower = i + 1 < seg.size() && std::islower(static_cast<unsigned char>(seg[i + 1]));
        if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower)) out += '_';
      }
      out += static_cast<char>(std::tolower(c));
    }
  }
  return out + ".so";
}

std::shared_ptr<quor::class_loader::ClassLoader> ControllerManager::loaderForClass(
    const std::string& class_name, std::string& why) {
  const std::string lib = libraryNameForClass(class_name);
  if (lib.empty()) {
    why = "controller type '" + class_name + "' is not a class name";
    QUOR_TRACE(quor::TRACE_ERROR, "Controller type '%s' is not a class name", class_name.c_str());
    return nullptr;
  }
  std::string searched;
  for (const std::string& dir : pluginPath()) {
    const std::string path = dir + "/" + lib;
    searched += (searched.empty() ? "" : ":") + dir;
    if (!isRegularFile(path)) continue;
    auto it = loaders_.find(path);
    if (it != loaders_.end()) return it->second;
    try {
      auto loader = std::make_shared<quor::class_loader::ClassLoader>(path);
      loaders_[path] = loader;
      return loader;
    } catch (const std::exception& e) {
      why = e.what();
      QUOR_TRACE(quor::TRACE_ERROR, "%s", e.what());
      return nullptr;
    }
  }
  why = "could not find library " + lib + " for class '" + class_name + "' in [" + searched + "]";
  QUOR_TRACE(quor::TRACE_ERROR, "Could not find library %s for class '%s' in [%s]", lib.c_str(), class_name.c_str(),
             searched.c_str());
  return nullptr;
}

std::unique_ptr<ControllerBase> ControllerManager::createController(
    const std::string& class_name, std::shared_ptr<quor::class_loader::ClassLoader>& loader, std::string& why) {
  for (const auto& kv : loaders_) {
    if (kv.second->isClassAvailable<ControllerBase>(class_name)) {
      loader = kv.second;
      return loader->createInstance<ControllerBase>(class_name);
    }
  }
  // Registered without a loader (a plug-in linked into the program).
  for (const std::string& name :
       quor::class_loader::class_loader_private::getAvailableClasses<ControllerBase>()) {
    if (name == class_name) {
      return std::unique_ptr<ControllerBase>(
          quor::class_loader::class_loader_private::createInstance<ControllerBase>(class_name));
    }
  }
  loader = loaderForClass(class_name, why);
  if (!loader) return nullptr;
  if (!loader->isClassAvailable<ControllerBase>(class_name)) {
    why = "library " + loader->getLibraryPath() + " does not register class '" + class_name + "'";
    QUOR_TRACE(quor::TRACE_ERROR, "Library %s does not register class '%s'", loader->getLibraryPath().c_str(),
               class_name.c_str());
    return nullptr;
  }
  return loader->createInstance<ControllerBase>(class_name);
}

bool ControllerManager::loadController(const std::string& name) { return loadController(name, nullptr); }

bool ControllerManager::loadController(const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every failure below is logged, remembered for the switch service and
  // handed to the caller.
  auto fail = [&](const std::string& why) {
    QUOR_TRACE(quor::TRACE_ERROR, "Could not load controller '%s': %s", name.c_str(), why.c_str());
    failed_[name] = why;
    if (error) *error = why;
    return false;
  };
  for (const auto& c : controllers_) {
    if (c->name == name) {
      const std::string why = "a controller named '" + name + "' was already loaded";
      QUOR_TRACE(quor::TRACE_ERROR, "A controller named '%s' was already loaded", name.c_str());
      if (error) *error = why;
      return false;  // the loaded one stays usable
    }
  }
  if (!file_error_.empty()) return fail("could not read controller file " + controller_file_ + ": " + file_error_);

  QUORYAML::Node controller_nh;
  std::string type;
  try {
    const QUORYAML::Node root = root_;
    const QUORYAML::Node controllers =
        (root.IsMap() && root["quorcontrollers"]) ? root["quorcontrollers"] : root;
    const QUORYAML::Node entry = controllers.IsMap() ? controllers[name] : QUORYAML::Node();
    if (!entry.IsDefined()) return fail(controller_file_ + " does not name it");
    if (!entry.IsMap() || !entry["type"] || !entry["type"].IsScalar())
      return fail("its type is not given in " + controller_file_);
    type = entry["type"].as<std::string>();
    controller_nh.reset(entry);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  auto entry = std::make_shared<Controller>();
  entry->name = name;
  entry->type = type;
  std::string why;
  try {
    entry->instance = createController(type, entry->loader, why);
  } catch (const std::exception& e) {
    why = "creating type '" + type + "' threw: " + e.what();
    entry->instance.reset();
  }
  if (!entry->instance) {
    return fail("controller type '" + type + "' does not exist" + (why.empty() ? "" : " (" + why + ")"));
  }

  entry->instance->controller_name = name;
  bool ok = false;
  why = "its init returned false (see the lines above)";
  try {
    ok = entry->instance->initRequest(robot_hw_, root_, controller_nh, entry->claimed);
  } catch (const std::exception& e) {
    why = std::string("its init threw: ") + e.what();
  }
  if (!ok) {
    // The object goes before its loader (declared after `entry` members).
    entry->instance.reset();
    return fail("initializing type '" + type + "' failed: " + why);
  }
  failed_.erase(name);
  controllers_.push_back(entry);
  ++controllers_version_;
  QUOR_TRACE(quor::TRACE_INFO, "Loaded controller '%s' of type '%s'", name.c_str(), type.c_str());
  return true;
}

std::map<std::string, std::string> ControllerManager::getFailedControllers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void ControllerManager::update(const quor::Time& time, const quor::Duration& period, bool reset_controllers) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    if (rt_version_ != controllers_version_) {
      rt_controllers_ = controllers_;  // allocates only after a load
      rt_version_ = controllers_version_;
    }
    if (switch_pending_) {
      SwitchRequest req = std::move(pending_);
      pending_ = SwitchRequest();
      switch_pending_ = false;
      std::list<ControllerInfo> start_info, stop_info;
      for (const auto& c : req.start) start_info.push_back(infoOf(*c));
      for (const auto& c : req.stop) stop_info.push_back(infoOf(*c));
      robot_hw_->doSwitch(start_info, stop_info);
      for (const auto& c : req.stop) {
        if (c->state == RUNNING) {
          c->instance->stopping(time);
          c->state = STOPPED;
          c->instance->state = STOPPED;
        }
      }
      for (const auto& c : req.start) {
        c->instance->starting(time);
        c->state = RUNNING;
        c->instance->state = RUNNING;
      }
      switch_applied_ = req.serial;
      switch_done_.notify_all();
    }
  }
  if (lock.owns_lock()) lock.unlock();

  if (reset_controllers) {
    for (const auto& c : rt_controllers_) {
      if (c->state == RUNNING) {
        c->instance->stopping(time);
        c->instance->starting(time);
      }
    }
  }
  for (const auto& c : rt_controllers_) {
    if (c->state == RUNNING) c->instance->update(time, period);
  }
}

std::vector<std::string> ControllerManager::getControllerNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& c : controllers_) names.push_back(c->name);
  return names;
}

std::string ControllerManager::getControllerState(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : controllers_) {
    if (c->name == name) return stateWord(c->state);
  }
  return "";
}

std::string ControllerManager::stateWord(int state) {
  switch (state) {
    case RUNNING: return "running";
    case STOPPED: return "stopped";
    default: return "initialized";
  }
}

ControllerInfo ControllerManager::infoOf(const Controller& c) {
  ControllerInfo info;
  info.name = c.name;
  info.type = c.type;
  info.claimed_resources = c.claimed;
  return info;
}

bool ControllerManager::listControllersSrv(const cm::ListControllersRequest& req,
                                           cm::ListControllersResponse& resp) {
  std::lock_guard<std::mutex> lock(mutex_);
  resp.controller.clear();
  for (const auto& c : controllers_) {
    cm::ControllerState cs;
    cs.name = c->name;
    cs.state = stateWord(c->state);
    cs.type = c->type;
    for (const auto& claimed : c->claimed) {
      cm::HardwareInterfaceResources r;
      r.hardware_interface = claimed.hardware_interface;
      r.resources.assign(claimed.resources.begin(), claimed.resources.end());
      cs.claimed_resources.push_back(r);
    }
    resp.controller.push_back(cs);
  }
  return true;
}

bool ControllerManager::switchControllerSrv(const cm::SwitchControllerRequest& req,
                                            cm::SwitchControllerResponse& resp) {
  resp.ok = false;
  int strictness = req.strictness;
  if (strictness == 0) strictness = cm::SwitchControllerRequest::BEST_EFFORT;
  if (strictness != cm::SwitchControllerRequest::BEST_EFFORT &&
      strictness != cm::SwitchControllerRequest::STRICT) {
    QUOR_TRACE(quor::TRACE_ERROR, "Controller switch: strictness %d is neither BEST_EFFORT (1) nor STRICT (2)",
               req.strictness);
    return true;
  }
  const bool strict = strictness == cm::SwitchControllerRequest::STRICT;

  std::unique_lock<std::mutex> lock(mutex_);
  // One switch at a time: wait for the previous one to be applied.
  switch_done_.wait(lock, [this] { return !switch_pending_ || shutting_down_; });
  if (shutting_down_) return true;

  auto find = [this](const std::string& name) -> std::shared_ptr<Controller> {
    for (const auto& c : controllers_) {
      if (c->name == name) return c;
    }
    return nullptr;
  };

  SwitchRequest sw;
  for (const std::string& name : req.stop_controllers) {
    auto c = find(name);
    if (!c) {
      QUOR_TRACE(strict ? quor::TRACE_ERROR : quor::TRACE_WARN,
                 "Could not stop controller '%s' because no controller with this name exists", name.c_str());
      if (strict) return true;
      continue;
    }
    if (c->state != RUNNING) {
      QUOR_TRACE(strict ? quor::TRACE_ERROR : quor::TRACE_WARN,
                 "Could not stop controller '%s' since it is not running", name.c_str());
      if (strict) return true;
      continue;
    }
    if (std::find(sw.stop.begin(), sw.stop.end(), c) == sw.stop.end()) sw.stop.push_back(c);
  }
  // A controller that failed to load is never started, whatever the
  // strictness: stopping the running one for it would leave the joints with
  // no controller at all.
  for (const std::string& name : req.start_controllers) {
    auto failed = failed_.find(name);
    if (failed != failed_.end() && !find(name)) {
      QUOR_TRACE(quor::TRACE_ERROR, "Could not switch controllers: controller '%s' failed to load (%s)", name.c_str(),
                 failed->second.c_str());
      return true;
    }
  }
  for (const std::string& name : req.start_controllers) {
    auto c = find(name);
    if (!c) {
      QUOR_TRACE(strict ? quor::TRACE_ERROR : quor::TRACE_WARN,
                 "Could not start controller '%s' because no controller with this name exists", name.c_str());
      if (strict) return true;
      continue;
    }
    const bool stopping = std::find(sw.stop.begin(), sw.stop.end(), c) != sw.stop.end();
    if (c->state == RUNNING && !stopping) {
      QUOR_TRACE(strict ? quor::TRACE_ERROR : quor::TRACE_WARN,
                 "Could not start controller '%s' since it is already running", name.c_str());
      if (strict) return true;
      continue;
    }
    if (std::find(sw.start.begin(), sw.start.end(), c) == sw.start.end()) sw.start.push_back(c);
  }
  if (sw.start.empty() && sw.stop.empty()) {
    resp.ok = true;
    return true;
  }

  // The controllers that would run afterwards must not share a resource.
  std::list<ControllerInfo> after;
  for (const auto& c : controllers_) {
    const bool stopped = std::find(sw.stop.begin(), sw.stop.end(), c) != sw.stop.end();
    const bool started = std::find(sw.start.begin(), sw.start.end(), c) != sw.start.end();
    if ((c->state == RUNNING && !stopped) || started) after.push_back(infoOf(*c));
  }
  if (robot_hw_->checkForConflict(after)) {
    QUOR_TRACE(quor::TRACE_ERROR, "Could not switch controllers, due to resource conflict");
    return true;
  }
  std::list<ControllerInfo> start_info, stop_info;
  for (const auto& c : sw.start) start_info.push_back(infoOf(*c));
  for (const auto& c : sw.stop) stop_info.push_back(infoOf(*c));
  if (!robot_hw_->prepareSwitch(start_info, stop_info)) {
    QUOR_TRACE(quor::TRACE_ERROR,
               "Could not switch controllers. The hardware interface combination for the requested "
               "controllers is unfeasible.");
    return true;
  }

  // Hand the switch to the control thread and wait until update() applied it.
  sw.serial = ++switch_serial_;
  const uint64_t serial = sw.serial;
  pending_ = std::move(sw);
  switch_pending_ = true;
  auto applied = [this, serial] { return switch_applied_ >= serial || shutting_down_; };
  if (req.timeout > 0.0) {
    const auto limit = std::chrono::duration<double>(req.timeout);
    if (!switch_done_.wait_for(lock, limit, applied) && switch_pending_ && pending_.serial == serial) {
      pending_ = SwitchRequest();
      switch_pending_ = false;
      switch_done_.notify_all();
      QUOR_TRACE(quor::TRACE_ERROR, "Controller switch timed out after %.3f s", req.timeout);
      return true;
    }
  } else {
    switch_done_.wait(lock, applied);
  }
  resp.ok = switch_applied_ >= serial;
  return true;
}

}  // namespace controller_manager
}  // namespace quor
