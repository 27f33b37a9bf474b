#pragma once
// Typed subscriber: decodes each message from another process into a new T
// (caller id in T::caller_id) or passes on the publisher's own object from
// this process, and calls the user's callback on the delivery thread.
//
// Callback forms (callback_form):
//   0  void(const T&)                          1  void(const T&, SubscriberBase*)
//   2  void(const std::shared_ptr<const T>&)   3  void(const std::shared_ptr<const T>&, SubscriberBase*)
// With Owner = void the callback is any function object; with an owner
// class it is a member function called on the owner (virtual ones dispatch
// to the override).
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "quor/os/node_handle_base.h"
#include "quor/os/subscriber_base.h"

namespace quor {

class ShapeShifter;

namespace detail {

template <class T, class Owner>
struct SubscriberSlots {
  using Ptr = std::shared_ptr<const T>;
  void (Owner::*f0)(const T&) = nullptr;
  void (Owner::*f1)(const T&, SubscriberBase*) = nullptr;
  void (Owner::*f2)(const Ptr&) = nullptr;
  void (Owner::*f3)(const Ptr&, SubscriberBase*) = nullptr;
  Owner* owner = nullptr;
  void call(int form, const T& m, const Ptr& p, SubscriberBase* s) {
    switch (form) {
      case 0: (owner->*f0)(m); break;
      case 1: (owner->*f1)(m, s); break;
      case 2: (owner->*f2)(p); break;
      default: (owner->*f3)(p, s); break;
    }
  }
};

template <class T>
struct SubscriberSlots<T, void> {
  using Ptr = std::shared_ptr<const T>;
  std::function<void(const T&)> f0;
  std::function<void(const T&, SubscriberBase*)> f1;
  std::function<void(const Ptr&)> f2;
  std::function<void(const Ptr&, SubscriberBase*)> f3;
  void call(int form, const T& m, const Ptr& p, SubscriberBase* s) {
    switch (form) {
      case 0: f0(m); break;
      case 1: f1(m, s); break;
      case 2: f2(p); break;
      default: f3(p, s); break;
    }
  }
};

}  // namespace detail

template <class T, class Owner = void>
class Subscriber : public SubscriberBase {
 public:
  using Ptr = std::shared_ptr<const T>;

  // Function objects (Owner = void). A callable that takes the shared
  // pointer is preferred over one that takes the message.
  template <class F, class O = Owner, std::enable_if_t<std::is_void<O>::value, int> = 0>
  Subscriber(const std::string& topic, F&& f) {
    if constexpr (std::is_invocable<F&, const Ptr&, SubscriberBase*>::value) {
      slots_.f3 = std::forward<F>(f);
      callback_form = 3;
    } else if constexpr (std::is_invocable<F&, const Ptr&>::value) {
      slots_.f2 = std::forward<F>(f);
      callback_form = 2;
    } else if constexpr (std::is_invocable<F&, const T&, SubscriberBase*>::value) {
      slots_.f1 = std::forward<F>(f);
      callback_form = 1;
    } else {
      static_assert(std::is_invocable<F&, const T&>::value, "unsupported subscriber callback");
      slots_.f0 = std::forward<F>(f);
      callback_form = 0;
    }
    init(topic);
  }

  // Member functions of an owner class.
  template <class O = Owner, std::enable_if_t<!std::is_void<O>::value, int> = 0>
  Subscriber(const std::string& topic, void (O::*f)(const T&), O* owner) {
    slots_.f0 = f;
    slots_.owner = owner;
    callback_form = 0;
    init(topic);
  }
  template <class O = Owner, std::enable_if_t<!std::is_void<O>::value, int> = 0>
  Subscriber(const std::string& topic, void (O::*f)(const T&, SubscriberBase*), O* owner) {
    slots_.f1 = f;
    slots_.owner = owner;
    callback_form = 1;
    init(topic);
  }
  template <class O = Owner, std::enable_if_t<!std::is_void<O>::value, int> = 0>
  Subscriber(const std::string& topic, void (O::*f)(const Ptr&), O* owner) {
    slots_.f2 = f;
    slots_.owner = owner;
    callback_form = 2;
    init(topic);
  }
  template <class O = Owner, std::enable_if_t<!std::is_void<O>::value, int> = 0>
  Subscriber(const std::string& topic, void (O::*f)(const Ptr&, SubscriberBase*), O* owner) {
    slots_.f3 = f;
    slots_.owner = owner;
    callback_form = 3;
    init(topic);
  }

  ~Subscriber() override { unsubscribe(); }

  void callback(uint8_t* buffer, int length) override {
    if (!enabled) return;
    // Forms 0 and 1 decode into an object kept from the last message: its
    // strings and arrays keep their storage, so steady traffic allocates
    // nothing. A shared object is always new: another thread may still read
    // it after its last copy went, and a use_count() of 1 says nothing of
    // when that read ended. A ShapeShifter carries fields its owner fills in,
    // so it is always new too.
    if constexpr (std::is_same<T, quor::ShapeShifter>::value) {
      T msg;
      decodeInto(msg, buffer, length);
      if (callback_form < 2) {
        slots_.call(callback_form, msg, Ptr(), this);
      } else {
        auto fresh = std::make_shared<T>(std::move(msg));
        Ptr p(fresh);
        slots_.call(callback_form, *fresh, p, this);
      }
    } else if (callback_form < 2) {
      decodeInto(decoded_, buffer, length);
      slots_.call(callback_form, decoded_, Ptr(), this);
    } else {
      auto fresh = std::make_shared<T>();
      decodeInto(*fresh, buffer, length);
      Ptr p(fresh);
      slots_.call(callback_form, *fresh, p, this);
    }
  }

  void intraProcess(const std::shared_ptr<const quor::Msg>& msg) override {
    if (!enabled || !msg) return;
    // Shares ownership with the publisher's pointer, which was made from T.
    Ptr p(msg, static_cast<const T*>(msg.get()));
    slots_.call(callback_form, *p, p, this);
  }

  T prototype;

 private:
  void init(const std::string& topic) {
    msg_type = prototype.getType();
    msg_md5 = prototype.getMD5();
    msg_def = prototype.getDefinition();
    setTopic(topic);
  }

  static void decodeInto(T& msg, uint8_t* buffer, int length) {
    size_t n = 0;
    while (n < static_cast<size_t>(CALLER_ID_SIZE) && buffer[n]) ++n;
    msg.caller_id.assign(reinterpret_cast<const char*>(buffer), n);
    msg.deserialize(buffer + CALLER_ID_SIZE, length - CALLER_ID_SIZE);
  }

  detail::SubscriberSlots<T, Owner> slots_;
  T decoded_;  // forms 0 and 1 (delivery thread only)
};

}  // namespace quor
