// Simulated gamepad. Offers a pseudo-terminal under a path (symlink) that
// behaves like a Linux joystick device: it carries 8-byte joystick event
// records. Commands come one per line on standard input:
//   init <buttons> <axes>     initial-state events (flag 0x80) for every input
//   button <n> <value>        button event
//   axis <n> <value>          axis event (-32767..32767)
//   raw <type> <n> <value>    any event record
//   combo <n>...              press then release several buttons together
//   press <ms> <n>...         press several buttons together, hold, release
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
// With --control <path>, the same commands are also taken one per connection
// on a UNIX socket there (owner only), answered "ok <cmd>" or "error ...":
// that is how an operator presses buttons while the launcher runs it.
//   gamepad_sim press [--control <path>] [--hold <ms>] <button>...
// sends one "press" (buttons by name, as the pad's labels: A B X Y L1 R1 L2
// R2 SELECT START U D L R MENU BACK, or by number); the default path is
// dev/js0.ctl in the running robot's run folder (defaultControlPath).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/input.h>
#include <linux/joystick.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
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

  void send(uint8_t type, uint8_t number, int16_t value) { sendAll({event(type, number, value)}); }

  // Several events in one write: the reader finds them all at once, as it
  // finds a device's initial-state events queued when it opens it.
  void sendAll(const std::vector<js_event>& events) {
    if (pty_.master < 0 || events.empty()) return;
    const ssize_t size = static_cast<ssize_t>(events.size() * sizeof(js_event));
    if (write(pty_.master, events.data(), static_cast<size_t>(size)) != size) say("error write failed");
  }

  static js_event event(uint8_t type, uint8_t number, int16_t value) {
    js_event ev{};
    ev.time = now_ms();
    ev.value = value;
    ev.type = type;
    ev.number = number;
    return ev;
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


// Buttons of the simulated pad by label (the maker's pad layout).
const std::map<std::string, int>& buttonNames() {
  static const std::map<std::string, int> names = {
      {"A", 0},       {"B", 1},      {"X", 2}, {"Y", 3}, {"L1", 4}, {"R2", 5},   {"L2", 6},    {"R1", 7},
      {"SELECT", 8},  {"START", 9},  {"U", 12}, {"D", 13}, {"L", 14}, {"R", 15}, {"MENU", 16}, {"BACK", 17}};
  return names;
}

bool readNumber(std::istringstream& in, int* value) { return static_cast<bool>(in >> *value); }

// One command line; the reply ("ok <cmd>", "error ...", or empty for a
// blank line). Sets *quit for "quit".
std::string runCommand(Gamepad& pad, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return "";
  if (cmd == "quit") {
    *quit = true;
    return "ok quit";
  }
  if (cmd == "init") {
    int buttons = 0, axes = 0;
    in >> buttons >> axes;
    if (buttons < 0 || buttons > 256 || axes < 0 || axes > 256) return "error init needs 0..256 buttons and axes";
    std::vector<js_event> burst;
    for (int b = 0; b < buttons; ++b) burst.push_back(Gamepad::event(JS_EVENT_BUTTON | JS_EVENT_INIT, b, 0));
    for (int a = 0; a < axes; ++a) burst.push_back(Gamepad::event(JS_EVENT_AXIS | JS_EVENT_INIT, a, 0));
    pad.sendAll(burst);
  } else if (cmd == "button" || cmd == "axis") {
    int n = 0, v = 0;
    in >> n >> v;
    pad.send(cmd == "button" ? JS_EVENT_BUTTON : JS_EVENT_AXIS, n, static_cast<int16_t>(v));
  } else if (cmd == "raw") {
    int t = 0, n = 0, v = 0;
    in >> t >> n >> v;
    pad.send(static_cast<uint8_t>(t), n, static_cast<int16_t>(v));
  } else if (cmd == "combo" || cmd == "press") {
    int hold_ms = 50;
    if (cmd == "press" && (!readNumber(in, &hold_ms) || hold_ms < 0 || hold_ms > 10000))
      return "error press needs a hold time of 0..10000 ms";
    std::vector<int> keys;
    int k;
    while (in >> k) {
      if (k < 0 || k > 255) return "error button number out of range";
      keys.push_back(k);
    }
    if (!in.eof() || keys.empty()) return "error " + cmd + " needs button numbers";
    for (int key : keys) pad.send(JS_EVENT_BUTTON, key, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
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
    return "error unknown command " + cmd;
  }
  return "ok " + cmd;
}

int listenControl(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::cerr << "control path too long: " << path << std::endl;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  const mode_t old = umask(077);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old);
  if (rc != 0 || listen(fd, 4) != 0) {
    std::cerr << "cannot listen on " << path << ": " << strerror(errno) << std::endl;
    close(fd);
    return -1;
  }
  return fd;
}

// The running robot's run/dev/js0.ctl: the run folder $QUOR_RUN_DIR names,
// else the one scripts/run.sh last started from this build tree (its
// robot-run.env beside bin/), else the checkout's run/ above build/bin.
std::string defaultControlPath() {
  const char* env = std::getenv("QUOR_RUN_DIR");
  if (env && *env) return std::string(env) + "/dev/js0.ctl";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  std::string dir = exe;
  auto up = [&dir] {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return false;
    dir.erase(slash);
    return true;
  };
  if (!up() || !up()) return "";
  std::ifstream file(dir + "/robot-run.env");
  for (std::string line; std::getline(file, line);) {
    const std::string key = "QUOR_RUN_DIR=";
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == '/')
      return line.substr(key.size()) + "/dev/js0.ctl";
  }
  if (!up()) return "";
  return dir + "/run/dev/js0.ctl";
}

