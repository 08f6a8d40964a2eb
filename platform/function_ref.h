#pragma once
// A reference to a callable for parameters that are only called during the call, never stored:
// a pointer to the caller's callable and one trampoline. Unlike std::function it allocates
// nothing and has no manager or destructor, so each lambda passed costs one small function. A
// lambda converts implicitly, as it does to std::function.
#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class function_ref;

template <typename Result, typename... Args>
class function_ref<Result(Args...)> {
 public:
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, function_ref> &&
                                        std::is_invocable_r_v<Result, Callable&, Args...>>>
  function_ref(Callable&& callable)  // NOLINT(google-explicit-constructor): converts like std::function
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        trampoline_(&call<std::remove_reference_t<Callable>>) {}

  Result operator()(Args... args) const {
    return trampoline_(callable_, std::forward<Args>(args)...);
  }

 private:
  template <typename Callable>
  static Result call(void* callable, Args... args) {
    return (*static_cast<Callable*>(callable))(std::forward<Args>(args)...);
  }

  void* callable_;
  Result (*trampoline_)(void*, Args...);
};
