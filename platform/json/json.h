#pragma once
// quor::json: the JSON values, reader and writer of the middleware.
// Values are our own tree (objects keep insertion order, names are unique);
// reading is done by nlohmann-json's SAX parser, writing by our own writer,
// whose compact text and 20-digit numbers other programs rely on.
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace json {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& what) : std::runtime_error(what) {}
};

class UnknownElement;
class Object;
class Array;

class Number {
 public:
  Number(double v = 0.0) : value_(v) {}
  operator double() const { return value_; }
  double Value() const { return value_; }
  bool operator==(const Number& o) const { return value_ == o.value_; }

 private:
  double value_;
};

class Boolean {
 public:
  Boolean(bool v = false) : value_(v) {}
  operator bool() const { return value_; }
  bool Value() const { return value_; }
  bool operator==(const Boolean& o) const { return value_ == o.value_; }

 private:
  bool value_;
};

class String {
 public:
  String(const std::string& v = std::string()) : value_(v) {}
  String(const char* v) : value_(v) {}
  operator const std::string&() const { return value_; }
  const std::string& Value() const { return value_; }
  bool operator==(const String& o) const { return value_ == o.value_; }

 private:
  std::string value_;
};

class Null {
 public:
  bool operator==(const Null&) const { return true; }
};

// One JSON value of any kind. The const conversions throw "Bad cast" for a
// value of another kind; ConvertTo and the non-const member and element
// accessors replace such a value with the empty value of the wanted kind.
class UnknownElement {
 public:
  enum class Kind { Null, Number, Boolean, String, Object, Array };

  UnknownElement();
  UnknownElement(const Null&);
  UnknownElement(const Number& v);
  UnknownElement(const Boolean& v);
  UnknownElement(const String& v);
  UnknownElement(const Object& v);
  UnknownElement(const Array& v);
  UnknownElement(double v) : UnknownElement(Number(v)) {}
  UnknownElement(int v) : UnknownElement(Number(v)) {}
  UnknownElement(long v) : UnknownElement(Number(static_cast<double>(v))) {}
  UnknownElement(long long v) : UnknownElement(Number(static_cast<double>(v))) {}
  UnknownElement(unsigned v) : UnknownElement(Number(v)) {}
  UnknownElement(unsigned long v) : UnknownElement(Number(static_cast<double>(v))) {}
  UnknownElement(bool v) : UnknownElement(Boolean(v)) {}
  UnknownElement(const std::string& v) : UnknownElement(String(v)) {}
  UnknownElement(const char* v) : UnknownElement(String(v)) {}
  UnknownElement(const UnknownElement& o);
  UnknownElement(UnknownElement&& o) noexcept;
  UnknownElement& operator=(const UnknownElement& o);
  UnknownElement& operator=(UnknownElement&& o) noexcept;
  ~UnknownElement();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }

  operator const Number&() const;
  operator const Boolean&() const;
  operator const String&() const;
  operator const Object&() const;
  operator const Array&() const;
  operator const Null&() const;
  operator Number&();
  operator Boolean&();
  operator String&();
  operator Object&();
  operator Array&();
  operator Null&();

  template <class T>
  T& ConvertTo();

  // Object member by name: added as null when missing (the value becomes
  // an object first when it is none). The const form throws when missing.
  UnknownElement& operator[](const std::string& name);
  const UnknownElement& operator[](const std::string& name) const;
  UnknownElement& operator[](size_t index);
  const UnknownElement& operator[](size_t index) const;

  bool operator==(const UnknownElement& o) const;
  bool operator!=(const UnknownElement& o) const { return !(*this == o); }

 private:
  void reset();
  void become(Kind k);
  template <class T>
  const T& as(Kind k, const T& slot) const;
  Kind kind_ = Kind::Null;
  Number number_;
  Boolean boolean_;
  String string_;
  Null null_;
  std::unique_ptr<Object> object_;
  std::unique_ptr<Array> array_;
};

class Object {
 public:
  struct Member {
    Member(const std::string& n = std::string(), const UnknownElement& e = UnknownElement())
        : name(n), element(e) {}
    std::string name;
    UnknownElement element;
    bool operator==(const Member& o) const { return name == o.name && element == o.element; }
  };
  typedef std::vector<Member>::iterator iterator;
  typedef std::vector<Member>::const_iterator const_iterator;

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  iterator find(const std::string& name);
  const_iterator find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != end(); }

  // Throws Exception when the name is already there.
  iterator insert(const Member& member);
  iterator erase(iterator it) { return members_.erase(it); }
  void clear() { members_.clear(); }

  UnknownElement& operator[](const std::string& name);
  // Throws Exception "Object name not found" when missing.
  const UnknownElement& operator[](const std::string& name) const;

  bool operator==(const Object& o) const { return members_ == o.members_; }

 private:
  std::vector<Member> members_;
};

class Array {
 public:
  typedef std::vector<UnknownElement>::iterator iterator;
  typedef std::vector<UnknownElement>::const_iterator const_iterator;

  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  void resize(size_t n) { elements_.resize(n); }
  void clear() { elements_.clear(); }
  void push_back(const UnknownElement& e) { elements_.push_back(e); }
  iterator insert(const UnknownElement& e) { return elements_.insert(elements_.end(), e); }
  iterator insert(const UnknownElement& e, iterator where) { return elements_.insert(where, e); }
  iterator erase(iterator it) { return elements_.erase(it); }

  // Grows the array when the index lies beyond its end.
  UnknownElement& operator[](size_t index);
  // Throws Exception "Array out of bounds" beyond the end.
  const UnknownElement& operator[](size_t index) const;

  bool operator==(const Array& o) const { return elements_ == o.elements_; }

 private:
  std::vector<UnknownElement> elements_;
};

template <> Number& UnknownElement::ConvertTo<Number>();
template <> Boolean& UnknownElement::ConvertTo<Boolean>();
template <> String& UnknownElement::ConvertTo<String>();
template <> Object& UnknownElement::ConvertTo<Object>();
template <> Array& UnknownElement::ConvertTo<Array>();
template <> Null& UnknownElement::ConvertTo<Null>();

class Reader {
 public:
  // Errors of the text (bad tokens and bad structure alike).
  class ScanException : public Exception {
   public:
    explicit ScanException(const std::string& what) : Exception(what) {}
  };
  class ParseException : public Exception {
   public:
    explicit ParseException(const std::string& what) : Exception(what) {}
  };

  // Reads exactly one value of the target's kind; only white space may
  // follow it, and no object may name a member twice. On error the target
  // keeps whatever had been read up to the fault.
  static void Read(Object& object, std::istream& in);
  static void Read(Array& array, std::istream& in);
  static void Read(UnknownElement& element, std::istream& in);
  static void Read(Object& object, const std::string& text);
  static void Read(Array& array, const std::string& text);
  static void Read(UnknownElement& element, const std::string& text);
};

// Compact writer: no white space; numbers at 20 significant digits, so that
// none loses precision; NaN and infinities as null; strings as
// quor::Msg::matchString2 quotes them.
class Writer {
 public:
  static void Write(const UnknownElement& element, std::ostream& out);
  static void Write(const Object& object, std::ostream& out);
  static void Write(const Array& array, std::ostream& out);
  static void Write(const UnknownElement& element, std::string& out);
  static std::string ToString(const UnknownElement& element);
};

// Appends the quoted JSON string for s (the rules of quor::Msg::matchString2),
// always valid UTF-8: a byte that starts no well-formed sequence is written as
// the \u00XX escape of its value.
void appendQuoted(std::string& out, const std::string& s);

}  // namespace json
}  // namespace quor
