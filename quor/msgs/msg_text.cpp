#include "quor/msgs/msg_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "platform/json/json.h"
#include "quor/os/msg.h"

namespace quor {
namespace json {
namespace text {

// ---- writing ------------------------------------------------------------------

void putNumber(std::string& out, double v) {
  // NaN and infinities have no JSON form; null keeps the text readable.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Small whole numbers print the same as %g does, much faster.
  if (v > -1e6 && v < 1e6 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    putInt(out, static_cast<int64_t>(v));
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
  out.append(buf, r.ptr);
}

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void putUInt(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void putString(std::string& out, const std::string& s) { appendQuoted(out, s); }

void putTime(std::string& out, const quor::Time& t) {
  out += "{\"sec\":";
  putUInt(out, t.sec);
  out += ",\"nsec\":";
  putUInt(out, t.nsec);
  out += '}';
}

void putDuration(std::string& out, const quor::Duration& d) {
  out += "{\"sec\":";
  putInt(out, d.sec);
  out += ",\"nsec\":";
  putInt(out, d.nsec);
  out += '}';
}

// ---- reading ------------------------------------------------------------------

namespace {
const UnknownElement* node(const void* p) { return static_cast<const UnknownElement*>(p); }
}  // namespace

Value Value::operator[](const char* name) const {
  if (!node_ || !node(node_)->isObject()) return Value();
  const Object& o = *node(node_);
  auto it = o.find(name);
  return it == o.end() ? Value() : Value(&it->element);
}

size_t Value::size() const {
  if (!node_ || !node(node_)->isArray()) return 0;
  return static_cast<const Array&>(*node(node_)).size();
}

Value Value::at(size_t i) const {
  if (i >= size()) return Value();
  return Value(&static_cast<const Array&>(*node(node_))[i]);
}

double Value::number() const {
  if (!node_ || !node(node_)->isNumber()) return 0.0;
  return static_cast<const Number&>(*node(node_)).Value();
}

double Value::flag() const {
  if (node_ && node(node_)->isBoolean()) return static_cast<const Boolean&>(*node(node_)).Value() ? 1.0 : 0.0;
  return number();
}

std::string Value::string() const {
  if (!node_ || !node(node_)->isString()) return std::string();
  return static_cast<const String&>(*node(node_)).Value();
}

std::string Value::text() const {
  if (!node_) return "null";
  return Writer::ToString(*node(node_));
}

Document::Document(const std::string& text) : tree_(nullptr) {
  auto* root = new UnknownElement(Object());
  try {
    Reader::Read(root->ConvertTo<Object>(), text);
  } catch (...) {
    delete root;
    throw;
  }
  tree_ = root;
}

Document::~Document() { delete static_cast<UnknownElement*>(tree_); }

Value Document::root() const { return Value(tree_); }

void reportError(const std::exception& e) {
  std::cout << "Caught quor::json::Exception: " << e.what() << std::endl;
}

// ---- integer rules -------------------------------------------------------------

namespace {
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Toward zero, held inside int64 (out-of-range values are clamped).
int64_t truncate64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
}  // namespace

int32_t ruleInt32(double v) { return static_cast<int32_t>(static_cast<uint32_t>(truncate64(v))); }
uint32_t ruleUInt32(double v) { return static_cast<uint32_t>(truncate64(v)); }
int64_t ruleInt64(double v) { return truncate64(v); }
uint64_t ruleUInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v < kTwo63) return static_cast<uint64_t>(truncate64(v));
  if (v < kTwo64) return static_cast<uint64_t>(v);
  return std::numeric_limits<uint64_t>::max();
}

void get(const Value& v, double& out) { out = v.number(); }
void get(const Value& v, float& out) {
  double d = v.number();
  if (d > std::numeric_limits<float>::max())
    out = std::numeric_limits<float>::infinity();
  else if (d < -std::numeric_limits<float>::max())
    out = -std::numeric_limits<float>::infinity();
  else
    out = static_cast<float>(d);
}
void get(const Value& v, bool& out) { out = v.flag() != 0.0; }
void get(const Value& v, int8_t& out) { out = static_cast<int8_t>(ruleInt32(v.number())); }
void get(const Value& v, uint8_t& out) { out = static_cast<uint8_t>(ruleInt32(v.number())); }
void get(const Value& v, int16_t& out) { out = static_cast<int16_t>(ruleInt32(v.number())); }
void get(const Value& v, uint16_t& out) { out = static_cast<uint16_t>(ruleInt32(v.number())); }
void get(const Value& v, int32_t& out) { out = ruleInt32(v.number()); }
void get(const Value& v, uint32_t& out) { out = ruleUInt32(v.number()); }
void get(const Value& v, int64_t& out) { out = ruleInt64(v.number()); }
void get(const Value& v, uint64_t& out) { out = ruleUInt64(v.number()); }
void get(const Value& v, std::string& out) { out = v.string(); }
void get(const Value& v, quor::Time& out) {
  out.sec = ruleUInt32(v["sec"].number());
  out.nsec = ruleUInt32(v["nsec"].number());
}
void get(const Value& v, quor::Duration& out) {
  out.sec = ruleInt32(v["sec"].number());
  out.nsec = ruleInt32(v["nsec"].number());
}

}  // namespace text
}  // namespace json

// Message text fields are JSON strings.
std::string Msg::matchString2(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  json::appendQuoted(out, s);
  return out;
}

}  // namespace quor
