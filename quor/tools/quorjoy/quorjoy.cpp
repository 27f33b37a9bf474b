// Gamepad driver node: Linux joystick device -> sensor_msgs/Joy, rumble
// requests -> evdev force feedback, driver status on "/diagnostics".
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/joystick.h>
#include <sensor_msgs/Joy.h>
#include <sensor_msgs/JoyFeedbackArray.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>

#include "quor/diagnostic_updater/diagnostic_updater.h"
#include "quor/os/quor.h"

namespace {

void sleepSeconds(double s) {
  quor::Duration d;
  d.fromSec(s);
  d.wallSleep();
}

std::string joystickName(int fd) {
  char name[128];
  if (ioctl(fd, JSIOCGNAME(sizeof(name)), name) < 0) return "Unknown";
  name[sizeof(name) - 1] = '\0';
  return name;
}

}  // namespace

class Joystick {
 public:
  Joystick() = default;

  int main(int, char**);
  void set_feedback(const std::shared_ptr<const quor::sensor_msgs::JoyFeedbackArray>& msg);
  std::string get_dev_by_joy_name(const std::string& name);
  std::string get_ff_dev(const std::string& path);
  void diagnostics(quor::diagnostic_updater::DiagnosticStatusWrapper& stat);

 private:
  void readConfig();
  void correctSettings();
  void openForceFeedback();
  void uploadRumble(const ff_effect& effect);
  bool eventLoop(int joy_fd, quor::sensor_msgs::Joy& joy);

  bool device_open_ = false;
  bool sticky_buttons_ = false;
  bool default_trig_val_ = false;
  std::string dev_;
  std::string dev_name_;
  std::string dev_ff_;
  double deadzone_ = 0.05;
  double autorepeat_rate_ = 0.0;
  double coalesce_interval_ = 0.001;
  int events_since_diag_ = 0;
  int publications_since_diag_ = 0;
  std::unique_ptr<quor::Publisher> joy_pub_;
  std::unique_ptr<quor::Subscriber<quor::sensor_msgs::JoyFeedbackArray, Joystick>> feedback_sub_;
  double last_diag_time_ = 0.0;
  std::atomic<int> rumble_fd_{-1};
  ff_effect rumble_effect_{};
  bool rumble_changed_ = false;
  // Guards rumble_effect_ and rumble_changed_ between the feedback callback
  // and the event loop; rumble_fd_ is only read by the callback.
  std::mutex rumble_mutex_;
  quor::diagnostic_updater::Updater updater_;

  std::string publisher_topic_ = "/joystick";
  std::string feedback_topic_ = "/joy/set_feedback";
  double autorepeat_interval_ = 0.0;
  double unscaled_deadzone_ = 0.0;
  double scale_ = 0.0;
};

void Joystick::readConfig() {
  quor::Param param(quor::path::etc() + "/quorjoy/joy.yaml");
  param.param(std::string("dev"), dev_, std::string("/dev/input/js0"));
  param.param(std::string("dev_ff"), dev_ff_, std::string("/dev/input/event0"));
  param.param(std::string("dev_name"), dev_name_, std::string(""));
  param.param(std::string("publisher_topic"), publisher_topic_, std::string("/joystick"));
  param.param(std::string("feedback_topic"), feedback_topic_, std::string("/joy/set_feedback"));
  param.get("deadzone", deadzone_);
  param.get("autorepeat_rate", autorepeat_rate_);
  param.get("coalesce_interval", coalesce_interval_);
  param.get("default_trig_val", default_trig_val_);
  param.get("sticky_buttons", sticky_buttons_);
}

