// The daemon's interpreter: a deterministic reader of one sentence shape,
// "<verb> every <noun> published|developed by <company>[, except <genre>…]",
// that refuses everything else. No language model and no network.
#pragma once

#include "semantic/types.h"

namespace corvane::semantic {

class ScriptedModel final : public Model {
 public:
  // Fails with "scripted model cannot interpret "<request>"" for any other
  // shape.
  Result<Interpretation> Interpret(const Context& ctx, std::string_view request,
                                   const Preferences& prefs) const override;
};

}  // namespace corvane::semantic
