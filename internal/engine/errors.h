// The engine's error kinds. Operations return them bare or wrapped; callers
// test with is(err, kind).
#pragma once

#include "base/error.h"

namespace corvane::engine {

extern const ErrorKind ErrNotFound;             // "not found"
extern const ErrorKind ErrConflict;             // "conflict"
extern const ErrorKind ErrNotEnoughFreeSpace;   // "not enough free space"
extern const ErrorKind ErrNoKnownReference;     // "no known reference"
extern const ErrorKind ErrSourceAlreadySaved;   // "source already saved"
extern const ErrorKind ErrUnsupportedLink;      // "unsupported link"
extern const ErrorKind ErrToolBudgetExhausted;  // "tool budget exhausted"

}  // namespace corvane::engine
