#pragma once
// Serial port on termios: the part of the usual serial-port library that the
// IMU programs use (open with baud rate and timeouts, available, read, close,
// port listing). Errors are reported as serial::IOException.
// The port runs raw 8N1; timed reads wait with poll(); a hang-up or a read
// error is an IOException.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace serial {

enum bytesize_t { fivebits = 5, sixbits = 6, sevenbits = 7, eightbits = 8 };
enum parity_t { parity_none = 0, parity_odd = 1, parity_even = 2 };
enum stopbits_t { stopbits_one = 1, stopbits_two = 2 };
enum flowcontrol_t { flowcontrol_none = 0, flowcontrol_software, flowcontrol_hardware };

// Milliseconds. A read waits at most read_timeout_constant +
// read_timeout_multiplier * bytes requested, and inter_byte_timeout between
// two bytes (max() disables the inter-byte limit).
struct Timeout {
  static uint32_t max() { return UINT32_MAX; }
  static Timeout simpleTimeout(uint32_t ms) { return Timeout(max(), ms, 0, ms, 0); }

  explicit Timeout(uint32_t inter_byte = 0, uint32_t read_constant = 0, uint32_t read_multiplier = 0,
                   uint32_t write_constant = 0, uint32_t write_multiplier = 0)
      : inter_byte_timeout(inter_byte),
        read_timeout_constant(read_constant),
        read_timeout_multiplier(read_multiplier),
        write_timeout_constant(write_constant),
        write_timeout_multiplier(write_multiplier) {}

  uint32_t inter_byte_timeout;
  uint32_t read_timeout_constant;
  uint32_t read_timeout_multiplier;
  uint32_t write_timeout_constant;
  uint32_t write_timeout_multiplier;
};

class IOException : public std::exception {
 public:
  IOException(const std::string& file, int line, int errnum);
  IOException(const std::string& file, int line, const std::string& description);
  const char* what() const noexcept override { return what_.c_str(); }
  int getErrorNumber() const { return errno_; }

 private:
  std::string what_;
  int errno_ = 0;
};

struct PortInfo {
  std::string port;         // device path, e.g. "/dev/ttyUSB0"
  std::string description;  // driver name from sysfs, or "n/a"
  std::string hardware_id;  // "n/a" when unknown
};

// Serial devices present under /dev (ttyUSB*, ttyACM*), sorted by path.
std::vector<PortInfo> list_ports();

class Serial {
 public:
  // Does not open the port when `port` is empty.
  explicit Serial(const std::string& port = "", uint32_t baudrate = 9600, Timeout timeout = Timeout(),
                  bytesize_t bytesize = eightbits, parity_t parity = parity_none,
                  stopbits_t stopbits = stopbits_one, flowcontrol_t flowcontrol = flowcontrol_none);
  ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void open();
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // Bytes waiting in the input buffer.
  size_t available();
  // Waits up to the constant read timeout for input; false on timeout.
  // Throws when the device has hung up or failed.
  bool waitReadable();
  // Reads up to size bytes within the read timeouts; returns the count read.
  size_t read(uint8_t* buffer, size_t size);

  void setPort(const std::string& port) { port_ = port; }
  std::string getPort() const { return port_; }
  void setTimeout(const Timeout& timeout) { timeout_ = timeout; }
  Timeout getTimeout() const { return timeout_; }
  void setBaudrate(uint32_t baudrate);
  uint32_t getBaudrate() const { return baudrate_; }

 private:
  void configure();
  // poll for input up to ms (negative: forever); true when readable.
  bool pollReadable(int ms);

  std::string port_;
  uint32_t baudrate_;
  Timeout timeout_;
  bytesize_t bytesize_;
  parity_t parity_;
  stopbits_t stopbits_;
  flowcontrol_t flowcontrol_;
  int fd_ = -1;
};

}  // namespace serial
