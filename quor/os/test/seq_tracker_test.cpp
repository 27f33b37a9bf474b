// Loss accounting of one subscriber from per-publisher sequence numbers.
// Each case is a stream of inbox events; the expected loss is worked out by
// hand from what the publishers sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/os/src/transport/seq_tracker.h"

namespace {

using quor::core::SeqTracker;

struct Step {
  enum Kind { kMsg, kGap, kForget, kForgetProcess } kind;
  uint32_t pid, eid;
  uint64_t seq;
};
Step msg(uint32_t pid, uint32_t eid, uint64_t seq) { return {Step::kMsg, pid, eid, seq}; }
Step gap(uint32_t pid, uint32_t eid, uint64_t seq) { return {Step::kGap, pid, eid, seq}; }
Step leave(uint32_t pid, uint32_t eid) { return {Step::kForget, pid, eid, 0}; }
Step processGone(uint32_t pid) { return {Step::kForgetProcess, pid, 0, 0}; }

struct Outcome {
  uint64_t lost = 0;
  size_t largest = 0;  // most entries held at once
  size_t last = 0;     // entries held at the end
};

Outcome run(const std::vector<Step>& steps) {
  SeqTracker t;
  Outcome o;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::kMsg: o.lost += t.onMessage({s.pid, s.eid}, s.seq); break;
      case Step::kGap: o.lost += t.onGap({s.pid, s.eid}, s.seq); break;
      case Step::kForget: t.forget({s.pid, s.eid}); break;
      case Step::kForgetProcess: t.forgetProcess(s.pid); break;
    }
    if (t.size() > o.largest) o.largest = t.size();
  }
  o.last = t.size();
  return o;
}

// `publishers` publishers of one process each send `rounds` messages, one
// after the other in turn.
std::vector<Step> roundRobin(uint32_t publishers, uint64_t rounds) {
  std::vector<Step> v;
  for (uint64_t r = 1; r <= rounds; ++r)
    for (uint32_t e = 1; e <= publishers; ++e) v.push_back(msg(7, e, r));
  return v;
}

// `total` publishers over time, at most `live` at once: each joins, sends
// `each` messages interleaved with the others and leaves.
std::vector<Step> churn(uint32_t total, uint32_t live, uint64_t each) {
  std::vector<Step> v;
  for (uint32_t first = 1; first <= total; first += live) {
    const uint32_t end = std::min(total + 1, first + live);
    for (uint64_t r = 1; r <= each; ++r)
      for (uint32_t e = first; e < end; ++e) v.push_back(msg(9, e, r));
    for (uint32_t e = first; e < end; ++e) v.push_back(leave(9, e));
  }
  return v;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  uint64_t lost;
  size_t largest;
  size_t last;
};

TEST(SeqTracker, CountsOnlyRealLosses) {
  const uint32_t A = 100, B = 200;  // two processes
  const Case cases[] = {
      {"in order", {msg(A, 1, 1), msg(A, 1, 2), msg(A, 1, 3)}, 0, 1, 1},
      {"one skipped", {msg(A, 1, 1), msg(A, 1, 3)}, 1, 1, 1},
      {"first packet after losses", {msg(A, 1, 4), msg(A, 1, 5)}, 3, 1, 1},
      {"unnumbered packets are not counted", {msg(A, 1, 0), msg(A, 1, 0)}, 0, 0, 0},
      {"two endpoints of one process", {msg(A, 1, 1), msg(A, 2, 1), msg(A, 2, 2), msg(A, 1, 2)}, 0, 2, 2},
      {"reordering across links",
       {msg(A, 1, 1), msg(B, 1, 1), msg(B, 1, 2), msg(A, 1, 2), msg(B, 1, 3), msg(A, 1, 3)}, 0, 2, 2},
      {"a skip on one link only",
       {msg(A, 1, 1), msg(B, 1, 1), msg(B, 1, 3), msg(A, 1, 2), msg(A, 1, 3)}, 1, 2, 2},
      {"65 publishers round robin", roundRobin(65, 5), 0, 65, 65},
      {"300 publishers round robin", roundRobin(300, 3), 0, 300, 300},
      {"300 publishers over time, 4 at once", churn(300, 4, 3), 0, 4, 0},
      {"leave and re-join numbering from 1",
       {msg(A, 1, 1), msg(A, 1, 2), leave(A, 1), msg(A, 1, 1), msg(A, 1, 2)}, 0, 1, 1},
      {"re-matched without leaving restarts at 1",
       {msg(A, 1, 1), msg(A, 1, 2), msg(A, 1, 3), msg(A, 1, 1), msg(A, 1, 2)}, 0, 1, 1},
      {"re-matched, first packets of the new numbering lost",
       {msg(A, 1, 1), msg(A, 1, 2), msg(A, 1, 3), msg(A, 1, 3)}, 2, 1, 1},
      {"gap then more", {msg(A, 1, 1), gap(A, 1, 3), msg(A, 1, 4)}, 2, 1, 1},
      {"gap already revealed by a later message", {msg(A, 1, 1), msg(A, 1, 4), gap(A, 1, 3)}, 2, 1, 1},
      {"gap of an unseen publisher", {gap(A, 1, 2), msg(A, 1, 3)}, 2, 1, 1},
      {"gap after the last message", {msg(A, 1, 1), msg(A, 1, 2), gap(A, 1, 5)}, 3, 1, 1},
      {"gap on one link leaves the other alone", {msg(A, 1, 1), msg(B, 1, 1), gap(A, 1, 2), msg(B, 1, 2)}, 1, 2, 2},
      {"a process goes with all its publishers",
       {msg(A, 1, 1), msg(A, 2, 1), msg(B, 1, 1), processGone(A), msg(B, 1, 2)}, 0, 3, 1},
      {"a restarted process numbers from 1 again",
       {msg(A, 1, 1), msg(A, 1, 2), processGone(A), msg(A, 1, 1)}, 0, 1, 1},
      {"forgetting an unknown publisher changes nothing", {msg(A, 1, 1), leave(B, 1), msg(A, 1, 2)}, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.steps);
    EXPECT_EQ(o.lost, c.lost) << c.name;
    EXPECT_EQ(o.largest, c.largest) << c.name;
    EXPECT_EQ(o.last, c.last) << c.name;
  }
}

}  // namespace
