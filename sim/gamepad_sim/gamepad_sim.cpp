// Simulated gamepad. Offers a pseudo-terminal under a path (symlink) that
// behaves like a Linux joystick device: it carries 8-byte joystick event
// records. Commands come one per line on standard input:
//   init <buttons> <axes>     initial-state events (flag 0x80) for every input
//   button <n> <value>        button event
//   axis <n> <value>          axis event (-32767..32767)
//   raw <type> <n> <value>    any event record
//   combo <n>...              press then release several buttons together
//   sleep <ms>
//   unplug                    close the device and remove the path
//   replug                    offer a new device under the same path
//   quit
// When standard input ends (as under the launcher) the device stays plugged
// until SIGTERM or SIGINT.
// With --ff <path>, a second pseudo-terminal stands for the force-feedback
// event device; every input_event written to it is printed as
//   ff <type> <code> <value>
// The real path of each pseudo-terminal is printed as "js <path>" and
// "ffdev <path>" so tests can configure the node with it.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/joystick.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mutex;
std::atomic<bool> g_stop{false};  // the handler may run on any thread

void onSignal(int) { g_stop = true; }

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (!name) return false;
    path = name;
    // Keep a slave open so the line discipline stays up and raw mode sticks.
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    return true;
  }

  void close() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
    slave = master = -1;
  }
};

uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class Gamepad {
 public:
  explicit Gamepad(std::string link) : link_(std::move(link)) {}

  bool plug() {
    if (!pty_.open()) {
      say("error cannot open pseudo-terminal");
      return false;
    }
    unlink(link_.c_str());
    if (symlink(pty_.path.c_str(), link_.c_str()) != 0) {
      say("error cannot create " + link_ + ": " + strerror(errno));
      return false;
    }
    say("js " + pty_.path);
    return true;
  }

  void unplug() {
    unlink(link_.c_str());
    pty_.close();
    say("unplugged");
  }

  void send(uint8_t type, uint8_t number, int16_t value) {
    if (pty_.master < 0) return;
    js_event ev{};
    ev.time = now_ms();
    ev.value = value;
    ev.type = type;
    ev.number = number;
    if (write(pty_.master, &ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev)))
      say("error write failed");
  }

  ~Gamepad() { unplug(); }

 private:
  std::string link_;
  Pty pty_;
};

void ff_reader(Pty* ff, std::atomic<bool>* stop) {
  std::vector<uint8_t> buf;
  while (!*stop) {
    pollfd p{ff->master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t chunk[512];
    ssize_t n = read(ff->master, chunk, sizeof(chunk));
    if (n <= 0) continue;
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= sizeof(input_event)) {
      input_event ev{};
      memcpy(&ev, buf.data(), sizeof(ev));
      buf.erase(buf.begin(), buf.begin() + sizeof(ev));
      say("ff " + std::to_string(ev.type) + " " + std::to_string(ev.code) + " " +
          std::to_string(ev.value));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string link, ff_link;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--link" || a == "-l") && i + 1 < argc) {
      link = argv[++i];
    } else if (a == "--ff" && i + 1 < argc) {
      ff_link = argv[++i];
    } else {
      std::cerr << "usage: gamepad_sim --link <path> [--ff <path>]" << std::endl;
      return 2;
    }
  }
  if (link.empty()) {
    std::cerr << "usage: gamepad_sim --link <path> [--ff <path>]" << std::endl;
    return 2;
  }

  Pty ff;
  std::atomic<bool> stop{false};
  std::thread ff_thread;
  if (!ff_link.empty()) {
    if (!ff.open()) {
      std::cerr << "cannot open force-feedback pseudo-terminal" << std::endl;
      return 1;
    }
    unlink(ff_link.c_str());
    if (symlink(ff.path.c_str(), ff_link.c_str()) != 0) {
      std::cerr << "cannot create " << ff_link << std::endl;
      return 1;
    }
    say("ffdev " + ff.path);
    ff_thread = std::thread(ff_reader, &ff, &stop);
  }

  Gamepad pad(link);
  if (!pad.plug()) return 1;
  say("ready");

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  bool quit = false;
  std::string line;
  while (!g_stop && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") {
      quit = true;
      break;
    }
    if (cmd == "init") {
      int buttons = 0, axes = 0;
      in >> buttons >> axes;
      for (int b = 0; b < buttons; ++b) pad.send(JS_EVENT_BUTTON | JS_EVENT_INIT, b, 0);
      for (int a = 0; a < axes; ++a) pad.send(JS_EVENT_AXIS | JS_EVENT_INIT, a, 0);
    } else if (cmd == "button" || cmd == "axis") {
      int n = 0, v = 0;
      in >> n >> v;
      pad.send(cmd == "button" ? JS_EVENT_BUTTON : JS_EVENT_AXIS, n, static_cast<int16_t>(v));
    } else if (cmd == "raw") {
      int t = 0, n = 0, v = 0;
      in >> t >> n >> v;
      pad.send(static_cast<uint8_t>(t), n, static_cast<int16_t>(v));
    } else if (cmd == "combo") {
      std::vector<int> keys;
      int k;
      while (in >> k) keys.push_back(k);
      for (int key : keys) pad.send(JS_EVENT_BUTTON, key, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int key : keys) pad.send(JS_EVENT_BUTTON, key, 0);
    } else if (cmd == "sleep") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (cmd == "unplug") {
      pad.unplug();
    } else if (cmd == "replug") {
      pad.plug();
    } else {
      say("error unknown command " + cmd);
      continue;
    }
    say("ok " + cmd);
  }
  while (!quit && !g_stop) usleep(100000);
  stop = true;
  if (ff_thread.joinable()) ff_thread.join();
  if (!ff_link.empty()) unlink(ff_link.c_str());
  ff.close();
  return 0;
}
