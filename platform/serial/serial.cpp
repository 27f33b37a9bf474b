#include "platform/serial/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace serial {

IOException::IOException(const std::string& file, int line, int errnum) : errno_(errnum) {
  what_ = "IO Exception (" + std::to_string(errnum) + "): " + std::strerror(errnum) + ", file " + file +
          ", line " + std::to_string(line) + ".";
}

IOException::IOException(const std::string& file, int line, const std::string& description) {
  what_ = "IO Exception: " + description + ", file " + file + ", line " + std::to_string(line) + ".";
}

#define THROW_ERRNO(e) throw IOException(__FILE__, __LINE__, (e))
#define THROW_TEXT(t) throw IOException(__FILE__, __LINE__, std::string(t))

namespace {

speed_t speed_constant(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    default: return 0;
  }
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<PortInfo> list_ports() {
  std::vector<PortInfo> out;
  DIR* dir = opendir("/dev");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    PortInfo info;
    info.port = "/dev/" + name;
    char link[512];
    const std::string sys = "/sys/class/tty/" + name + "/device/driver";
    const ssize_t n = readlink(sys.c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      const char* base = std::strrchr(link, '/');
      info.description = base ? base + 1 : link;
    } else {
      info.description = "n/a";
    }
    const std::string uevent = read_first_line("/sys/class/tty/" + name + "/device/modalias");
    info.hardware_id = uevent.empty() ? "n/a" : uevent;
    out.push_back(info);
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.port < b.port; });
  return out;
}

Serial::Serial(const std::string& port, uint32_t baudrate, Timeout timeout, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : port_(port),
      baudrate_(baudrate),
      timeout_(timeout),
      bytesize_(bytesize),
      parity_(parity),
      stopbits_(stopbits),
      flowcontrol_(flowcontrol) {
  if (!port_.empty()) open();
}

Serial::~Serial() { close(); }

void Serial::open() {
  if (port_.empty()) THROW_TEXT("Empty port is invalid.");
  if (isOpen()) THROW_TEXT("Serial port already open.");
  const int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) THROW_ERRNO(errno);
  fd_ = fd;
  try {
    configure();
  } catch (...) {
    close();
    throw;
  }
}

void Serial::configure() {
  termios tio;
  if (tcgetattr(fd_, &tio) != 0) THROW_ERRNO(errno);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~CSIZE;
  switch (bytesize_) {
    case fivebits: tio.c_cflag |= CS5; break;
    case sixbits: tio.c_cflag |= CS6; break;
    case sevenbits: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  tio.c_cflag &= ~(PARENB | PARODD);
  if (parity_ == parity_odd) tio.c_cflag |= PARENB | PARODD;
  if (parity_ == parity_even) tio.c_cflag |= PARENB;
  if (stopbits_ == stopbits_two)
    tio.c_cflag |= CSTOPB;
  else
    tio.c_cflag &= ~CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~CRTSCTS;
  if (flowcontrol_ == flowcontrol_software) tio.c_iflag |= IXON | IXOFF;
  if (flowcontrol_ == flowcontrol_hardware) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = speed_constant(baudrate_);
  if (speed == 0) THROW_TEXT("Unsupported baud rate " + std::to_string(baudrate_) + ".");
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) THROW_ERRNO(errno);
}

void Serial::setBaudrate(uint32_t baudrate) {
  baudrate_ = baudrate;
  if (isOpen()) configure();
}

void Serial::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

size_t Serial::available() {
  if (!isOpen()) THROW_TEXT("Serial port not opened.");
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) THROW_ERRNO(errno);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

bool Serial::pollReadable(int ms) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) THROW_ERRNO(errno);
  if (r == 0) return false;
  if (p.revents & POLLNVAL) THROW_TEXT("Serial port descriptor is invalid.");
  if (p.revents & (POLLHUP | POLLERR)) {
    // Hand out what is still buffered; after that the device is gone.
    int count = 0;
    if (ioctl(fd_, FIONREAD, &count) == 0 && count > 0) return true;
    THROW_TEXT("Device hung up or failed: " + port_);
  }
  return (p.revents & POLLIN) != 0;
}

bool Serial::waitReadable() {
  if (!isOpen()) THROW_TEXT("Serial port not opened.");
  const uint32_t t = timeout_.read_timeout_constant;
  return pollReadable(t > INT32_MAX ? -1 : static_cast<int>(t));
}

size_t Serial::read(uint8_t* buffer, size_t size) {
  if (!isOpen()) THROW_TEXT("Serial port not opened.");
  using Clock = std::chrono::steady_clock;
  const uint64_t total_ms =
      static_cast<uint64_t>(timeout_.read_timeout_constant) +
      static_cast<uint64_t>(timeout_.read_timeout_multiplier) * static_cast<uint64_t>(size);
  const auto deadline = Clock::now() + std::chrono::milliseconds(total_ms);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd_, buffer + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // With VMIN and VTIME 0 an empty input gives 0; a hang-up shows in poll.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) THROW_ERRNO(errno);
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (got > 0 && timeout_.inter_byte_timeout != Timeout::max())
      wait = std::min<int64_t>(wait, timeout_.inter_byte_timeout);
    if (!pollReadable(static_cast<int>(std::max<int64_t>(wait, 1))) && got > 0 &&
        timeout_.inter_byte_timeout != Timeout::max())
      break;
  }
  return got;
}

}  // namespace serial
