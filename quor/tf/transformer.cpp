#include "quor/tf/transformer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "quor/os/core.h"
#include "quor/tf/warn_limit.h"

namespace quor {
namespace tf {

namespace {
std::atomic<double> g_last_old_data{0.0};

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", v);
  return buf;
}
}  // namespace

struct Transformer::Chain {
  std::vector<uint32_t> frames;       // frames[0] is the start frame
  std::vector<Transform> to_frame;    // start coordinates -> frames[i]
  std::vector<quor::Time> edge_stamp; // stamp of the sample frames[i] -> frames[i+1]
  std::vector<bool> edge_static;
  uint32_t gap = 0;  // frame whose samples do not cover the time, or 0
};

Transformer::Transformer(quor::Duration cache_length_) : cache_length(cache_length_) {
  frameIDs_["NO_PARENT"] = 0;
  frameIDs_reverse_.push_back("NO_PARENT");
  frames_.emplace_back(nullptr);
}

Transformer::~Transformer() {
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  frames_.clear();
}

uint32_t Transformer::lookupOrInsertFrameNumber(const std::string& frame_name) {
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  auto it = frameIDs_.find(frame_name);
  if (it != frameIDs_.end()) return it->second;
  const uint32_t n = static_cast<uint32_t>(frames_.size());
  frames_.emplace_back(new TimeCache(false, cache_length));
  frameIDs_[frame_name] = n;
  frameIDs_reverse_.push_back(frame_name);
  return n;
}

uint32_t Transformer::lookupFrameNumber(const std::string& frame_name) const {
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  auto it = frameIDs_.find(frame_name);
  return it == frameIDs_.end() ? 0 : it->second;
}

quor::Time Transformer::now() const {
  return use_wall_time_ ? quor::Time::WallTime() : quor::Time::now();
}

bool Transformer::setTransform(const StampedTransform& transform_in, bool static_frame,
                               const std::string& authority) {
  StampedTransform t = transform_in;
  t.child_frame_id = assert_resolved(frame_prefix, t.child_frame_id);
  t.frame_id = assert_resolved(frame_prefix, t.frame_id);

  bool error_exists = false;
  if (t.child_frame_id == t.frame_id) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "setTransform", true,
                 "TF_SELF_TRANSFORM: Ignoring transform from authority \"%s\" with frame_id and "
                 "child_frame_id  \"%s\" because they are the same",
                 authority.c_str(), t.child_frame_id.c_str());
    error_exists = true;
  }
  if (t.child_frame_id == "/") {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "setTransform", true,
                 "TF_NO_CHILD_FRAME_ID: Ignoring transform from authority \"%s\" because "
                 "child_frame_id not set ",
                 authority.c_str());
    error_exists = true;
  }
  if (t.frame_id == "/") {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "setTransform", true,
                 "TF_NO_FRAME_ID: Ignoring transform with child_frame_id \"%s\"  from authority "
                 "\"%s\" because frame_id not set",
                 t.child_frame_id.c_str(), authority.c_str());
    error_exists = true;
  }
  const Vector3& o = t.getOrigin();
  const Quaternion q = t.getRotation();
  if (std::isnan(o.x) || std::isnan(o.y) || std::isnan(o.z) || std::isnan(q.x) || std::isnan(q.y) ||
      std::isnan(q.z) || std::isnan(q.w)) {
    quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "setTransform", true,
                 "TF_NAN_INPUT: Ignoring transform for child_frame_id \"%s\" from authority \"%s\" "
                 "because of a nan value in the transform (%f %f %f) (%f %f %f %f)",
                 t.child_frame_id.c_str(), authority.c_str(), o.x, o.y, o.z, q.x, q.y, q.z, q.w);
    return false;
  }
  if (error_exists) return false;

  {
    std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
    const uint32_t n = lookupOrInsertFrameNumber(t.child_frame_id);
    if (n == 0 || !frames_[n]) {
      frames_[n].reset(new TimeCache(static_frame, cache_length));
    } else {
      frames_[n]->static_frame = static_frame;
    }
    TimeCache* cache = frames_[n].get();
    const uint32_t p = lookupOrInsertFrameNumber(t.frame_id);
    const TransformStorage sample(q, o, t.stamp, p, n);
    if (static_frame) {
      cache->setStaticData(sample);
    } else if (!cache->insertData(sample)) {
      if (detail::warnAllowed(g_last_old_data))
        quor::mtrace(quor::TRACE_WARN, __FILE__, __LINE__, "setTransform", true,
                     "TF_OLD_DATA ignoring data from the past for frame %s at time %g according to "
                     "authority %s\nPossible reasons are listed at ",
                     t.child_frame_id.c_str(), t.stamp.toSec(), authority.c_str());
      return false;
    }
    frame_authority_[n] = authority;
  }

  std::lock_guard<std::mutex> notify(notify_mutex_);
  std::lock_guard<std::mutex> callbacks(transforms_changed_mutex_);
  for (auto& cb : transforms_changed_) cb.second();
  return true;
}