void Joystick::correctSettings() {
  if (autorepeat_rate_ > 1 / coalesce_interval_)
    QUOR_TRACE(quor::TRACE_WARN,
               "joy_node: autorepeat_rate (%f Hz) > 1/coalesce_interval (%f Hz) does not make sense. "
               "Timing behavior is not well defined.",
               autorepeat_rate_, 1 / coalesce_interval_);
  if (deadzone_ >= 1) {
    QUOR_TRACE(quor::TRACE_WARN, "%s",
               "joy_node: deadzone greater than 1 was requested. The semantics of deadzone have "
               "changed. It is now related to the range [-1:1] instead of [-32767:32767]. For now I "
               "am dividing your deadzone by 32767, but this behavior is deprecated so you need to "
               "update your launch file.");
    deadzone_ /= 32767;
  }
  if (deadzone_ > 0.9) {
    QUOR_TRACE(quor::TRACE_WARN, "joy_node: deadzone (%f) greater than 0.9, setting it to 0.9", deadzone_);
    deadzone_ = 0.9;
  } else if (deadzone_ < 0) {
    QUOR_TRACE(quor::TRACE_WARN, "joy_node: deadzone_ (%f) less than 0, setting to 0.", deadzone_);
    deadzone_ = 0;
  }
  if (autorepeat_rate_ < 0) {
    QUOR_TRACE(quor::TRACE_WARN, "joy_node: autorepeat_rate (%f) less than 0, setting to 0.", autorepeat_rate_);
    autorepeat_rate_ = 0;
  }
  if (coalesce_interval_ < 0) {
    QUOR_TRACE(quor::TRACE_WARN, "joy_node: coalesce_interval (%f) less than 0, setting to 0.", coalesce_interval_);
    coalesce_interval_ = 0;
  }
}

void Joystick::uploadRumble(const ff_effect& effect) {
  ff_effect copy = effect;
  if (ioctl(rumble_fd_, EVIOCSFF, &copy) == 0) {
    std::lock_guard<std::mutex> lock(rumble_mutex_);
    rumble_effect_.id = copy.id;
  }
}

void Joystick::openForceFeedback() {
  std::string path = dev_ff_.empty() ? get_ff_dev(dev_) : dev_ff_;
  if (path.empty()) return;
  // Never follow a link from the configuration, and only drive a real
  // character device: anything else could be an arbitrary file.
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    QUOR_TRACE(quor::TRACE_WARN, "Couldn't open force feedback device %s: %s. Rumble is off.", path.c_str(),
               strerror(errno));
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    QUOR_TRACE(quor::TRACE_WARN, "Force feedback device %s is not a character device. Rumble is off.", path.c_str());
    close(fd);
    return;
  }
  rumble_fd_ = fd;

  input_event ev{};
  ev.type = EV_FF;
  ev.code = FF_GAIN;
  ev.value = 0xFFFF;
  if (write(rumble_fd_, &ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev)))
    QUOR_TRACE(quor::TRACE_WARN, "Couldn't set gain on joystick force feedback: %s", strerror(errno));

  ff_effect effect{};
  {
    std::lock_guard<std::mutex> lock(rumble_mutex_);
    memset(&rumble_effect_, 0, sizeof(rumble_effect_));
    rumble_effect_.type = FF_RUMBLE;
    rumble_effect_.id = -1;
    rumble_effect_.replay.length = 1000;
    rumble_effect_.replay.delay = 0;
    effect = rumble_effect_;
  }
  uploadRumble(effect);
}

void Joystick::set_feedback(const std::shared_ptr<const quor::sensor_msgs::JoyFeedbackArray>& msg) {
  if (rumble_fd_ == -1) return;
  std::lock_guard<std::mutex> lock(rumble_mutex_);
  for (const auto& fb : msg->array) {
    if (fb.type != 1) continue;
    // Out-of-range or NaN intensities must not wrap the 16-bit magnitude.
    double intensity = std::isnan(fb.intensity) ? 0.0 : fb.intensity;
    intensity = intensity < 0.0 ? 0.0 : (intensity > 1.0 ? 1.0 : intensity);
    rumble_effect_.type = FF_RUMBLE;
    rumble_effect_.direction = 0;
    auto magnitude = static_cast<uint16_t>(intensity * 65535);
    if (fb.id == 0)
      rumble_effect_.u.rumble.strong_magnitude = magnitude;
    else
      rumble_effect_.u.rumble.weak_magnitude = magnitude;
    rumble_effect_.replay.length = 1000;
    rumble_effect_.replay.delay = 0;
    rumble_changed_ = true;
  }
}

