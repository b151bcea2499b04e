// The daemon's interpreter: a deterministic reader of one sentence shape,
// "<verb> every <noun> published|developed by <company>[, except <genre>…]",
// that refuses everything else. No language model and no network.
#pragma once

#include "semantic/types.h"

namespace corvane::semantic {

// The request shapes the scripted model understands, as told to a person
// whose request it refused.
const std::vector<std::string>& understoodShapes();

class ScriptedModel final : public Model {
 public:
  // Fails with "scripted model cannot interpret "<request>"" for any other
  // shape, carrying the understood shapes (NotUnderstood).
  Result<Interpretation> Interpret(const Context& ctx, std::string_view request,
                                   const Preferences& prefs) const override;
};

}  // namespace corvane::semantic
