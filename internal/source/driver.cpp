/*
 * Defines the error kinds drivers report, the helper that builds the transient-failure error, the
 * product User-Agent and the engine's fixed capability set. to_json walks kCapabilityKeys, so the
 * JSON keys follow that array's order.
 */
#include "source/driver.h"

#include <fmt/format.h>

namespace corvane::source {

const ErrorKind ErrRepresentationChanged{"source representation changed"};
const ErrorKind ErrRangeIgnored{"origin ignored range request"};
const ErrorKind ErrSourceUnavailable{"source unavailable"};
const ErrorKind ErrObjectNotFound{"source object not found"};
const ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

Error Unavailable(std::string_view detail) {
  // The message puts the kind's own text before the detail. For example, detail "timeout" gives
  // "source unavailable: timeout".
  return Error::ofKind(ErrSourceUnavailable, fmt::format("{}: {}", ErrSourceUnavailable.text, detail));
}

std::string ProductUserAgent(std::string_view site, std::string_view note) {
  if (note.empty()) return fmt::format("Corvane/0.1 (+{})", site);
  return fmt::format("Corvane/0.1 (+{}; {})", site, note);
}

Capabilities EngineCapabilities() {
  return Capabilities{
      .Enumeration = true,
      .VersionPinning = true,
      .RangedRetrieval = true,
      .IndependentRangeHash = false,
      .WholeFileDigest = true,
      .Resume = true,
      .PeerServing = false,
  };
}

std::string to_json(const Capabilities& c) {
  std::string out = "{";
  for (const auto& [key, field] : kCapabilityKeys) {
    // A size above 1 means "{" already holds a member, so every member but the first is preceded
    // by a comma.
    if (out.size() > 1) out += ',';
    // fmt writes a bool as true or false, which are also JSON's literals, giving for example
    // "enumeration":true.
    out += fmt::format("\"{}\":{}", key, c.*field);
  }
  out += '}';
  return out;
}

}  // namespace corvane::source
