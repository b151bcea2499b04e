/*
 * Defines the engine's error kinds and their texts, plus two helpers: one turns a caller's message
 * into an invalid-input error, the other recasts a file-exists errno failure as a conflict.
 */
#include "engine/errors.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace corvane::engine {

const ErrorKind ErrNotFound{"not found"};
const ErrorKind ErrConflict{"conflict"};
const ErrorKind ErrNotEnoughFreeSpace{"not enough free space"};
const ErrorKind ErrNoKnownReference{"no known reference"};
const ErrorKind ErrSourceAlreadySaved{"source already saved"};
const ErrorKind ErrUnsupportedLink{"unsupported link"};
const ErrorKind ErrToolBudgetExhausted{"tool budget exhausted"};
const ErrorKind ErrInvalidInput{"invalid input"};

Error invalidInput(std::string message) { return Error::ofKind(ErrInvalidInput, std::move(message)); }

Error conflictIfExists(Error err) {
  const auto* sys = err.payload<SysErrno>();
  // Errors without an errno payload, or with any code but EEXIST, pass through unchanged.
  if (!sys || sys->code != EEXIST) return err;
  const int code = sys->code;
  // The payload is rebuilt from the saved code so callers can still read the errno.
  return Error::ofKind(ErrConflict, err.message()).withPayload(std::make_shared<SysErrno>(code));
}

}  // namespace corvane::engine
