// Generator<T>: a lazy sequence written as a C++20 coroutine.
//
//   Generator<int> count_to(int n) {            // parameters by value!
//     for (int i = 1; i <= n; ++i) co_yield i;
//   }
//   auto g = count_to(3);                       // nothing has run yet
//   while (auto v = g.next()) use(*v);          // 1, 2, 3, then nullopt
//
// Guarantees:
//  - Lazy start: the body runs only inside next(); a generator destroyed
//    before its first next() runs none of its body.
//  - next() returns each co_yield-ed value in order, then nullopt at the end,
//    and nullopt again on every later call.
//  - An exception escaping the body is rethrown from the next() that was
//    running it; the generator has then ended.
//  - Destroying (or close()-ing) a generator destroys its coroutine frame at
//    once, wherever the body is suspended, so the body's RAII locals are
//    destroyed exactly once, also when the sequence is abandoned half-way.
//    This is how a sequence releases permits, locks and calls it holds. When
//    the body ends, the frame (and the parameters copied into it) is released
//    at once, not when the Generator object dies.
//
// Coroutine parameters must be taken by value (or as shared_ptr): the frame
// keeps references as references, so a reference to a caller's temporary
// dangles as soon as the call that created the generator returns.
//
// `co_yield` takes a T: an rvalue is moved in, an lvalue is copied; a value
// convertible to T is converted. `co_await` is not available in the body.
//
// Thread-safety: a Generator is a single-consumer object. next(), close() and
// destruction must not run concurrently; a body holding a std::mutex across a
// co_yield must be resumed and destroyed on the thread that locked it.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelvora_protocol::utils {

template <class T>
class Generator {
  static_assert(std::is_object_v<T> && !std::is_const_v<T>,
                "Generator<T> yields non-const object values");

 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;

    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }

    std::suspend_always yield_value(T&& v) {
      value.emplace(std::move(v));
      return {};
    }
    std::suspend_always yield_value(const T& v)
      requires std::is_copy_constructible_v<T>
    {
      value.emplace(v);
      return {};
    }

    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    // A generator's body only yields; it never awaits.
    template <class U>
    std::suspend_never await_transform(U&&) = delete;
  };

  using handle_type = std::coroutine_handle<promise_type>;

  // An empty generator: holds no coroutine, next() returns nullopt.
  Generator() noexcept = default;

  Generator(Generator&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  ~Generator() { close(); }

  // The next value, or nullopt once the body has ended (or the generator was
  // closed, moved from or default-constructed). Rethrows the body's exception.
  std::optional<T> next() {
    if (!h_) return std::nullopt;
    h_.resume();
    promise_type& p = h_.promise();
    if (h_.done()) {
      std::exception_ptr error = std::exchange(p.error, nullptr);
      close();
      if (error) std::rethrow_exception(error);
      return std::nullopt;
    }
    std::optional<T> out(std::move(p.value));
    p.value.reset();
    return out;
  }

  // Ends the sequence now: destroys the frame (running the body's RAII
  // destructors at its suspension point). Later next() calls return nullopt.
  void close() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

  // True while the generator holds a coroutine that has not ended.
  explicit operator bool() const noexcept { return static_cast<bool>(h_); }

  // Single-pass input iteration: `for (T& v : gen)`. begin() pulls the first
  // value; each increment pulls the next. Exceptions propagate as from next().
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    T& operator*() const { return *current_; }
    T* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = gen_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.current_.has_value();
    }

   private:
    friend class Generator;
    explicit iterator(Generator* gen) : gen_(gen), current_(gen->next()) {}
    Generator* gen_ = nullptr;
    mutable std::optional<T> current_;
  };

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  explicit Generator(handle_type h) noexcept : h_(h) {}
  handle_type h_;
};

// A generator that calls `fn` on each next() and ends at its first nullopt.
// `fn` is not called before the first next(). T is not deduced from a lambda:
// write from_function<MyType>([...] { ... }).
template <class T>
Generator<T> from_function(std::function<std::optional<T>()> fn) {
  while (std::optional<T> v = fn()) co_yield std::move(*v);
}

// A generator over the elements of `values`, in order (moved out one by one).
template <class T>
Generator<T> from_vector(std::vector<T> values) {
  for (T& v : values) co_yield std::move(v);
}

}  // namespace quelvora_protocol::utils
