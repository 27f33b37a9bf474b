#pragma once
// JSON text form of messages: the compiled helpers that every generated
// message class calls from echo() and parse(). Kept free of the JSON
// library's headers, since message headers are included everywhere.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "quor/os/time.h"

namespace quor {
namespace json {
namespace text {

// ---- writing (echo) --------------------------------------------------------

// printf %g with six significant digits; NaN and infinities as null.
void putNumber(std::string& out, double v);
void putInt(std::string& out, int64_t v);
void putUInt(std::string& out, uint64_t v);
// The quoted form of quor::Msg::matchString2, appended.
void putString(std::string& out, const std::string& s);
void putTime(std::string& out, const quor::Time& t);
void putDuration(std::string& out, const quor::Duration& d);

inline void put(std::string& out, double v) { putNumber(out, v); }
inline void put(std::string& out, float v) { putNumber(out, static_cast<double>(v)); }
inline void put(std::string& out, bool v) { out += v ? '1' : '0'; }
inline void put(std::string& out, int8_t v) { putInt(out, v); }
inline void put(std::string& out, uint8_t v) { putUInt(out, v); }
inline void put(std::string& out, int16_t v) { putInt(out, v); }
inline void put(std::string& out, uint16_t v) { putUInt(out, v); }
inline void put(std::string& out, int32_t v) { putInt(out, v); }
inline void put(std::string& out, uint32_t v) { putUInt(out, v); }
inline void put(std::string& out, int64_t v) { putInt(out, v); }
inline void put(std::string& out, uint64_t v) { putUInt(out, v); }
inline void put(std::string& out, const std::string& v) { putString(out, v); }
inline void put(std::string& out, const quor::Time& v) { putTime(out, v); }
inline void put(std::string& out, const quor::Duration& v) { putDuration(out, v); }

template <class T>
void putArray(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    put(out, v[i]);
  }
  out += ']';
}

// Fixed array: always n elements (zeros stand in for missing ones).
template <class T>
void putFixed(std::string& out, const std::vector<T>& v, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    put(out, i < v.size() ? v[i] : T());
  }
  out += ']';
}

// ---- reading (parse) -------------------------------------------------------

// A view of one value of a parsed document; "missing" when the member or
// element does not exist. Never throws.
class Value {
 public:
  Value() = default;
  explicit Value(const void* node) : node_(node) {}

  // Member by exact name; missing when absent or when this is no object.
  Value operator[](const char* name) const;
  // Element count of an array; 0 for anything else.
  size_t size() const;
  Value at(size_t i) const;
  // The number; 0 for any other kind. asFlag also takes true and false.
  double number() const;
  double flag() const;
  // The string; empty for any other kind.
  std::string string() const;
  // JSON text of the value as the writer gives it; "null" when missing.
  std::string text() const;

 private:
  const void* node_ = nullptr;
};

// One parsed JSON object. Throws quor::json::Exception (a std::exception)
// when the text is not exactly one object or repeats a member name.
class Document {
 public:
  explicit Document(const std::string& text);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Value root() const;

 private:
  void* tree_;
};

// Writes "Caught quor::json::Exception: <what>" and a line end to stdout.
void reportError(const std::exception& e);

// Integer rules: 1 truncates to int32 and keeps the low bits of the field,
// 2 truncates to int64 and keeps the low 32 bits, 3 covers all of uint64.
int32_t ruleInt32(double v);
uint32_t ruleUInt32(double v);
uint64_t ruleUInt64(double v);
int64_t ruleInt64(double v);

void get(const Value& v, double& out);
void get(const Value& v, float& out);
void get(const Value& v, bool& out);
void get(const Value& v, int8_t& out);
void get(const Value& v, uint8_t& out);
void get(const Value& v, int16_t& out);
void get(const Value& v, uint16_t& out);
void get(const Value& v, int32_t& out);
void get(const Value& v, uint32_t& out);
void get(const Value& v, int64_t& out);
void get(const Value& v, uint64_t& out);
void get(const Value& v, std::string& out);
void get(const Value& v, quor::Time& out);
void get(const Value& v, quor::Duration& out);

// Variable array: resized to the JSON array (missing or no array: empty).
template <class T>
void getArray(const Value& v, std::vector<T>& out) {
  size_t n = v.size();
  out.resize(n);
  for (size_t i = 0; i < n; ++i) get(v.at(i), out[i]);
}

// Fixed array: keeps n elements; sets only those the JSON array has.
template <class T>
void getFixed(const Value& v, std::vector<T>& out, size_t n) {
  if (out.size() != n) out.resize(n);
  size_t m = v.size();
  for (size_t i = 0; i < m && i < n; ++i) get(v.at(i), out[i]);
}

}  // namespace text
}  // namespace json
}  // namespace quor
