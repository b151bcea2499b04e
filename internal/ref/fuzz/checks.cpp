/*
 * Runs Parse or ParsePaste on any input and returns an empty string when every property holds,
 * otherwise a short text naming the first property that broke. A failed parse passes only when its
 * error is one of the expected kinds. Each parsed reference goes through check_reference, which
 * ties each kind to its identity prefix, bounds the path, and requires the CID to decode back to
 * the same text and to survive a trip through a gateway link. CheckParse also requires that
 * parsing keeps the input as Original and gives the same result a second time. CheckParsePaste
 * checks record order and contents, then requires the CSV export to frame again.
 */
#include "ref/fuzz/checks.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "ref/cid.h"
#include "ref/paste.h"
#include "ref/ref.h"

namespace corvane::ref::fuzz {

namespace {

// The error kinds Parse may fail with; `is` matches a kind wrapped at any depth, and any other
// error counts as a broken property.
bool one_of_the_kinds(const Error& e) {
  return is(e, ErrNoReference) || is(e, ErrUnsupportedReference) || is(e, ErrInvalidCID) || is(e, ErrUnsafePath) ||
         is(e, ErrMutableName);
}

// Checks run in this order, so an unknown kind or a wrong prefix is reported before any CID work
// is done.
std::string check_reference(const Reference& r) {
  if (r.Kind == kKindIPFS) {
    if (!r.Identity.starts_with("ipfs|")) return "ipfs identity " + quote(r.Identity);
  } else if (r.Kind == kKindInternetArchive) {
    if (!r.Identity.starts_with("internet-archive|")) return "archive identity " + quote(r.Identity);
  } else if (r.Kind == kKindHTTPManifest) {
    if (!r.Identity.starts_with("http|")) return "http identity " + quote(r.Identity);
  } else {
    return "unknown kind " + quote(r.Kind);
  }
  if (r.Path.size() > kMaxPathSegments) return fmt::format("{} path segments", r.Path.size());
  // Without a CID, only a non-ipfs reference with no path and no gateway passes, e.g. an
  // http-manifest reference whose CID, Path and Gateway are all empty.
  if (r.CID.empty()) {
    if (r.Kind == kKindIPFS || !r.Path.empty() || !r.Gateway.empty()) return "content fields without a CID";
    return "";
  }
  auto cid = ContentID::Decode(r.CID);
  if (!cid) return "CID does not decode again: " + cid.error().message();
  // A CID that decodes but encodes to different text means Parse stored it in a form other than
  // the default one.
  if (cid->String() != r.CID) return "CID is not in its default form: " + quote(r.CID);
  if (!r.Identity.starts_with("ipfs|") && !r.Scoped) return "content reference that is neither ipfs nor scoped";

  // A gateway link built from the reference denotes the same content.
  auto back = Parse(GatewayURL("gw.example", r.CID, r.Path, false));
  if (!back) return "gateway link does not parse: " + back.error().message();
  // Expected identity: "ipfs|", the v1 CID, "|", then the path segments joined by "/"; path
  // {"a","b"} gives "ipfs|<v1>|a/b", and an empty path gives "ipfs|<v1>|".
  std::string identity = "ipfs|" + cid->ToV1().String() + "|";
  for (std::size_t i = 0; i < r.Path.size(); ++i) identity += (i > 0 ? "/" : "") + r.Path[i];
  if (back->Identity != identity) return "gateway link has identity " + quote(back->Identity);
  // Only ipfs-kind references must equal the gateway identity; scoped references of other kinds
  // keep their own prefix.
  if (r.Kind == kKindIPFS && identity != r.Identity) return "identity " + quote(r.Identity) + " != " + quote(identity);
  return "";
}

}  // namespace

// A failure of a known kind is accepted, except when IsCID says the whole text is a content ID,
// which must always parse.
std::string CheckParse(std::string_view text) {
  auto r = Parse(text);
  if (!r) {
    if (!one_of_the_kinds(r.error())) return "error of no reference kind: " + r.error().message();
    if (IsCID(text)) return "a bare content ID failed: " + r.error().message();
    return "";
  }
  if (r->Original != text) return "Original differs from the input";
  if (auto broken = check_reference(*r); !broken.empty()) return broken;
  // Parsing the same text again must give an equal reference, so Parse depends on nothing but its
  // input.
  auto again = Parse(text);
  if (!again || *again != *r) return "a second parse differs";
  if (IsCID(text) && r->Kind != kKindIPFS) return "a bare content ID is not ipfs";
  return "";
}

// Invalid UTF-8 is reported as ErrUnsupportedReference, so these two kinds are the only accepted
// failures.
std::string CheckParsePaste(std::string_view text) {
  auto p = ParsePaste(text);
  if (!p) {
    if (!is(p.error(), ErrPasteTooLarge) && !is(p.error(), ErrUnsupportedReference)) {
      return "unexpected paste error: " + p.error().message();
    }
    return "";
  }
  // A framing problem must come with no records at all.
  if (!p->Problem.empty()) return p->Records.empty() ? "" : "records beside a framing problem";
  int last_line = 0;
  for (const auto& r : p->Records) {
    // Lines start at 1 and never decrease; equal numbers are allowed because one line of
    // comma-separated IDs yields several records.
    if (r.Line < 1 || r.Line < last_line) return fmt::format("line {} after {}", r.Line, last_line);
    last_line = r.Line;
    if (!r.Reference && r.Issue.empty()) return "record with neither reference nor issue";
    // An issue may sit beside a reference only on a repeat, which markRepeats marks with
    // kDuplicateInPaste.
    if (r.Reference && !r.Issue.empty() && r.Note != kDuplicateInPaste) return "reference with an issue: " + r.Issue;
    if (r.Reference) {
      if (auto broken = check_reference(*r.Reference); !broken.empty()) return broken;
    }
    if (!validUTF8(r.Issue) || !validUTF8(r.Note) || !validUTF8(r.Description)) return "invalid UTF-8 in a record";
  }
  // The export must always frame again (the writer's quoting is readable).
  std::string csv = SerializeCSV(p->Records);
  auto back = ParsePaste(csv);
  if (!back) {
    // Quoting every field and adding a header can push the export past kMaxPasteBytes, so failing
    // to read it back is expected then.
    if (csv.size() > kMaxPasteBytes) return "";
    return "export does not read back: " + back.error().message();
  }
  if (!back->Problem.empty()) return "export does not frame: " + back->Problem;
  return "";
}

}  // namespace corvane::ref::fuzz
