// The endpoint graph of this process: local publishers and subscribers,
// the peers' endpoints learnt from their announcements, and the targets
// (inboxes) each publisher writes to. Only registration and link events take
// the graph lock; publish() and delivery never do.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "graph.h"
#include "runtime.h"
#include "wire.h"

namespace quor {
namespace core {

namespace {

// Drops every target of `p` that `gone` selects (graph lock held).
template <class Pred>
void dropTargets(PublisherState& p, Pred gone) {
  std::lock_guard<std::mutex> pl(p.mutex);
  p.targets.erase(std::remove_if(p.targets.begin(), p.targets.end(), [&](const Target& t) { return gone(*t.outlet); }),
                  p.targets.end());
}

}  // namespace

Outlet::~Outlet() {
  // A local inbox belongs to its subscriber; a peer's end is ours to close.
  if (!local && fd >= 0) ::close(fd);
}

bool Core::advertise(const std::shared_ptr<PublisherState>& p) {
  if (!running_.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  pubs_[p->info.eid] = p;
  {
    std::lock_guard<std::mutex> pl(p->mutex);
    p->targets.clear();
    for (auto& kv : subs_) {
      auto& s = kv.second;
      if (!s->joined || !s->info.matches(p->info)) continue;
      auto o = std::make_shared<Outlet>();
      o->fd = s->tx;
      o->eid = s->info.eid;
      o->pid = static_cast<uint32_t>(pid_);
      o->local = s;
      o->wants_bytes = s->wants_bytes;
      o->reliable = s->info.reliable;
      p->targets.push_back(Target{std::move(o), 0});
    }
  }
  p->joined = true;
  for (auto& kv : links_) {
    auto& link = kv.second;
    if (!link->hello_done) continue;
    for (auto& in : link->inboxes) {
      auto e = link->endpoints.find(in.first);
      if (e != link->endpoints.end()) matchRemoteSub(link, in.second, e->second);
    }
    sendAnnounce(*link, p->info);
  }
  markRecordDirty();
  return true;
}

void Core::unadvertise(const std::shared_ptr<PublisherState>& p) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  if (!p->joined.exchange(false)) return;
  pubs_.erase(p->info.eid);
  {
    std::lock_guard<std::mutex> pl(p->mutex);
    // Local inboxes forget its numbers behind its last packet; peers do the
    // same for theirs when the withdrawal reaches them.
    for (auto& t : p->targets) {
      if (t.outlet->local && t.outlet->local->forgetPublisher(static_cast<uint32_t>(pid_), p->info.eid)) lossPending();
    }
    p->targets.clear();
  }
  sendWithdraw(p->info);
  markRecordDirty();
}

bool Core::subscribe(const std::shared_ptr<SubscriberState>& s) {
  if (!running_.load()) return false;
  if (!s->open()) return false;
  if (!s->caller_reads) s->thread = std::thread([s] { s->run(); });
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  subs_[s->info.eid] = s;
  s->joined = true;
  servicesChanged();
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    if (!p->info.matches(s->info)) continue;
    auto o = std::make_shared<Outlet>();
    o->fd = s->tx;
    o->eid = s->info.eid;
    o->pid = static_cast<uint32_t>(pid_);
    o->local = s;
    o->wants_bytes = s->wants_bytes;
    o->reliable = s->info.reliable;
    std::lock_guard<std::mutex> pl(p->mutex);
    p->targets.push_back(Target{std::move(o), 0});
    p->replayLocked(p->targets.back());
  }
  for (auto& kv : links_) {
    if (kv.second->hello_done) sendAnnounce(*kv.second, s->info, s->tx);
  }
  markRecordDirty();
  return true;
}

void Core::unsubscribe(const std::shared_ptr<SubscriberState>& s) {
  {
    std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
    if (s->joined.exchange(false)) {
      subs_.erase(s->info.eid);
      servicesChanged();
      for (auto& kv : pubs_) dropTargets(*kv.second, [&](const Outlet& o) { return o.local == s; });
      sendWithdraw(s->info);
      markRecordDirty();
    }
  }
  // No publisher of this process writes to the inbox any more.
  s->close();
}

void Core::matchRemoteSub(const std::shared_ptr<Link>& link, const std::shared_ptr<Outlet>& outlet,
                          const EndpointInfo& info) {
  for (auto& kv : pubs_) {
    auto& p = kv.second;
    if (!p->info.matches(info)) continue;
    std::lock_guard<std::mutex> pl(p->mutex);
    bool present = false;
    for (auto& t : p->targets) present = present || t.outlet == outlet;
    if (present) continue;
    p->targets.push_back(Target{outlet, 0});
    p->replayLocked(p->targets.back());
  }
}

void Core::onLinkUp(const std::shared_ptr<Link>& link, pid_t pid, uint64_t start, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  link->peer_pid = pid;
  link->peer_start = start;
  link->peer_name = name;
  // A newer link to the same process replaces an older one.
  for (auto& kv : links_) {
    auto& other = kv.second;
    if (other != link && other->hello_done && other->peer_pid == link->peer_pid && other->peer_start == link->peer_start)
      other->close();
  }
  link->hello_done = true;
  servicesChanged();
  {
    std::lock_guard<std::mutex> pl(progress_mutex_);
    progress_[static_cast<uint32_t>(pid)] = link->progress;
  }
  for (auto& kv : pubs_) sendAnnounce(*link, kv.second->info);
  for (auto& kv : subs_) sendAnnounce(*link, kv.second->info, kv.second->tx);
  Bytes b = frameStart(kSynced);
  sealFrame(b);
  link->send(std::move(b));
}

void Core::onLinkDown(const std::shared_ptr<Link>& link) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto it = links_.find(link->fd());
  if (it != links_.end() && it->second == link) {
    links_.erase(it);
    if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, link->fd(), nullptr);
  }
  const Link* gone = link.get();
  for (auto& kv : pubs_) dropTargets(*kv.second, [&](const Outlet& o) { return o.link == gone; });
  bool current = false;
  {
    std::lock_guard<std::mutex> pl(progress_mutex_);
    auto p = progress_.find(static_cast<uint32_t>(link->peer_pid));
    current = p != progress_.end() && p->second == link->progress;
    if (current) progress_.erase(p);
  }
  // The peer's publishers went with it, unless a newer link to the same
  // process carries them on.
  if (current) {
    for (auto& kv : link->endpoints) {
      if (kv.second.publisher) forgetRemotePublisher(static_cast<uint32_t>(link->peer_pid), kv.second);
    }
  }
  link->endpoints.clear();
  link->inboxes.clear();
  link->close();
  servicesChanged();
}

