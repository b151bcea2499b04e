// JSON forms of references and paste records, kept apart from ref.h so that
// users of the parser do not pull in nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include "ref/paste.h"
#include "ref/ref.h"

namespace corvane::ref {

// Keys in declared order; cid, path, gateway and scoped left out when empty.
void to_json(nlohmann::ordered_json& j, const Reference& r);
// reference, issue and note left out when empty; description always written.
void to_json(nlohmann::ordered_json& j, const Record& r);

}  // namespace corvane::ref
