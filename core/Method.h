#pragma once
// An object-and-method handler: a callable that remembers which object and which method it
// stands for, so that lists of handlers can find "the same object and the same method" and
// drop every handler of one object.

#include <array>
#include <cstring>
#include <functional>
#include <utility>

template <class Sig>
class TMethod;

template <class R, class... Args>
class TMethod<R(Args...)> {
 public:
  using Code = std::array<unsigned char, 32>;

  TMethod() = default;

  // Binds a member function to an object.
  template <class C>
  TMethod(C* object, R (C::*method)(Args...)) : object_(object) {
    static_assert(sizeof(method) <= sizeof(Code), "member pointer too large");
    std::memcpy(code_.data(), &method, sizeof(method));
    fn_ = [object, method](Args... args) -> R { return (object->*method)(std::forward<Args>(args)...); };
  }

  // Any callable acting for an object; `id` tells apart several handlers of the same object.
  TMethod(const void* object, std::function<R(Args...)> fn, std::uintptr_t id = 0)
      : object_(object), fn_(std::move(fn)) {
    std::memcpy(code_.data(), &id, sizeof(id));
  }

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

  const void* Object() const { return object_; }
  // Same object and same method.
  bool operator==(const TMethod& other) const { return object_ == other.object_ && code_ == other.code_; }

 private:
  const void* object_ = nullptr;
  Code code_{};
  std::function<R(Args...)> fn_;
};
