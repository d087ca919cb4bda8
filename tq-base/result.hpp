#pragma once
// Failures as values. Shaped like std::expected so it can become one once the compiler has it.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tq {

// An error with the text it is shown as, to a log, a user or a peer.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& display() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// The common case: fail with a display text.
inline Unexpected<Error> fail(std::string text) {
  return Unexpected<Error>(Error(std::move(text)));
}

template <class G>
inline constexpr bool is_unexpected = false;
template <class G>
inline constexpr bool is_unexpected<Unexpected<G>> = true;

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Never for another Result or a failure: a Result<bool> copied from a non-const one would
  // otherwise take this path through `explicit operator bool` and turn a failure into `false`.
  template <class U = T, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                              !is_unexpected<std::remove_cvref_t<U>> &&
                                              std::is_constructible_v<T, U&&>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> err) : v_(std::in_place_index<1>, std::move(err).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> err) : error_(std::move(err).error()), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace tq

// Propagates a failed Result out of the calling function.
#define TQ_TRY(expr)                                                                 \
  do {                                                                               \
    auto tq_try_result_ = (expr);                                                    \
    if (!tq_try_result_) return ::tq::Unexpected(std::move(tq_try_result_).error()); \
  } while (0)
