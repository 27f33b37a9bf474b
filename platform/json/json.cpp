#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace quor {
namespace json {

// ---- UnknownElement ----------------------------------------------------------

UnknownElement::UnknownElement() = default;
UnknownElement::~UnknownElement() = default;
UnknownElement::UnknownElement(const Null&) {}
UnknownElement::UnknownElement(const Number& v) : kind_(Kind::Number), number_(v) {}
UnknownElement::UnknownElement(const Boolean& v) : kind_(Kind::Boolean), boolean_(v) {}
UnknownElement::UnknownElement(const String& v) : kind_(Kind::String), string_(v) {}
UnknownElement::UnknownElement(const Object& v) : kind_(Kind::Object), object_(new Object(v)) {}
UnknownElement::UnknownElement(const Array& v) : kind_(Kind::Array), array_(new Array(v)) {}

UnknownElement::UnknownElement(const UnknownElement& o)
    : kind_(o.kind_), number_(o.number_), boolean_(o.boolean_), string_(o.string_) {
  if (o.object_) object_.reset(new Object(*o.object_));
  if (o.array_) array_.reset(new Array(*o.array_));
}

UnknownElement::UnknownElement(UnknownElement&& o) noexcept
    : kind_(o.kind_),
      number_(o.number_),
      boolean_(o.boolean_),
      string_(std::move(o.string_)),
      object_(std::move(o.object_)),
      array_(std::move(o.array_)) {
  o.kind_ = Kind::Null;
}

UnknownElement& UnknownElement::operator=(const UnknownElement& o) {
  if (this != &o) {
    UnknownElement copy(o);
    *this = std::move(copy);
  }
  return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& o) noexcept {
  if (this != &o) {
    kind_ = o.kind_;
    number_ = o.number_;
    boolean_ = o.boolean_;
    string_ = std::move(o.string_);
    object_ = std::move(o.object_);
    array_ = std::move(o.array_);
    o.kind_ = Kind::Null;
  }
  return *this;
}

void UnknownElement::reset() {
  kind_ = Kind::Null;
  number_ = Number();
  boolean_ = Boolean();
  string_ = String();
  object_.reset();
  array_.reset();
}

namespace {
[[noreturn]] void badCast() { throw Exception("Bad cast"); }
}  // namespace

// The value as the kind k, or "Bad cast".
template <class T>
const T& UnknownElement::as(Kind k, const T& slot) const {
  if (kind_ != k) badCast();
  return slot;
}

// Makes this value of kind k, emptied when it was of another kind.
void UnknownElement::become(Kind k) {
  if (kind_ == k) return;
  reset();
  kind_ = k;
  if (k == Kind::Object) object_.reset(new Object);
  if (k == Kind::Array) array_.reset(new Array);
}

UnknownElement::operator const Number&() const { return as(Kind::Number, number_); }
UnknownElement::operator const Boolean&() const { return as(Kind::Boolean, boolean_); }
UnknownElement::operator const String&() const { return as(Kind::String, string_); }
UnknownElement::operator const Null&() const { return as(Kind::Null, null_); }
UnknownElement::operator const Object&() const {
  as(Kind::Object, null_);
  return *object_;
}
UnknownElement::operator const Array&() const {
  as(Kind::Array, null_);
  return *array_;
}

template <>
Number& UnknownElement::ConvertTo<Number>() {
  become(Kind::Number);
  return number_;
}
template <>
Boolean& UnknownElement::ConvertTo<Boolean>() {
  become(Kind::Boolean);
  return boolean_;
}
template <>
String& UnknownElement::ConvertTo<String>() {
  become(Kind::String);
  return string_;
}
template <>
Object& UnknownElement::ConvertTo<Object>() {
  become(Kind::Object);
  return *object_;
}
template <>
Array& UnknownElement::ConvertTo<Array>() {
  become(Kind::Array);
  return *array_;
}
template <>
Null& UnknownElement::ConvertTo<Null>() {
  become(Kind::Null);
  return null_;
}

UnknownElement::operator Number&() { return ConvertTo<Number>(); }
UnknownElement::operator Boolean&() { return ConvertTo<Boolean>(); }
UnknownElement::operator String&() { return ConvertTo<String>(); }
UnknownElement::operator Object&() { return ConvertTo<Object>(); }
UnknownElement::operator Array&() { return ConvertTo<Array>(); }
UnknownElement::operator Null&() { return ConvertTo<Null>(); }

UnknownElement& UnknownElement::operator[](const std::string& name) {
  return ConvertTo<Object>()[name];
}
const UnknownElement& UnknownElement::operator[](const std::string& name) const {
  return static_cast<const Object&>(*this)[name];
}
UnknownElement& UnknownElement::operator[](size_t index) { return ConvertTo<Array>()[index]; }
const UnknownElement& UnknownElement::operator[](size_t index) const {
  return static_cast<const Array&>(*this)[index];
}

bool UnknownElement::operator==(const UnknownElement& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Number:
      return number_ == o.number_;
    case Kind::Boolean:
      return boolean_ == o.boolean_;
    case Kind::String:
      return string_ == o.string_;
    case Kind::Object:
      return *object_ == *o.object_;
    case Kind::Array:
      return *array_ == *o.array_;
  }
  return false;
}

