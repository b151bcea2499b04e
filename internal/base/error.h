// Error values, their fixed kinds and wrapping: the failure vocabulary of
// every package. An Error is a message plus an optional kind and the cause
// it wraps; kinds are recognised through any depth of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

// A fixed error value. Kinds are compared by address, so each one is defined
// exactly once (as a namespace-scope constant) and referred to by reference.
struct ErrorKind {
  std::string_view text;
};

// Extra typed data an error can carry (for example the record of an existing
// source that a duplicate attachment ran into). Found with Error::payload<T>.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // The bare kind: the message is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): bare kinds read like values
  // A plain message without a kind.
  explicit Error(std::string message);

  const std::string& message() const { return msg_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the kind.
  bool is(const ErrorKind& kind) const;

  // The first payload of type T along the chain of causes, or null.
  template <class T>
  const T* payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* p = dynamic_cast<const T*>(e->payload_.get())) return p;
    }
    return nullptr;
  }

  // Attaches a payload to this level of the error.
  Error withPayload(std::shared_ptr<const ErrorPayload> p) &&;

  // Wraps cause: the message becomes "context: cause message".
  static Error wrapping(std::string context, Error cause);
  // A new error of a kind with its own message (the kind's text is not used).
  static Error ofKind(const ErrorKind& kind, std::string message);

 private:
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
};

inline bool is(const Error& err, const ErrorKind& kind) { return err.is(kind); }

// wrap(cause, "list {}", path) gives "list a/b: <cause>" and keeps the cause.
template <class... Args>
Error wrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// kindf(ErrConflict, "plan status is {}", s) gives "conflict: plan status is
// approved", of the kind: a kind followed by what went wrong.
template <class... Args>
Error kindf(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error::ofKind(kind, fmt::format("{}: {}", kind.text, fmt::format(f, std::forward<Args>(args)...)));
}

// errorf("bad value {}", v): a plain error with a formatted message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The errno value behind an operating-system error.
struct SysErrno : ErrorPayload {
  explicit SysErrno(int c) : code(c) {}
  int code;
};

// The operating system's error for an errno value ("No such file or
// directory"), carrying the number as a SysErrno payload.
Error sysError(int errnum);

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