void Core::onAnnounce(const std::shared_ptr<Link>& link, const EndpointInfo& info, int inbox_fd) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  const Link* raw = link.get();
  // A repeated id replaces the endpoint and its inbox.
  if (link->inboxes.erase(info.eid)) {
    for (auto& kv : pubs_)
      dropTargets(*kv.second, [&](const Outlet& o) { return o.link == raw && o.eid == info.eid; });
  }
  link->endpoints[info.eid] = info;
  servicesChanged();
  if (info.publisher) {
    if (inbox_fd >= 0) ::close(inbox_fd);
    return;
  }
  // A subscriber reachable only through its inbox: a peer that passes none
  // gets no data from us.
  if (inbox_fd < 0) return;
  auto o = std::make_shared<Outlet>();
  o->fd = inbox_fd;
  o->eid = info.eid;
  o->pid = static_cast<uint32_t>(link->peer_pid);
  o->link = raw;
  o->link_sent = link->sent;
  o->reliable = info.reliable;
  link->inboxes[info.eid] = o;
  matchRemoteSub(link, o, info);
}

void Core::onWithdraw(const std::shared_ptr<Link>& link, uint32_t eid) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto it = link->endpoints.find(eid);
  if (it == link->endpoints.end()) return;
  const bool was_sub = !it->second.publisher;
  servicesChanged();
  if (!was_sub) forgetRemotePublisher(static_cast<uint32_t>(link->peer_pid), it->second);
  link->endpoints.erase(it);
  if (!was_sub) return;
  link->inboxes.erase(eid);
  const Link* raw = link.get();
  for (auto& kv : pubs_) dropTargets(*kv.second, [&](const Outlet& o) { return o.link == raw && o.eid == eid; });
}

