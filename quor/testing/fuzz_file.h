#pragma once
// Files for fuzz targets: the input of a reader that takes a path, written
// to a file of the process's own in /dev/shm, and the seed files that
// targets write with the project's own encoders.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quortest {

// Writes `size` bytes to `path`; false when it cannot.
inline bool writeBytes(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}
inline bool writeBytes(const std::string& path, const std::string& bytes) {
  return writeBytes(path, bytes.data(), bytes.size());
}

// "/dev/shm/<name>.<pid><suffix>", rewritten with each input.
class FuzzFile {
 public:
  explicit FuzzFile(const std::string& name, const std::string& suffix = "")
      : path_("/dev/shm/" + name + "." + std::to_string(getpid()) + suffix) {}
  ~FuzzFile() { std::remove(path_.c_str()); }
  bool write(const uint8_t* data, size_t size) const { return writeBytes(path_, data, size); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quortest
