#include "engine/errors.h"

namespace corvane::engine {

const ErrorKind ErrNotFound{"not found"};
const ErrorKind ErrConflict{"conflict"};
const ErrorKind ErrNotEnoughFreeSpace{"not enough free space"};
const ErrorKind ErrNoKnownReference{"no known reference"};
const ErrorKind ErrSourceAlreadySaved{"source already saved"};
const ErrorKind ErrUnsupportedLink{"unsupported link"};
const ErrorKind ErrToolBudgetExhausted{"tool budget exhausted"};

}  // namespace corvane::engine