void Transformer::clearNonStaticCaches() {
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  for (size_t i = 1; i < frames_.size(); ++i)
    if (frames_[i] && !frames_[i]->static_frame) frames_[i]->clearList();
}

uint32_t Transformer::addTransformsChangedListener(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(transforms_changed_mutex_);
  const uint32_t id = transforms_changed_next_id_++;
  transforms_changed_[id] = std::move(callback);
  return id;
}

void Transformer::removeTransformsChangedListener(uint32_t id) {
  std::lock_guard<std::mutex> lock(transforms_changed_mutex_);
  transforms_changed_.erase(id);
}

void Transformer::walkChain(uint32_t n, const quor::Time& time, Chain& chain) const {
  Transform acc;
  chain.frames.push_back(n);
  chain.to_frame.push_back(acc);
  uint32_t cur = n;
  // More steps than frames means the parent links form a loop.
  for (size_t steps = 0; steps <= frames_.size(); ++steps) {
    const TimeCache* cache = cur < frames_.size() ? frames_[cur].get() : nullptr;
    TransformStorage s;
    if (!cache || !cache->getData(time, s)) {
      if (cache && cache->getListLength() > 0) chain.gap = cur;
      return;
    }
    if (s.frame_id == 0) return;
    acc = Transform(s.rotation, s.translation) * acc;
    chain.edge_stamp.push_back(s.stamp);
    chain.edge_static.push_back(cache->static_frame);
    cur = s.frame_id;
    chain.frames.push_back(cur);
    chain.to_frame.push_back(acc);
  }
  throw TransformException("The tf tree is invalid because it contains a loop.");
}

quor::Time Transformer::latestCommonTime(uint32_t target, uint32_t source) const {
  Chain tc, sc;
  walkChain(target, quor::Time(), tc);
  walkChain(source, quor::Time(), sc);
  for (size_t j = 0; j < tc.frames.size(); ++j) {
    for (size_t i = 0; i < sc.frames.size(); ++i) {
      if (sc.frames[i] != tc.frames[j]) continue;
      bool any = false;
      quor::Time common;
      auto take = [&](const Chain& c, size_t upto) {
        for (size_t k = 0; k < upto; ++k) {
          if (c.edge_static[k]) continue;
          if (!any || c.edge_stamp[k] < common) common = c.edge_stamp[k];
          any = true;
        }
      };
      take(sc, i);
      take(tc, j);
      return any ? common : quor::Time();
    }
  }
  return quor::Time();
}