std::string Joystick::get_dev_by_joy_name(const std::string& name) {
  const char* path = "/dev/input";
  DIR* dir = opendir(path);
  if (!dir) {
    QUOR_TRACE(quor::TRACE_ERROR, "Couldn't open %s. Error %i: %s.", path, errno, strerror(errno));
    return "";
  }
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "js", 2) != 0) continue;
    std::string current = std::string(path) + "/" + entry->d_name;
    struct stat st {};
    if (stat(current.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    int fd = open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string current_name = joystickName(fd);
    close(fd);
    QUOR_TRACE(quor::TRACE_INFO, "Found joystick: %s (%s).", current_name.c_str(), current.c_str());
    if (current_name == name) {
      found = current;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::string Joystick::get_ff_dev(const std::string& joy_path) {
  char resolved[PATH_MAX];
  if (!realpath(joy_path.c_str(), resolved)) return "";
  const std::string joy_real = resolved;
  const char* path = "/dev/input/by-id";
  DIR* dir = opendir(path);
  if (!dir) {
    QUOR_TRACE(quor::TRACE_ERROR, "Couldn't open %s. Error %i: %s.", path, errno, strerror(errno));
    return "";
  }
  std::string prefix;
  while (dirent* entry = readdir(dir)) {
    if (!strstr(entry->d_name, "-joystick")) continue;
    std::string full = std::string(path) + "/" + entry->d_name;
    char target[PATH_MAX];
    if (!realpath(full.c_str(), target) || joy_real != target) continue;
    prefix = full.substr(0, full.size() - 9);
    break;
  }
  std::string found;
  if (!prefix.empty()) {
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
      if (!strstr(entry->d_name, "-event-joystick")) continue;
      std::string full = std::string(path) + "/" + entry->d_name;
      if (full.find(prefix) == std::string::npos) continue;
      QUOR_TRACE(quor::TRACE_INFO, "Found force feedback event device %s", full.c_str());
      found = full;
      break;
    }
  }
  closedir(dir);
  return found;
}

void Joystick::diagnostics(quor::diagnostic_updater::DiagnosticStatusWrapper& stat) {
  double now = quor::Time::now().toSec();
  double interval = now - last_diag_time_;
  if (device_open_)
    stat.summary(0, "OK");
  else
    stat.summary(2, "Joystick not open.");
  // No time since the last report gives rate 0 rather than inf or NaN.
  auto rate = [interval](int count) { return interval > 0 ? count / interval : 0.0; };
  stat.add("topic", joy_pub_->getTopic());
  stat.add("device", dev_);
  stat.add("device name", dev_name_);
  stat.add("dead zone", deadzone_);
  stat.add("autorepeat rate (Hz)", autorepeat_rate_);
  stat.add("coalesce interval (s)", coalesce_interval_);
  stat.add("recent joystick event rate (Hz)", rate(events_since_diag_));
  stat.add("recent publication rate (Hz)", rate(publications_since_diag_));
  stat.add("subscribers", static_cast<double>(joy_pub_->getNumSubscribers()));
  stat.add("default trig val", default_trig_val_ ? "True" : "False");
  stat.add("sticky buttons", sticky_buttons_ ? "True" : "False");
  events_since_diag_ = 0;
  publications_since_diag_ = 0;
  last_diag_time_ = now;
}

bool Joystick::eventLoop(int joy_fd, quor::sensor_msgs::Joy& joy) {
  timeval tv{1, 0};
  bool tv_set = false;
  bool publish_soon = false;

  auto setTimer = [&](double seconds) {
    tv.tv_sec = static_cast<time_t>(std::trunc(seconds));
    tv.tv_usec = static_cast<suseconds_t>((seconds - tv.tv_sec) * 1e6);
    tv_set = true;
  };

  while (quor::nh()->ok()) {
    bool publish_now = false;
    bool publish_soon_req = false;
    // poll(), not select(): the device's descriptor may lie above 1023 in a
    // process with many open (one inbox per subscriber of every peer).
    // Like select() on Linux, the timer keeps the time not slept.
    pollfd pfd{joy_fd, POLLIN, 0};
    const timespec wait{tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const long long left_us = (static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec) -
                              ((after.tv_sec - before.tv_sec) * 1000000LL + (after.tv_nsec - before.tv_nsec) / 1000);
    tv.tv_sec = static_cast<time_t>(left_us > 0 ? left_us / 1000000 : 0);
    tv.tv_usec = static_cast<suseconds_t>(left_us > 0 ? left_us % 1000000 : 0);
    if (ready > 0 && (pfd.revents & POLLNVAL)) return false;  // the descriptor is gone
    if (ready == -1) {
      if (errno == EINTR) {
        tv.tv_sec = 0;
        tv.tv_usec = 0;
        continue;
      }
      // A persistent poll error means the descriptor is gone.
      return false;
    }

    if (rumble_fd_ != -1) {
      ff_effect effect{};
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(rumble_mutex_);
        effect = rumble_effect_;
        changed = rumble_changed_;
        rumble_changed_ = false;
      }
      input_event play{};
      play.type = EV_FF;
      play.code = static_cast<uint16_t>(effect.id);
      play.value = 1;
      if (write(rumble_fd_, &play, sizeof(play)) != static_cast<ssize_t>(sizeof(play)))
        return false;
      if (changed) uploadRumble(effect);
    }

    bool go_autorepeat = false;
    bool go_update = false;
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      js_event event{};
      ssize_t n = read(joy_fd, &event, sizeof(js_event));
      if (n == -1 && errno == EAGAIN) {
        go_update = true;
      } else if (n != static_cast<ssize_t>(sizeof(js_event))) {
        // End of file or a short read: the device went away.
        return false;
      } else {
        joy.header.stamp = quor::Time::now();
        ++events_since_diag_;
        switch (event.type) {
          case JS_EVENT_BUTTON:
          case JS_EVENT_BUTTON | JS_EVENT_INIT: {
            if (event.number >= joy.buttons.size()) joy.buttons.resize(event.number + 1, 0);
            int32_t& b = joy.buttons[event.number];
            if (sticky_buttons_) {
              if (event.value == 1) b = 1 - b;
            } else {
              b = event.value ? 1 : 0;
            }
            if (!(event.type & JS_EVENT_INIT))
              publish_now = true;
            else
              publish_soon_req = true;
            break;
          }
          case JS_EVENT_AXIS:
          case JS_EVENT_AXIS | JS_EVENT_INIT: {
            if (event.number >= joy.axes.size()) joy.axes.resize(event.number + 1, 0.0f);
            if (!(event.type & JS_EVENT_INIT) || default_trig_val_) {
              double val = event.value;
              if (val > unscaled_deadzone_)
                val -= unscaled_deadzone_;
              else if (val < -unscaled_deadzone_)
                val += unscaled_deadzone_;
              else
                val = 0;
              joy.axes[event.number] = static_cast<float>(val * scale_);
            }
            publish_soon_req = true;
            break;
          }
          default:
            QUOR_TRACE(quor::TRACE_WARN,
                       "joy_node: Unknown event type. Please file a ticket. time=%u, value=%d, "
                       "type=%Xh, number=%d",
                       event.time, event.value, event.type, event.number);
            if (tv_set)
              go_update = true;
            else
              go_autorepeat = true;
            break;
        }
      }
    } else if (tv_set) {
      publish_now = true;
    } else {
      go_autorepeat = true;
    }

    if (publish_soon_req) {
      if (!publish_soon) {
        publish_soon = true;
        setTimer(coalesce_interval_);
        go_update = true;
      } else if (tv_set) {
        go_update = true;
      } else {
        go_autorepeat = true;
      }
    }

    if (publish_now) {
      joy.header.stamp = quor::Time::now();
      joy.header.frame_id = dev_;
      joy_pub_->publish(joy);
      ++publications_since_diag_;
      publish_soon = false;
      go_autorepeat = true;
    }

    if (go_autorepeat && !go_update) {
      if (autorepeat_rate_ > 0) {
        setTimer(autorepeat_interval_);
      } else {
        tv.tv_sec = 1;
        tv.tv_usec = 0;
        tv_set = false;
      }
    }
    updater_.update();
  }
  return true;
}

int Joystick::main(int, char**) {
  updater_.add("Joystick Driver Status", this, &Joystick::diagnostics);
  updater_.setHardwareID("none");

  readConfig();

  joy_pub_ = std::make_unique<quor::Publisher>(publisher_topic_, quor::sensor_msgs::Joy());
  quor::nh()->advertise(*joy_pub_, false, 50);
  feedback_sub_ = std::make_unique<quor::Subscriber<quor::sensor_msgs::JoyFeedbackArray, Joystick>>(
      feedback_topic_, &Joystick::set_feedback, this);
  quor::nh()->subscribe(*feedback_sub_, false, false, -1);

  if (!dev_name_.empty()) {
    std::string found = get_dev_by_joy_name(dev_name_);
    if (!found.empty()) {
      QUOR_TRACE(quor::TRACE_INFO, "Using %s as joystick device.", found.c_str());
      dev_ = found;
    } else {
      QUOR_TRACE(quor::TRACE_ERROR, "Couldn't find a joystick with name %s. Falling back to default device.",
                 dev_name_.c_str());
    }
  }

  correctSettings();

  events_since_diag_ = 0;
  publications_since_diag_ = 0;
  autorepeat_interval_ = autorepeat_rate_ > 0 ? 1 / autorepeat_rate_ : 0;
  unscaled_deadzone_ = 32767. * deadzone_;
  scale_ = -1. / (1. - deadzone_) / 32767.;
  last_diag_time_ = quor::Time::now().toSec();

  while (quor::nh()->ok()) {
    device_open_ = false;
    updater_.force_update();

    bool first_fault = true;
    int joy_fd = -1;
    while (quor::nh()->ok()) {
      joy_fd = open(dev_.c_str(), O_RDONLY | O_CLOEXEC);
      if (joy_fd != -1) {
        // Close and reopen: this flushes stale events some drivers queue.
        close(joy_fd);
        joy_fd = open(dev_.c_str(), O_RDONLY | O_CLOEXEC);
      }
      if (joy_fd != -1) break;
      if (first_fault) {
        QUOR_TRACE(quor::TRACE_ERROR, "Couldn't open joystick %s. Will retry every second.", dev_.c_str());
        first_fault = false;
      }
      sleepSeconds(1.0);
      updater_.update();
    }
    if (joy_fd == -1) break;

    openForceFeedback();

    std::string name = joystickName(joy_fd);
    QUOR_TRACE(quor::TRACE_INFO, "Opened joystick: %s (%s). deadzone_: %f.", dev_.c_str(), name.c_str(), deadzone_);
    device_open_ = true;
    updater_.force_update();

    quor::sensor_msgs::Joy joy;
    eventLoop(joy_fd, joy);

    if (rumble_fd_ != -1) {
      close(rumble_fd_);
      rumble_fd_ = -1;
    }
    close(joy_fd);
    if (quor::nh()->ok())
      QUOR_TRACE(quor::TRACE_ERROR, "%s", "Connection to joystick device lost unexpectedly. Will reopen.");
  }

  QUOR_TRACE(quor::TRACE_INFO, "%s", "joy_node shut down.");
  return 0;
}

int main(int argc, char** argv) {
  // No shutdown callback: the loops poll ok(), which turns false on SIGTERM.
  quor::init("quorjoy", {}, 0, "127.0.0.1", true);
  Joystick joy;
  return joy.main(argc, argv);
}
