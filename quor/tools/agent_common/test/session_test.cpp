// Broker session in-process, over a stream that records what it is given:
// mirror expiry (with a short limit) and stop().
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <std_msgs/String.h>

#include "agent_harness.h"
#include "quor/tools/agent_common/session.h"

using namespace agent_test;
using quor::quor_msgs::TopicInfo;

namespace {

class RecordingStream final : public quor::StreamBase {
 public:
  int write_some(unsigned char* data, int len) override {
    std::lock_guard<std::mutex> g(mutex);
    bytes.insert(bytes.end(), data, data + len);
    return len;
  }
  size_t count(uint32_t topic_id) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<uint8_t> copy = bytes;
    size_t n = 0;
    for (const auto& f : parseFrames(copy)) n += f.topic_id == topic_id;
    return n;
  }
  std::mutex mutex;
  std::vector<uint8_t> bytes;
};

using TestSession = quor::Session<RecordingStream>;

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtimeDir();
    ASSERT_TRUE(quor::init("session_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  static void TearDownTestSuite() { quor::shutdown(); }

  void SetUp() override {
    quor::agentProfile() = quor::unitagentProfile();
    quor::agentProfile().expiry_s = 1;
    quor::agentProfile().pass_ms = 100;
    quor::agentProfile().remote_write = {"/exp_pub", "/exp_srv", "/exp_cli"};
    session_ = std::make_shared<TestSession>(stream_, quor::STREAM_WEBSOCKET);
    session_->start();
  }
  void TearDown() override { session_->stop(); }

  void deliver(uint32_t topic_id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = encodeFrame(topic_id, payload, "remote");
    session_->consume_message(f.data(), static_cast<int>(f.size()));
  }
  void announce(uint32_t kind, uint32_t id, const std::string& topic) {
    deliver(kind, encode(topicInfo(id, topic, "std_msgs/String", quor::std_msgs::String().getMD5())));
  }

  RecordingStream stream_;
  std::shared_ptr<TestSession> session_;
};

TEST_F(SessionTest, PublisherAndSubscriberMirrorsExpireServicesStay) {
  announce(TopicInfo::ID_PUBLISHER, 300, "/exp_pub");
  announce(TopicInfo::ID_SUBSCRIBER, 301, "/exp_sub");
  announce(TopicInfo::ID_SERVICE_SERVER, 302, "/exp_srv");
  announce(TopicInfo::ID_SERVICE_CLIENT, 303, "/exp_cli");
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(session_->coreCount(kind), 1u) << kind;
  EXPECT_TRUE(session_->hasHandler(300));
  EXPECT_FALSE(session_->hasHandler(301));
  EXPECT_EQ(stream_.count(TopicInfo::ID_NEGOTIATED), 4u);

  // Re-announcing keeps the publisher alive past the limit.
  const long long end = monotonicMs() + 2600;
  while (monotonicMs() < end) {
    announce(TopicInfo::ID_PUBLISHER, 300, "/exp_pub");
    usleep(200000);
  }
  EXPECT_EQ(session_->coreCount(0), 1u);
  EXPECT_EQ(session_->coreCount(1), 0u);
  // Left alone, it goes too; service mirrors never expire.
  EXPECT_TRUE(waitUntil([&] { return session_->coreCount(0) == 0; }, 4));
  EXPECT_FALSE(session_->hasHandler(300));
  EXPECT_EQ(session_->coreCount(2), 1u);
  EXPECT_EQ(session_->coreCount(3), 1u);

  session_->stop();
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(session_->coreCount(kind), 0u) << kind;
  EXPECT_FALSE(session_->hasHandler(TopicInfo::ID_TIME));
  // Nothing is written once stopped.
  const size_t before = stream_.count(TopicInfo::ID_TIME);
  deliver(TopicInfo::ID_TIME, {});
  usleep(300000);
  EXPECT_EQ(stream_.count(TopicInfo::ID_TIME), before);
}

}  // namespace
