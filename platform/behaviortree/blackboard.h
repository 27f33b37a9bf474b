#pragma once
// Blackboard: named values shared by the nodes of a tree and by other
// threads. Every access takes the board's own lock. An entry keeps the type
// of its first value; a later write of another type is refused, and a read
// as another type fails (int and double read as each other).
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace BT {

class BehaviorTreeException : public std::runtime_error {
 public:
  explicit BehaviorTreeException(const std::string& what) : std::runtime_error(what) {}
};
// Wrong use of the library or a broken tree definition.
class LogicError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};
// Failure while loading or running a tree.
class RuntimeError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};

class Blackboard {
 public:
  using Ptr = std::shared_ptr<Blackboard>;

  // Reads of a key missing here go to the parent.
  static Ptr create(const Ptr& parent = Ptr()) { return Ptr(new Blackboard(parent)); }

  template <class T>
  void set(const std::string& key, const T& value) {
    if constexpr (std::is_convertible<T, std::string>::value && !std::is_same<T, std::string>::value) {
      setAny(key, std::any(std::string(value)));
    } else {
      setAny(key, std::any(value));
    }
  }

  // false when the key is missing; throws RuntimeError when it holds another type.
  template <class T>
  bool get(const std::string& key, T& value) const {
    std::any any;
    if (!getAny(key, any)) return false;
    if (const T* v = std::any_cast<T>(&any)) {
      value = *v;
      return true;
    }
    if constexpr (std::is_arithmetic<T>::value) {
      if (const int* i = std::any_cast<int>(&any)) {
        value = static_cast<T>(*i);
        return true;
      }
      if (const double* d = std::any_cast<double>(&any)) {
        value = static_cast<T>(*d);
        return true;
      }
    }
    throw RuntimeError("blackboard entry [" + key + "] has another type");
  }

  // Throws RuntimeError when the key is missing or holds another type.
  template <class T>
  T get(const std::string& key) const {
    T value{};
    if (!get(key, value)) throw RuntimeError("blackboard entry [" + key + "] not found");
    return value;
  }

  bool has(const std::string& key) const;
  // A copy of the raw value; false when missing (here and in the parents).
  bool getAny(const std::string& key, std::any& value) const;
  // Throws LogicError when the entry exists with another type.
  void setAny(const std::string& key, const std::any& value);

 private:
  explicit Blackboard(const Ptr& parent) : parent_(parent) {}

  mutable std::mutex mutex_;
  std::map<std::string, std::any> entries_;
  Ptr parent_;
};

}  // namespace BT