// Data on the link itself, from a peer that does not write to inboxes: the
// I/O thread checks it and moves it into the inbox (not counted in sequence).
void Core::onData(const std::shared_ptr<Link>& link, const uint8_t* p, size_t len) {
  Reader r{p, p + len};
  uint32_t pub = r.get<uint32_t>();
  uint16_t lo = r.get<uint8_t>(), hi = r.get<uint8_t>();
  uint16_t count = static_cast<uint16_t>(lo | (hi << 8));
  std::vector<uint32_t> ids;
  for (uint16_t i = 0; i < count && r.ok; ++i) ids.push_back(r.get<uint32_t>());
  if (!r.ok) return;
  size_t body = static_cast<size_t>(r.end - r.p);
  if (body < static_cast<size_t>(CALLER_ID_SIZE) || body > kInlineMax) return;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  auto src = link->endpoints.find(pub);
  if (src == link->endpoints.end() || !src->second.publisher) return;
  for (uint32_t id : ids) {
    auto it = subs_.find(id);
    if (it == subs_.end() || !it->second->joined || !it->second->info.matches(src->second)) continue;
    if (!it->second->enabled.load()) continue;
    InboxHead head{};
    head.kind = kPacketBytes;
    head.pub_pid = static_cast<uint32_t>(link->peer_pid);
    head.pub_eid = pub;
    iovec iov[2] = {{&head, sizeof head}, {const_cast<uint8_t*>(r.p), body}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (::sendmsg(it->second->tx, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) it->second->dropped.fetch_add(1);
  }
}

void Core::forgetRemotePublisher(uint32_t pid, const EndpointInfo& info) {
  for (auto& kv : subs_) {
    auto& s = kv.second;
    if (s->joined && s->info.matches(info) && s->forgetPublisher(pid, info.eid)) lossPending();
  }
}

std::shared_ptr<LinkProgress> Core::progressOf(uint32_t pid) {
  std::lock_guard<std::mutex> pl(progress_mutex_);
  auto it = progress_.find(pid);
  return it == progress_.end() ? nullptr : it->second;
}

uint64_t Core::dropped(const SubscriberBase* owner) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  for (auto& kv : subs_) {
    if (kv.second->owner == owner) return kv.second->dropped.load();
  }
  return 0;
}

std::vector<ShapeTopicInfo> Core::services() {
  std::vector<ShapeTopicInfo> out;
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  const std::string self = nodeName();
  for (auto& kv : subs_) {
    const auto& e = kv.second->info;
    if (e.kind == 3) out.push_back(ShapeTopicInfo{e.topic, e.type, e.md5, self});
  }
  for (auto& l : links_) {
    for (auto& kv : l.second->endpoints) {
      const auto& e = kv.second;
      if (!e.publisher && e.kind == 3) out.push_back(ShapeTopicInfo{e.topic, e.type, e.md5, l.second->peer_name});
    }
  }
  return out;
}

std::string Core::topicList(bool published) {
  std::lock_guard<std::recursive_mutex> lock(graph_mutex_);
  std::string out;
  if (published) {
    for (auto& kv : pubs_) out += kv.second->info.topic + " " + kv.second->info.type + "\n";
  } else {
    for (auto& kv : subs_) {
      if (kv.second->info.kind != 3 && kv.second->info.kind != 5)
        out += kv.second->info.topic + " " + kv.second->info.type + "\n";
    }
  }
  return out;
}

}  // namespace core
}  // namespace quor
