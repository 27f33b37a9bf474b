#pragma once
// Test support: keeps every message received on one topic.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quor/os/quor.h"

namespace quortest {

template <class M>
class Collector {
 public:
  explicit Collector(const std::string& topic)
      : sub_(topic, [this](const std::shared_ptr<const M>& m) {
          std::lock_guard<std::mutex> lock(m_);
          msgs_.push_back(*m);
        }) {
    quor::nh()->subscribe(sub_, false, true, -1);
  }
  std::vector<M> take() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    msgs_.clear();
  }

 private:
  std::mutex m_;
  std::vector<M> msgs_;
  quor::Subscriber<M> sub_;
};

}  // namespace quortest
