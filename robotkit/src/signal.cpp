#include "robotkit/signal.h"

#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <exception>
#include <mutex>

#include "quor/os/core.h"
#include "quor/os/log.h"
#include "quor/os/time.h"
#include "robotkit/imptdata.h"
#include "robotkit/src/data_file.h"

namespace robotkit {
namespace {

using quor::json::Object;
using quor::json::UnknownElement;

// Reads `text` into `out`; false (with an ERROR line) on a reader error.
bool readText(const char* function, const std::string& text, Object& out) {
  try {
    quor::json::Reader::Read(out, text);
    return true;
  } catch (const std::exception& e) {
    QUOR_TRACE_FN(quor::TRACE_ERROR, function, "%s", e.what());
    return false;
  }
}

bool hasKey(const char* function, const std::string& text, const char* key) {
  Object obj;
  if (!readText(function, text, obj)) return false;
  return obj.has(key);
}

std::string stringMember(const char* function, const std::string& text, const char* key) {
  if (text.empty()) return std::string();
  Object obj;
  if (!readText(function, text, obj)) return std::string();
  auto it = obj.find(key);
  if (it == obj.end() || !it->element.isString()) return std::string();
  return static_cast<const quor::json::String&>(it->element).Value();
}

double wallClockMs() {
  const quor::Time now = quor::Time::WallTime();
  return static_cast<double>(static_cast<uint32_t>(now.sec)) * 1000.0 +
         static_cast<double>(static_cast<uint32_t>(now.nsec)) * 0.000001;
}

Object envelope(const std::string& title, const std::string* guid, const long* timestamp,
                const UnknownElement& data) {
  Object sig;
  sig["accid"] = UnknownElement(getRobotAccid());
  sig["title"] = UnknownElement(title);
  // The id is made before the clock is read.
  sig["guid"] = UnknownElement(guid ? *guid : quor::guid::uuid());
  sig["timestamp"] = UnknownElement(timestamp ? static_cast<double>(*timestamp) : wallClockMs());
  sig["data"] = data;
  return sig;
}

std::string toText(const Object& sig) { return quor::json::Writer::ToString(UnknownElement(sig)); }

}  // namespace

namespace {

// Status of the serial number file that the cached value was read under.
struct FileStatus {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  bool operator==(const FileStatus& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::mutex g_accid_mutex;
FileStatus g_accid_status;
std::string g_accid;
bool g_accid_valid = false;

}  // namespace

std::string getRobotAccid() {
  // Every envelope carries it, and reading the file costs tens of
  // microseconds: the value is kept while the file's status is unchanged.
  // A file changed within the last second is read again, since its times
  // have the kernel's coarse resolution.
  const std::string path = ImptData::dataDir() + "/sn.yaml";
  struct stat st;
  FileStatus now;
  bool cacheable = ::stat(path.c_str(), &st) == 0;
  if (cacheable) {
    now.path = path;
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
    now.ctime = st.st_ctim;
    struct timespec wall;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    cacheable = wall.tv_sec - st.st_ctim.tv_sec >= 2 && wall.tv_sec - st.st_mtim.tv_sec >= 2;
    std::lock_guard<std::mutex> lock(g_accid_mutex);
    if (cacheable && g_accid_valid && g_accid_status == now) return g_accid;
  }
  std::string sn;
  const bool ok = internal::readDataKey("getRobotAccid", "sn.yaml", "sn", sn);
  std::lock_guard<std::mutex> lock(g_accid_mutex);
  g_accid_valid = ok && cacheable;
  if (g_accid_valid) {
    g_accid_status = now;
    g_accid = sn;
  }
  return ok ? sn : std::string();
}

bool hasSigAccid(const Object& sig) { return sig.has("accid"); }
bool hasSigTitle(const Object& sig) { return sig.has("title"); }
bool hasSigGuid(const Object& sig) { return sig.has("guid"); }
bool hasSigTimestamp(const Object& sig) { return sig.has("timestamp"); }
bool hasSigData(const Object& sig) { return sig.has("data"); }

bool hasSigAccid(const std::string& text) { return hasKey("hasSigAccid", text, "accid"); }
bool hasSigTitle(const std::string& text) { return hasKey("hasSigTitle", text, "title"); }
bool hasSigGuid(const std::string& text) { return hasKey("hasSigGuid", text, "guid"); }
bool hasSigTimestamp(const std::string& text) { return hasKey("hasSigTimestamp", text, "timestamp"); }
bool hasSigData(const std::string& text) { return hasKey("hasSigData", text, "data"); }

bool isSigValid(const Object& sig) {
  return hasSigAccid(sig) && hasSigTitle(sig) && hasSigGuid(sig) && hasSigTimestamp(sig) && hasSigData(sig);
}

bool isSigValid(const std::string& text) {
  return hasSigTitle(text) && hasSigGuid(text) && hasSigTimestamp(text) && hasSigData(text);
}

double getSigNumber(const UnknownElement& element) {
  return static_cast<const quor::json::Number&>(element).Value();
}

bool getSigBool(const UnknownElement& element) { return static_cast<const quor::json::Boolean&>(element).Value(); }

std::string getSigString(const UnknownElement& element) {
  return static_cast<const quor::json::String&>(element).Value();
}

Object parseSigToJson(const std::string& text) {
  Object obj;
  if (text.empty()) return obj;
  readText("parseSigToJson", text, obj);
  return obj;
}

std::string parseSigAccid(const std::string& text) { return stringMember("parseSigAccid", text, "accid"); }
std::string parseSigTitle(const std::string& text) { return stringMember("parseSigTitle", text, "title"); }
std::string parseSigGuid(const std::string& text) { return stringMember("parseSigGuid", text, "guid"); }

long parseSigTimestamp(const std::string& text) {
  if (text.empty()) return -1;
  Object obj;
  if (!readText("parseSigTimestamp", text, obj)) return -1;
  auto it = obj.find("timestamp");
  if (it == obj.end() || !it->element.isNumber()) return 0;
  const double v = static_cast<const quor::json::Number&>(it->element).Value();
  // Out-of-range values saturate instead of overflowing the conversion.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  if (v <= static_cast<double>(LONG_MIN)) return LONG_MIN;
  return static_cast<long>(v);
}

Object createSigJson(const std::string& title, const std::string& guid, long timestamp, const std::string& data) {
  return envelope(title, &guid, &timestamp, UnknownElement(data));
}
Object createSigJson(const std::string& title, const std::string& guid, const std::string& data) {
  return envelope(title, &guid, nullptr, UnknownElement(data));
}
Object createSigJson(const std::string& title, long timestamp, const std::string& data) {
  return envelope(title, nullptr, &timestamp, UnknownElement(data));
}
Object createSigJson(const std::string& title, const std::string& data) {
  return envelope(title, nullptr, nullptr, UnknownElement(data));
}
Object createSigJson(const std::string& title, const std::string& guid, long timestamp, const Object& data) {
  return envelope(title, &guid, &timestamp, UnknownElement(data));
}
Object createSigJson(const std::string& title, const std::string& guid, const Object& data) {
  return envelope(title, &guid, nullptr, UnknownElement(data));
}
Object createSigJson(const std::string& title, long timestamp, const Object& data) {
  return envelope(title, nullptr, &timestamp, UnknownElement(data));
}
Object createSigJson(const std::string& title, const Object& data) {
  return envelope(title, nullptr, nullptr, UnknownElement(data));
}

std::string createSigString(const std::string& title, const std::string& guid, long timestamp,
                            const std::string& data) {
  return toText(createSigJson(title, guid, timestamp, data));
}
std::string createSigString(const std::string& title, const std::string& guid, const std::string& data) {
  return toText(createSigJson(title, guid, data));
}
std::string createSigString(const std::string& title, long timestamp, const std::string& data) {
  return toText(createSigJson(title, timestamp, data));
}
std::string createSigString(const std::string& title, const std::string& data) {
  return toText(createSigJson(title, data));
}
std::string createSigString(const std::string& title, const std::string& guid, long timestamp, const Object& data) {
  return toText(createSigJson(title, guid, timestamp, data));
}
std::string createSigString(const std::string& title, const std::string& guid, const Object& data) {
  return toText(createSigJson(title, guid, data));
}
std::string createSigString(const std::string& title, long timestamp, const Object& data) {
  return toText(createSigJson(title, timestamp, data));
}
std::string createSigString(const std::string& title, const Object& data) {
  return toText(createSigJson(title, data));
}

}  // namespace robotkit