// "gamepad_sim press ...": one press through a running simulator's socket.
int pressMain(int argc, char** argv) {
  std::string path, request;
  int hold_ms = 100;
  std::vector<std::string> buttons;
  const char* usage =
      "usage: gamepad_sim press [--control <path>] [--hold <ms>] <button>...\n"
      "  buttons: A B X Y L1 R1 L2 R2 SELECT START U D L R MENU BACK, or numbers 0..255\n";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--hold" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < 0 || v > 10000) {
        std::cerr << "gamepad_sim press: --hold takes 0..10000 ms" << std::endl;
        return 2;
      }
      hold_ms = static_cast<int>(v);
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << usage;
      return 2;
    } else {
      buttons.push_back(a);
    }
  }
  if (buttons.empty()) {
    std::cerr << usage;
    return 2;
  }
  request = "press " + std::to_string(hold_ms);
  for (const auto& b : buttons) {
    std::string upper = b;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = buttonNames().find(upper);
    int n = -1;
    if (it != buttonNames().end()) {
      n = it->second;
    } else {
      char* end = nullptr;
      long v = std::strtol(b.c_str(), &end, 10);
      if (!b.empty() && !*end && v >= 0 && v <= 255) n = static_cast<int>(v);
    }
    if (n < 0) {
      std::cerr << "gamepad_sim press: unknown button " << b << "\n" << usage;
      return 2;
    }
    request += " " + std::to_string(n);
  }
  if (path.empty()) path = defaultControlPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    std::cerr << "gamepad_sim press: no control socket; give --control <path>" << std::endl;
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::cerr << "gamepad_sim press: cannot reach the simulated gamepad at " << path << ": " << strerror(errno)
              << " (is the robot running? scripts/run.sh)" << std::endl;
    if (fd >= 0) close(fd);
    return 1;
  }
  request += "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::cerr << "gamepad_sim press: write failed" << std::endl;
    close(fd);
    return 1;
  }
  timeval tv{static_cast<time_t>(5 + hold_ms / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string reply;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
  close(fd);
  if (reply.rfind("ok ", 0) != 0) {
    std::cerr << "gamepad_sim press: " << (reply.empty() ? "no answer" : reply) << std::endl;
    return 1;
  }
  std::string shown;
  for (const auto& b : buttons) shown += (shown.empty() ? "" : "+") + b;
  std::cout << "pressed " << shown << " for " << hold_ms << " ms" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "press") return pressMain(argc, argv);
  std::string link, ff_link, control_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--link" || a == "-l") && i + 1 < argc) {
      link = argv[++i];
    } else if (a == "--ff" && i + 1 < argc) {
      ff_link = argv[++i];
    } else if (a == "--control" && i + 1 < argc) {
      control_path = argv[++i];
    } else {
      std::cerr << "usage: gamepad_sim --link <path> [--ff <path>] [--control <path>]\n       gamepad_sim press [--control <path>] [--hold <ms>] <button>..." << std::endl;
      return 2;
    }
  }
  if (link.empty()) {
    std::cerr << "usage: gamepad_sim --link <path> [--ff <path>] [--control <path>]\n       gamepad_sim press [--control <path>] [--hold <ms>] <button>..." << std::endl;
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

  std::mutex pad_mutex;  // one command at a time, from standard input or the socket
  std::thread control_thread;
  int control_fd = -1;
  if (!control_path.empty()) {
    control_fd = listenControl(control_path);
    if (control_fd < 0) return 1;
    control_thread = std::thread([&] {
      while (!g_stop && !stop) {
        pollfd p{control_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string line;
        char ch;
        while (line.size() < 512 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        std::string reply;
        {
          std::lock_guard<std::mutex> lock(pad_mutex);
          bool ignored = false;
          reply = runCommand(pad, line, &ignored);
        }
        say("control: " + line + " -> " + reply);
        reply += "\n";
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
    say("control " + control_path);
  }

  bool quit = false;
  std::string line;
  while (!g_stop && std::getline(std::cin, line)) {
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(pad_mutex);
      reply = runCommand(pad, line, &quit);
    }
    if (quit) break;
    if (!reply.empty()) say(reply);
  }
  while (!quit && !g_stop) usleep(100000);
  stop = true;
  if (control_thread.joinable()) control_thread.join();
  if (control_fd >= 0) {
    close(control_fd);
    unlink(control_path.c_str());
  }
  if (ff_thread.joinable()) ff_thread.join();
  if (!ff_link.empty()) unlink(ff_link.c_str());
  ff.close();
  return 0;
}
