// Per-call tracing of file-system operations.
//
// An operation starts a trace on entry (VTRACE) with its qualified name and
// arguments and keeps the returned Span alive until it returns; the Span holds
// references to the operation's result variables and, when destroyed, logs one
// line:
//   [152.3µs] vorncli/filesys.(*FileSys).Getattr("/a", 0xffffffffffffffff) = (0, 0x7)
// Tracing is selected by a glob over the qualified names (TRACE_PATTERN). With an
// empty pattern Trace() costs one emptiness test: nothing is formatted, the clock
// is not read and nothing is allocated.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovel::trace {

// Set once at program start (from TRACE_PATTERN), read-only afterwards.
void SetPattern(std::string pattern);
const std::string& Pattern();
// SetPattern(the value of TRACE_PATTERN, or empty when it is unset).
void SetPatternFromEnv();

// Shell-style glob over the whole name: "*" any run of non-"/" characters, "?" one
// non-"/" character, "[...]" a class of characters and lo-hi ranges ("^" negates),
// "\" quotes the next character. A malformed pattern matches nothing.
bool Match(std::string_view pattern, std::string_view name);

// Elapsed time the way Go's time.Duration prints it: 152.3µs, 1.234567ms, 1m2.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Go-%q-like quoting of text: \" \\ \n \t ..., \xNN for bytes that are not valid
// UTF-8, \uNNNN for characters that are not printable.
std::string Quote(std::string_view text);

namespace detail {

extern std::string pattern;  // backing store of Pattern()

template <class T>
struct IsByteVector : std::false_type {};
template <class Alloc>
struct IsByteVector<std::vector<uint8_t, Alloc>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class Alloc>
struct IsVector<std::vector<T, Alloc>> : std::true_type {};
template <class T>
struct IsByteSpan : std::false_type {};
template <class B, size_t N>
  requires std::same_as<std::remove_const_t<B>, uint8_t>
struct IsByteSpan<std::span<B, N>> : std::true_type {};
template <size_t N>
struct IsByteSpan<std::array<uint8_t, N>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
constexpr bool kIsCString = std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || kIsCString<T>;

// The kinds a result reference is replaced by when dereferencing.
template <class T>
constexpr bool kIsBasic = std::is_arithmetic_v<T> || std::is_enum_v<T> || kIsText<T>;

std::string FormatBytes(std::span<const uint8_t> bytes);
std::string FormatAddress(const void* p);

template <class T>
std::string FormatValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_array_v<U> && kIsCString<std::decay_t<U>>) {
    return Quote(static_cast<const char*>(v));  // a string literal
  } else if constexpr (kIsCString<U>) {
    return v == nullptr ? "<nil>" : Quote(v);
  } else if constexpr (kIsText<U>) {
    return Quote(v);
  } else if constexpr (std::is_enum_v<U>) {
    return FormatValue(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return fmt::format("{}", static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return fmt::format("{:#x}", static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return fmt::format("{}", v);
  } else if constexpr (IsByteVector<U>::value || IsByteSpan<U>::value) {
    return FormatBytes(std::span<const uint8_t>(v.data(), v.size()));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_pointer_v<U>) {
    return FormatAddress(reinterpret_cast<const void*>(v));
  } else if constexpr (IsVector<U>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += FormatValue(v[i]);
    }
    return out + "]";
  } else if constexpr (IsDuration<U>::value) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (fmt::is_formattable<U>::value) {
    return fmt::format("{}", v);
  } else {
    return "{...}";  // a record without a text form
  }
}

// With deref, a pointer to a basic value stands for that value; a pointer to
// anything else (a byte string, a record) stays an address.
template <class T>
std::string FormatMaybeDeref(bool deref, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<U> && !kIsCString<U>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (kIsBasic<Pointee>) {
      if (deref && v != nullptr) return FormatValue(*v);
    }
  }
  return FormatValue(v);
}

}  // namespace detail

// Formats each value and joins them with ", ". A char pointer is read as a
// NUL-terminated text: pass raw data buffers as std::span<const uint8_t> instead.
template <class... A>
std::string traceJoin([[maybe_unused]] bool deref, const A&... values) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : ", "), out += detail::FormatMaybeDeref(deref, values), first = false), ...);
  return out;
}

// The finisher of one traced call. Inactive (and free) when the call is not traced.
class Span {
 public:
  Span() = default;
  Span(std::string prefix, std::string name, std::string args);
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  bool active() const { return state_ != nullptr; }

  // Binds the result variables; their values are read when the Span is destroyed.
  template <class... R>
  Span& Results(R&... results) {
    if (state_) {
      state_->resultCount = sizeof...(R);
      state_->results = [ptrs = std::make_tuple(&results...)] {
        return std::apply([](auto*... p) { return traceJoin(true, p...); }, ptrs);
      };
    }
    return *this;
  }

  // Records the value of a failure passing through the call ("!PANIC:" + value).
  void SetPanic(std::string value) {
    if (state_) state_->panic = std::move(value);
  }

 private:
  struct State {
    std::chrono::steady_clock::time_point start;
    std::string prefix;
    std::string name;
    std::string args;
    std::function<std::string()> results;
    size_t resultCount = 0;
    int uncaughtAtStart = 0;
    std::optional<std::string> panic;
  };
  std::unique_ptr<State> state_;
};

// Starts a trace with a prefix (": " is appended when it is not empty). An empty
// qualified name stands for "<UNKNOWN>" and is traced whatever the pattern.
template <class... A>
Span traceFunc(std::string_view prefix, std::string_view qualifiedName, const A&... args) {
  const std::string& pat = detail::pattern;
  if (pat.empty()) return Span{};
  if (qualifiedName.empty()) {
    qualifiedName = "<UNKNOWN>";
  } else if (!Match(pat, qualifiedName)) {
    return Span{};
  }
  std::string fullPrefix(prefix);
  if (!fullPrefix.empty()) fullPrefix += ": ";
  return Span(std::move(fullPrefix), std::string(qualifiedName), traceJoin(false, args...));
}

template <class... A>
inline Span Trace(std::string_view qualifiedName, const A&... args) {
  if (detail::pattern.empty()) return Span{};  // the common, untraced case
  return traceFunc("", qualifiedName, args...);
}

// Trace of a function in a scope (a class): the qualified name is
// scope + "." + function, built only when tracing. Called through VTRACE,
// which passes the calling function's own name.
template <class... A>
Span TraceIn(std::string_view scope, std::string_view function, const A&... args) {
  if (detail::pattern.empty()) return Span{};  // the common, untraced case
  std::string name;
  name.reserve(scope.size() + 1 + function.size());
  name.append(scope).append(".").append(function);
  return traceFunc("", name, args...);
}

// Runs body; an exception leaving it is recorded on the span as "!PANIC:" + its
// text and rethrown unchanged.
template <class F>
auto Guard(Span& span, F&& body) -> decltype(std::forward<F>(body)()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    span.SetPanic(e.what());
    throw;
  } catch (...) {
    span.SetPanic("non-standard exception");
    throw;
  }
}

}  // namespace tovel::trace

// Starts the trace of the calling function, named after it within scope, so
// that a renamed function cannot keep a stale name:
//   auto tr = VTRACE(kTraceScope, path, fh);  // in FileSys::Getattr
#define VTRACE(scope, ...) ::tovel::trace::TraceIn((scope), __func__ __VA_OPT__(, ) __VA_ARGS__)
