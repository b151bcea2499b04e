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
// A request the caller got wrong (a missing or malformed value): errors of
// this kind carry their own message, which the kind's text never replaces.
extern const ErrorKind ErrInvalidInput;  // "invalid input"

// A caller's request refused as given, in the message's own words.
Error invalidInput(std::string message);

// The error, of kind ErrConflict when the file system refused to replace an
// existing file; its message and errno stay.
Error conflictIfExists(Error err);

}  // namespace corvane::engine
