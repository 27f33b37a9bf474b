#pragma once
// A veth pair whose far end lives in this process's own network namespace.
#include <string>

namespace ecsim {

class Veth {
 public:
  // Creates `name` (left in the caller's namespace) and its peer, moves this
  // process into a new network namespace holding the peer, brings both up with
  // IPv6 off. The peer's name is returned by peer().
  bool create(const std::string& name, std::string* err);
  // Carrier of the caller's end follows our end's administrative state.
  bool setPeerUp(bool up);
  // Removes the pair (also happens when this process ends).
  void destroy();
  const std::string& peer() const { return peer_; }
  ~Veth() { destroy(); }

 private:
  std::string name_, peer_;
  int oldNl_ = -1, oldSock_ = -1;
  bool made_ = false;
};

}  // namespace ecsim