// ---- Object and Array -------------------------------------------------------

Object::iterator Object::find(const std::string& name) {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::const_iterator Object::find(const std::string& name) const {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::iterator Object::insert(const Member& member) {
  if (find(member.name) != end()) throw Exception("Object member already exists: " + member.name);
  members_.push_back(member);
  return members_.end() - 1;
}

UnknownElement& Object::operator[](const std::string& name) {
  auto it = find(name);
  if (it != end()) return it->element;
  members_.emplace_back(name);
  return members_.back().element;
}

const UnknownElement& Object::operator[](const std::string& name) const {
  auto it = find(name);
  if (it == end()) throw Exception("Object name not found: " + name);
  return it->element;
}

UnknownElement& Array::operator[](size_t index) {
  if (index >= elements_.size()) elements_.resize(index + 1);
  return elements_[index];
}

const UnknownElement& Array::operator[](size_t index) const {
  if (index >= elements_.size()) throw Exception("Array out of bounds");
  return elements_[index];
}

// ---- Reader -------------------------------------------------------------------

namespace {

// Deeper texts are refused: values are freed recursively.
constexpr size_t kMaxDepth = 512;

using Json = nlohmann::json;

// Builds our tree from the parser's events, straight into the caller's
// target so that what was read before an error stays there.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  enum class Root { Object, Array, Any };
  TreeBuilder(UnknownElement* any, Object* object, Array* array, Root root)
      : any_(any), object_(object), array_(array), root_(root) {}

  bool null() override { return add(UnknownElement()); }
  bool boolean(bool v) override { return add(UnknownElement(Boolean(v))); }
  bool number_integer(number_integer_t v) override {
    return add(UnknownElement(Number(static_cast<double>(v))));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return add(UnknownElement(Number(static_cast<double>(v))));
  }
  bool number_float(number_float_t v, const string_t&) override { return add(UnknownElement(Number(v))); }
  bool string(string_t& v) override { return add(UnknownElement(String(v))); }
  bool binary(binary_t&) override { throw Reader::ParseException("Unexpected binary value"); }

  bool start_object(std::size_t) override {
    push(Frame{container(Root::Object, object_), nullptr, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.names.insert(k).second) throw Reader::ParseException("Duplicate object member: " + k);
    f.key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    push(Frame{nullptr, container(Root::Array, array_), {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    throw Reader::ScanException(what);
  }

 private:
  struct Frame {
    Object* object;
    Array* array;
    std::string key;
    std::unordered_set<std::string> names;
  };

  // Where an object or array that starts here goes: the caller's target at
  // the top, else a new element of the enclosing container.
  template <class C>
  C* container(Root kind, C* target) {
    if (!frames_.empty()) return &slot(UnknownElement(C()))->template ConvertTo<C>();
    if (root_ == Root::Any) return &any_->ConvertTo<C>();
    if (root_ != kind) throw Reader::ParseException(root_ == Root::Object ? "Expected an object" : "Expected an array");
    return target;
  }

  void push(Frame&& f) {
    if (frames_.size() >= kMaxDepth) throw Reader::ParseException("Nesting too deep");
    frames_.push_back(std::move(f));
  }

  UnknownElement* slot(UnknownElement&& v) {
    Frame& f = frames_.back();
    if (f.object) {
      auto it = f.object->insert(Object::Member(f.key));
      it->element = std::move(v);
      return &it->element;
    }
    f.array->push_back(UnknownElement());
    UnknownElement* e = &*(f.array->end() - 1);
    *e = std::move(v);
    return e;
  }

  bool add(UnknownElement&& v) {
    if (frames_.empty()) {
      if (root_ == Root::Object) throw Reader::ParseException("Expected an object");
      if (root_ == Root::Array) throw Reader::ParseException("Expected an array");
      *any_ = std::move(v);
      return true;
    }
    slot(std::move(v));
    return true;
  }

  UnknownElement* any_;
  Object* object_;
  Array* array_;
  Root root_;
  std::vector<Frame> frames_;
};

void readText(const std::string& text, UnknownElement* any, Object* object, Array* array,
              TreeBuilder::Root root) {
  TreeBuilder builder(any, object, array, root);
  Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
}

std::string slurp(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void Reader::Read(Object& object, const std::string& text) {
  readText(text, nullptr, &object, nullptr, TreeBuilder::Root::Object);
}
void Reader::Read(Array& array, const std::string& text) {
  readText(text, nullptr, nullptr, &array, TreeBuilder::Root::Array);
}
void Reader::Read(UnknownElement& element, const std::string& text) {
  readText(text, &element, nullptr, nullptr, TreeBuilder::Root::Any);
}
void Reader::Read(Object& object, std::istream& in) { Read(object, slurp(in)); }
void Reader::Read(Array& array, std::istream& in) { Read(array, slurp(in)); }
void Reader::Read(UnknownElement& element, std::istream& in) { Read(element, slurp(in)); }

// ---- Writer -------------------------------------------------------------------

namespace {

void writeNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 20);
  out.append(buf, r.ptr);
}

void write(std::string& out, const UnknownElement& e) {
  switch (e.kind()) {
    case UnknownElement::Kind::Null:
      out += "null";
      break;
    case UnknownElement::Kind::Number:
      writeNumber(out, static_cast<const Number&>(e));
      break;
    case UnknownElement::Kind::Boolean:
      out += static_cast<const Boolean&>(e).Value() ? "true" : "false";
      break;
    case UnknownElement::Kind::String:
      appendQuoted(out, static_cast<const String&>(e).Value());
      break;
    case UnknownElement::Kind::Object: {
      const Object& o = e;
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, m.name);
        out += ':';
        write(out, m.element);
      }
      out += '}';
      break;
    }
    case UnknownElement::Kind::Array: {
      const Array& a = e;
      out += '[';
      bool first = true;
      for (const auto& x : a) {
        if (!first) out += ',';
        first = false;
        write(out, x);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

void Writer::Write(const UnknownElement& element, std::string& out) { write(out, element); }

std::string Writer::ToString(const UnknownElement& element) {
  std::string out;
  write(out, element);
  return out;
}

void Writer::Write(const UnknownElement& element, std::ostream& out) { out << ToString(element); }
void Writer::Write(const Object& object, std::ostream& out) { out << ToString(UnknownElement(object)); }
void Writer::Write(const Array& array, std::ostream& out) { out << ToString(UnknownElement(array)); }

// ---- string quoting -------------------------------------------------------------

namespace {
const char kHex[] = "0123456789abcdef";

void putEscape(std::string& out, unsigned code) {
  char u[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
               kHex[code & 0xF]};
  out.append(u, 6);
}

inline bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 sequence starting at s[i] that is two to
// four bytes long; 0 for an ASCII byte and for a byte that starts none (a
// lone continuation byte, a truncated sequence, an over-long form, an encoded
// surrogate, a code point above U+10FFFF).
size_t sequenceLength(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(at(2))) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(at(2)) || !continuation(at(3))) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi ? 4 : 0;
  }
  return 0;
}
}  // namespace

// Well-formed two- and three-byte sequences become \u escapes of their code
// point, four-byte ones pass unchanged. A byte from 0x80 up that starts no
// well-formed sequence is written as the \u00XX escape of its value: the text
// stays valid UTF-8, which readers (ours, websocket peers) insist on.
void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      switch (sequenceLength(s, i)) {
        case 2:
          putEscape(out, ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu));
          i += 1;
          break;
        case 3:
          putEscape(out, ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu));
          i += 2;
          break;
        case 4:
          out.append(s, i, 4);
          i += 3;
          break;
        default:
          putEscape(out, c);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        // Other control bytes must be escaped for the text to stay JSON.
        if (c < 0x20)
          putEscape(out, c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace json
}  // namespace quor
