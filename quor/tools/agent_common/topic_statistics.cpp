#include "quor/tools/agent_common/topic_statistics.h"

#include <chrono>
#include <vector>

namespace quor {

std::map<std::string, TopicStatistics> topic_statistics_;
std::mutex topic_statistics_mutex_;
std::unique_ptr<quor::Publisher> topic_statistics_publisher_;

namespace {
constexpr int64_t kStatisticsAge = 20;

// Entries of one announcement, in list order: (entry text, to publishers?).
std::vector<std::pair<std::string, bool>> entriesOf(const quor_msgs::TopicInfo& info, uint32_t kind) {
  const std::string tail = info.message_type + "|" + info.md5sum;
  switch (kind) {
    case quor_msgs::TopicInfo::ID_PUBLISHER: return {{info.topic_name + "|" + tail, true}};
    case quor_msgs::TopicInfo::ID_SUBSCRIBER: return {{info.topic_name + "|" + tail, false}};
    case quor_msgs::TopicInfo::ID_SERVICE_SERVER:
      return {{info.topic_name + "|svc|" + tail, false}, {info.topic_name + "|srv|" + tail, true}};
    default: return {{info.topic_name + "|srv|" + tail, false}, {info.topic_name + "|svc|" + tail, true}};
  }
}

void append(quor_msgs::TopicStatistics& s, const quor_msgs::TopicInfo& info, const std::string& entry,
            bool publisher) {
  quor_msgs::TopicInfo copy(info);
  copy.topic_name = entry;
  (publisher ? s.publishers : s.subscribers).push_back(copy);
}
}  // namespace

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setupTopicStatistics() {
  std::lock_guard<std::mutex> lock(topic_statistics_mutex_);
  if (topic_statistics_publisher_) return;
  quor_msgs::TopicStatistics prototype;
  topic_statistics_publisher_.reset(new quor::Publisher("/quorstatistics", prototype));
  quor::nh()->advertise(*topic_statistics_publisher_, false, 1);
}

void recordTopicStatistics(const udp_endpoint& client, const quor_msgs::TopicInfo& info, uint32_t kind) {
  const std::string key = client.address().to_string();
  const auto entries = entriesOf(info, kind);
  std::lock_guard<std::mutex> lock(topic_statistics_mutex_);
  auto it = topic_statistics_.find(key);
  if (it != topic_statistics_.end() && it->second.endpoint == client) {
    TopicStatistics& record = it->second;
    record.stamp = wallSeconds();
    // Looked up in the list named first; both entries go in when it is new.
    const auto& first = entries.front().second ? record.statistics.publishers : record.statistics.subscribers;
    for (const auto& e : first)
      if (e.topic_name == entries.front().first) return;
    for (const auto& e : entries) append(record.statistics, info, e.first, e.second);
    return;
  }
  TopicStatistics record;
  record.stamp = wallSeconds();
  record.endpoint = client;
  record.statistics.node = info.node + "@" + std::to_string(quor::guid::uint32());
  for (const auto& e : entries) append(record.statistics, info, e.first, e.second);
  topic_statistics_[key] = std::move(record);
}

void passTopicStatistics(const std::string& session) {
  std::lock_guard<std::mutex> lock(topic_statistics_mutex_);
  const int64_t now = wallSeconds();
  for (auto it = topic_statistics_.begin(); it != topic_statistics_.end();) {
    // Unsigned, so a clock step backwards counts as old.
    const uint64_t age = static_cast<uint64_t>(now - it->second.stamp);
    if (age <= static_cast<uint64_t>(kStatisticsAge)) {
      if (topic_statistics_publisher_) topic_statistics_publisher_->publish(it->second.statistics);
      ++it;
    } else {
      QUOR_TRACE(TRACE_INFO, "[%s] TopicStatistics remove(node_name: %s)", session.c_str(),
                 it->second.statistics.node.c_str());
      it = topic_statistics_.erase(it);
    }
  }
}

}  // namespace quor
