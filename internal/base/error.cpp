/*
 * Builds errors. Wrapping copies the cause's message after a "context: " prefix and keeps the
 * cause, so is() can walk the chain comparing kind addresses.
 */
#include "base/error.h"

#include <cstring>

namespace corvane {

Error::Error(const ErrorKind& kind) : msg_(kind.text), kind_(&kind) {}

Error::Error(std::string message) : msg_(std::move(message)) {}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error Error::withPayload(std::shared_ptr<const ErrorPayload> p) && {
  payload_ = std::move(p);
  return std::move(*this);
}

Error Error::wrapping(std::string context, Error cause) {
  Error e(std::move(context));
  e.msg_ += ": ";
  e.msg_ += cause.msg_;
  // The cause is kept behind a shared pointer, so copies of the outer error share one chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::ofKind(const ErrorKind& kind, std::string message) {
  Error e(std::move(message));
  // The kind is set after construction, so the message stays exactly as given.
  e.kind_ = &kind;
  return e;
}

Error sysError(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text)).withPayload(std::make_shared<SysErrno>(errnum));
}

}  // namespace corvane
