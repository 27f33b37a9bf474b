#pragma once
// A pseudo-terminal offered as a serial device under a symlink path. The
// writer side can tell whether a reader has the device open.
#include <cstddef>
#include <cstdint>
#include <string>

namespace imusim {

class PtyDevice {
 public:
  // Opens the pseudo-terminal, puts its line in raw mode and points `link`
  // at it (an existing symlink there is replaced; anything else is an error).
  // Throws std::runtime_error.
  explicit PtyDevice(const std::string& link);
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& slavePath() const { return slave_; }
  const std::string& linkPath() const { return link_; }
  // True while some process has the device open.
  bool readerPresent();
  // Writes every byte; false when the reader went away or on error.
  bool writeAll(const uint8_t* data, size_t size);
  // Removes the symlink if it still points at this device.
  void removeLink();

 private:
  int master_ = -1;
  std::string slave_;
  std::string link_;
};

}  // namespace imusim