void Transformer::lookupTransform(const std::string& target_frame, const std::string& source_frame,
                                  const quor::Time& time, StampedTransform& transform) const {
  const std::string target = assert_resolved(frame_prefix, target_frame);
  const std::string source = assert_resolved(frame_prefix, source_frame);
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  const uint32_t t = lookupFrameNumber(target);
  const uint32_t s = lookupFrameNumber(source);
  if (t == 0)
    throw TransformException("\"" + target + "\" passed to lookupTransform argument target_frame does not exist. ");
  if (s == 0)
    throw TransformException("\"" + source + "\" passed to lookupTransform argument source_frame does not exist. ");

  const quor::Time when = time.isZero() ? latestCommonTime(t, s) : time;
  transform = StampedTransform(Transform(), when, target, source);
  if (t == s) return;

  Chain tc, sc;
  walkChain(t, when, tc);
  walkChain(s, when, sc);
  for (size_t j = 0; j < tc.frames.size(); ++j) {
    for (size_t i = 0; i < sc.frames.size(); ++i) {
      if (sc.frames[i] != tc.frames[j]) continue;
      static_cast<Transform&>(transform) = tc.to_frame[j].inverse() * sc.to_frame[i];
      return;
    }
  }
  const uint32_t gap = sc.gap ? sc.gap : tc.gap;
  if (gap) {
    const TimeCache& c = *frames_[gap];
    throw TransformException("Lookup would require extrapolation at time " + fixed3(when.toSec()) +
                             ", but frame \"" + frameIDs_reverse_[gap] + "\" has data only from " +
                             fixed3(c.getOldestTimestamp().toSec()) + " to " +
                             fixed3(c.getLatestTimestamp().toSec()) + ". ");
  }
  throw TransformException("Could not find a connection between \"" + target + "\" and \"" + source +
                           "\" because they are not part of the same tree.");
}

bool Transformer::canTransform(const std::string& target_frame, const std::string& source_frame,
                               const quor::Time& time, std::string* error_msg) const {
  try {
    StampedTransform unused;
    lookupTransform(target_frame, source_frame, time, unused);
    return true;
  } catch (const TransformException& e) {
    if (error_msg) *error_msg = e.what();
    return false;
  }
}

std::string Transformer::allFramesAsDot() const {
  std::lock_guard<std::recursive_mutex> lock(frame_mutex_);
  const std::string Q = "\"";
  const std::string N = "\\n";
  std::string out = "digraph G {\n";
  if (frames_.size() == 1) out += Q + "no tf data recieved" + Q;

  for (size_t i = 1; i < frames_.size(); ++i) {
    TransformStorage s;
    if (!frames_[i] || !frames_[i]->getData(quor::Time(), s) || s.frame_id == 0) continue;
    const TimeCache& c = *frames_[i];
    double rate, newest, oldest;
    if (c.static_frame) {
      rate = 1.0 / 0.0001;
      newest = oldest = 0.0;
    } else {
      newest = c.getLatestTimestamp().toSec();
      oldest = c.getOldestTimestamp().toSec();
      rate = static_cast<double>(c.getListLength()) / std::max(0.0001, newest - oldest);
    }
    auto auth = frame_authority_.find(static_cast<uint32_t>(i));
    const std::string authority = auth != frame_authority_.end() ? auth->second : "no recorded authority";
    const std::string parent = s.frame_id < frameIDs_reverse_.size() ? frameIDs_reverse_[s.frame_id] : "";
    out += Q + parent + Q + " -> " + Q + frameIDs_reverse_[i] + Q + "[label=" + Q + "Broadcaster: " +
           authority + N + "Average rate: " + fixed3(rate) + " Hz" + N + "Latest Timestamp: " +
           fixed3(newest) + " sec " + N + "Oldest Timestamp: " + fixed3(oldest) + " sec " + N +
           "Buffer length: " + fixed3(newest - oldest) + " sec" + N + Q + "];\n";
  }

  for (size_t j = 1; j < frames_.size(); ++j) {
    TransformStorage s;
    const bool has = frames_[j] && frames_[j]->getData(quor::Time(), s);
    if (has && s.frame_id != 0) continue;
    out += "edge [style=invis];\n";
    out += " subgraph cluster_legend { style=bold; color=black; label =" + Q + "QUOR view_frames Result" +
           Q + ";\n";
    out += Q + "Recorded at time: " + fixed3(now().toSec()) + Q + "[ shape=plaintext ] ;\n ";
    out += "}->" + Q + frameIDs_reverse_[j] + Q + ";\n";
  }
  out += "}";
  return out;
}

}  // namespace tf
}  // namespace quor
