#pragma once
// Shared pieces of the listener tests: a private runtime directory and node,
// a listener whose caches can be read, polling and message helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quor/os/quor.h"
#include "quor/tf/transform_listener.h"
#include "quor/testing/proc.h"

namespace tf_test {

using namespace quor::tf;
using quor::Duration;
using quor::Time;

// A private runtime directory (inherited by child processes) and the node.
class NodeEnvironment : public ::testing::Environment {
 public:
  explicit NodeEnvironment(std::string node) : node_(std::move(node)) {}
  void SetUp() override {
    char tmpl[] = "/tmp/quor_tf_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QUOR_RUNTIME_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(quor::init(node_, [] { quor::shutdown(); }, 0, "127.0.0.1", true));
  }
  void TearDown() override {
    quor::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string node_;
  std::string dir_;
};

// Reads the caches that a listener filled.
class InspectableListener : public TransformListener {
 public:
  using TransformListener::TransformListener;
  size_t samples(const std::string& frame) const {
    std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
    const uint32_t n = lookupFrameNumber(resolve(frame_prefix, frame));
    return n && frames_[n] ? frames_[n]->getListLength() : 0;
  }
  bool isStatic(const std::string& frame) const {
    std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
    const uint32_t n = lookupFrameNumber(resolve(frame_prefix, frame));
    return n && frames_[n] && frames_[n]->static_frame;
  }
};

// Waits up to `ms` (widened by the test time factor) for pred.
template <class P>
bool waitFor(P pred, int ms) {
  return quortest::waitUntil(pred, ms / 1000.0);
}

inline quor::geometry_msgs::TransformStamped msg(const std::string& parent, const std::string& child, Time stamp,
                                          double x) {
  quor::geometry_msgs::TransformStamped t;
  t.header.stamp = stamp;
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.rotation.w = 1;
  return t;
}

template <class M>
inline std::shared_ptr<quor::Publisher> advertise(const std::string& topic) {
  auto p = std::make_shared<quor::Publisher>(topic, M());
  quor::nh()->advertise(*p, false, 50);
  return p;
}

}  // namespace tf_test
