#pragma once
// Named diagnostic tasks published together as one DiagnosticArray on
// "/diagnostics" at a fixed period.
#include <diagnostic_msgs/DiagnosticArray.h>
#include <diagnostic_msgs/DiagnosticStatus.h>
#include <diagnostic_msgs/KeyValue.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quor/os/quor.h"

namespace quor {
namespace diagnostic_updater {

class DiagnosticStatusWrapper : public quor::diagnostic_msgs::DiagnosticStatus {
 public:
  void summary(unsigned char lvl, const std::string& msg) {
    level = static_cast<int8_t>(lvl);
    message = msg;
  }

  void add(const std::string& key, const std::string& val) {
    quor::diagnostic_msgs::KeyValue kv;
    kv.key = key;
    kv.value = val;
    values.push_back(kv);
  }

  void add(const std::string& key, double val) {
    std::ostringstream s;
    s << val;
    add(key, s.str());
  }

  void add(const std::string& key, const char* val) { add(key, std::string(val)); }
};

using TaskFunction = std::function<void(DiagnosticStatusWrapper&)>;

class DiagnosticTaskVector {
 protected:
  struct DiagnosticTaskInternal {
    DiagnosticTaskInternal(std::string n, TaskFunction f) : name(std::move(n)), fn(std::move(f)) {}
    void run(DiagnosticStatusWrapper& stat) const {
      stat.name = name;
      fn(stat);
    }
    std::string name;
    TaskFunction fn;
  };

 public:
  virtual ~DiagnosticTaskVector() = default;

  void add(const std::string& name, TaskFunction f) {
    DiagnosticTaskInternal task(name, std::move(f));
    addInternal(task);
  }

  template <class T>
  void add(const std::string& name, T* obj, void (T::*method)(DiagnosticStatusWrapper&)) {
    add(name, [obj, method](DiagnosticStatusWrapper& stat) { (obj->*method)(stat); });
  }

 protected:
  virtual void addedTaskCallback(DiagnosticTaskInternal&) {}

  void addInternal(DiagnosticTaskInternal& task) {
    std::lock_guard<std::mutex> lock(lock_);
    tasks_.push_back(task);
    addedTaskCallback(task);
  }

  std::mutex lock_;
  std::vector<DiagnosticTaskInternal> tasks_;
};

class Updater : public DiagnosticTaskVector {
 public:
  bool verbose_ = false;

  Updater()
      : publisher_("/diagnostics", quor::diagnostic_msgs::DiagnosticArray()),
        node_name_(quor::getNodeName()) {
    quor::nh()->advertise(publisher_, false, 10);
    next_time_ = quor::Time::now() + quor::Duration(period_);
  }

  void setHardwareID(const std::string& hwid) { hwid_ = hwid; }

  double getPeriod() const { return period_; }

  // Periodic check: a report once the next time has come.
  void update() {
    if (!(quor::Time::now() < next_time_)) force_update();
  }

  void force_update() {
    next_time_ = quor::Time::now() + quor::Duration(period_);
    if (!quor::nh()->ok()) return;

    bool warn_nohwid = hwid_.empty();
    std::vector<quor::diagnostic_msgs::DiagnosticStatus> status_vec;
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& task : tasks_) {
      DiagnosticStatusWrapper status;
      status.name = task.name;
      status.level = 2;
      status.message = "No message was set";
      status.hardware_id = hwid_;
      task.run(status);
      status_vec.push_back(status);
      if (status.level) {
        if (verbose_)
          quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, __func__, 0,
                       "Non-zero diagnostic status. Name: '%s', status %i: '%s'",
                       status.name.c_str(), static_cast<int>(status.level), status.message.c_str());
        warn_nohwid = false;
      }
    }
    if (warn_nohwid && !warn_nohwid_done_) {
      quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, __func__, 0, "%s",
                   "diagnostic_updater: No HW_ID was set. This is probably a bug. Please report "
                   "it. For devices that do not have a HW_ID, set this value to 'none'. This "
                   "warning only occurs once all diagnostics are OK so it is okay to wait until "
                   "the device is open before calling setHardwareID.");
      warn_nohwid_done_ = true;
    }
    publish(status_vec);
  }

  quor::Publisher& publisher() { return publisher_; }

 private:
  void addedTaskCallback(DiagnosticTaskInternal& task) override {
    DiagnosticStatusWrapper stat;
    stat.name = task.name;
    stat.summary(0, "Node starting up");
    std::vector<quor::diagnostic_msgs::DiagnosticStatus> status_vec;
    status_vec.push_back(stat);
    publish(status_vec);
  }

  void publish(std::vector<quor::diagnostic_msgs::DiagnosticStatus>& status_vec) {
    for (auto& s : status_vec) s.name = node_name_ + ": " + s.name;
    quor::diagnostic_msgs::DiagnosticArray msg;
    msg.status = status_vec;
    msg.header.stamp = quor::Time::now();
    publisher_.publish(msg);
  }

  quor::Publisher publisher_;
  std::string node_name_;
  double period_ = 1.0;
  quor::Time next_time_;
  std::string hwid_;
  bool warn_nohwid_done_ = false;
};

}  // namespace diagnostic_updater
}  // namespace quor
