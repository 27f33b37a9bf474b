#pragma once
// Per-address record of the endpoints that remote clients announced,
// published on "/quorstatistics" (unitagent only).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <quor_msgs/TopicInfo.h>
#include <quor_msgs/TopicStatistics.h>

#include "quor/os/quor.h"
#include "quor/tools/agent_common/streams.h"

namespace quor {

struct TopicStatistics {
  int64_t stamp = 0;
  udp_endpoint endpoint;
  quor_msgs::TopicStatistics statistics;
};

extern std::map<std::string, TopicStatistics> topic_statistics_;
extern std::mutex topic_statistics_mutex_;
extern std::unique_ptr<quor::Publisher> topic_statistics_publisher_;

// Creates the "/quorstatistics" publisher once.
void setupTopicStatistics();
// Records one announcement (`kind`: a TopicInfo ID_* of the four kinds;
// the topic name already has its leading "/").
void recordTopicStatistics(const udp_endpoint& client, const quor_msgs::TopicInfo& info, uint32_t kind);
// Publishes the live records and drops those older than 20 s; `session`
// names the session in the log line.
void passTopicStatistics(const std::string& session);

// Whole seconds of the system clock.
int64_t wallSeconds();

}  // namespace quor
