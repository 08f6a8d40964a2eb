#pragma once
// A reference to a caller's function (a lambda) for the duration of one call. Unlike
// std::function it neither copies nor allocates, and each lambda adds one small forwarding
// function instead of a manager and an invoker: this code runs on routers with little flash.
#include <memory>
#include <type_traits>

template <typename Signature>
class CallbackRef;

template <typename R, typename... Args>
class CallbackRef<R(Args...)> {
 public:
  template <typename Fn,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Fn>, CallbackRef>>>
  CallbackRef(Fn&& fn)  // NOLINT: converts from any callable, as std::function does
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* target, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<Fn>*>(target))(args...);
        }) {}

  R operator()(Args... args) const { return call_(target_, args...); }

 private:
  void* target_;
  R (*call_)(void*, Args...);
};
