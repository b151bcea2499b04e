#include "ref/ref.h"

#include <algorithm>

#include "base/quote.h"
#include "ref/cid.h"
#include "ref/text.h"
#include "ref/url.h"

namespace corvane::ref {

const ErrorKind ErrNoReference{"no reference"};
const ErrorKind ErrUnsupportedReference{"unsupported reference"};
const ErrorKind ErrInvalidCID{"invalid content ID"};
const ErrorKind ErrUnsafePath{"unsafe path"};
const ErrorKind ErrMutableName{"mutable name"};
const ErrorKind ErrPasteTooLarge{"paste too large"};

namespace {

Error mutableName() {
  return kindf(ErrMutableName, "IPNS names change over time and are not supported as sources yet");
}

// The message names the first configured archive host. If that list is empty, it falls back to the
// generic name.
Error notAReference(const Hosts& hosts) {
  std::string_view archive =
      hosts.internetArchiveHosts.empty() ? std::string_view("the Internet Archive") : hosts.internetArchiveHosts[0];
  return kindf(ErrUnsupportedReference,
                    "paste an http(s) link, an Internet Archive item from {} or an IPFS content ID", archive);
}

// Checks the length and banned characters before decoding, so ordinary words and URLs never reach
// the decoder. Both bounds are inclusive: 40 and 128 characters pass, 39 and 129 do not.
bool isBareToken(std::string_view t) {
  if (t.size() < 40 || t.size() > 128) return false;
  if (t.find_first_of(".:/?#@ ") != std::string_view::npos) return false;
  return ContentID::Decode(t).has_value();
}

Result<std::vector<std::string>> decodeSegments(std::string_view rest) {
  // Leading and trailing slashes are dropped, so "///docs/x" and "docs/" both count as plain
  // segments. Text that is empty or all slashes means no path.
  std::size_t begin = rest.find_first_not_of('/');
  if (begin == std::string_view::npos) return std::vector<std::string>{};
  std::size_t end = rest.find_last_not_of('/');
  rest = rest.substr(begin, end - begin + 1);

  // The depth is counted from raw slashes before anything is decoded or allocated. For example,
  // "a/b/c" has 2 slashes and so 3 segments; 64 segments pass and 65 fail.
  std::size_t count = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
  if (count > kMaxPathSegments) return fail(kindf(ErrUnsafePath, "path is too deep ({} segments)", count));

  std::vector<std::string> segments;
  segments.reserve(count);
  // The last piece runs to the end because find returns npos, clamped to size. Setting pos to size
  // + 1 then ends the loop.
  for (std::size_t pos = 0; pos <= rest.size();) {
    std::size_t slash = std::min(rest.find('/', pos), rest.size());
    std::string_view piece = rest.substr(pos, slash - pos);
    pos = slash + 1;
    // Only an inner "//" can get here, since the outer slashes were trimmed.
    if (piece.empty()) return fail(kindf(ErrUnsafePath, "empty path segment"));
    auto decoded = UnescapePathSegment(piece);
    if (!decoded) return fail(kindf(ErrUnsafePath, "{}", decoded.error().message()));
    // Checked after unescaping, so "%2e" and "%2E%2E" are caught as well as the plain dot forms.
    if (*decoded == "." || *decoded == "..") {
      return fail(kindf(ErrUnsafePath, "{} is not allowed in a reference", quote(*decoded)));
    }
    // An escaped slash or NUL in a segment would change how the decoded path splits. The segment
    // is rejected instead.
    if (decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return fail(kindf(ErrUnsafePath, "encoded separator in {}", quote(piece)));
    }
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Result<Reference> finishIpfs(std::string_view ipfsPath, std::string_view gateway) {
  // Only one trailing slash is removed, so "cid/" and "cid" agree. Any further slashes are left
  // for decodeSegments to trim.
  if (ipfsPath.ends_with('/')) ipfsPath.remove_suffix(1);
  std::size_t slash = ipfsPath.find('/');
  std::string_view cidText = ipfsPath.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : ipfsPath.substr(slash + 1);

  auto cid = ContentID::Decode(cidText);
  if (!cid) return fail(kindf(ErrInvalidCID, "{}", quote(cidText)));
  auto segments = decodeSegments(rest);
  if (!segments) return fail(std::move(segments.error()));

  Reference r;
  r.Kind = kKindIPFS;
  // CID keeps the ID's default text form. A v0 ID stays v0, while v1 IDs in other bases come out
  // as kV1's spelling.
  r.CID = cid->String();
  // The identity uses the v1 form of the ID and the decoded segments joined with "/". So a v0 ID,
  // other multibase spellings and escaped paths all give one identity. With no path it ends in
  // "|".
  r.Identity = "ipfs|" + cid->ToV1().String() + "|" + join(*segments, "/");
  r.Path = std::move(*segments);
  r.Gateway = gateway;
  return r;
}

// A gateway link whose query asks for more than the content (any key beyond
// the harmless ones) is kept as the link itself, still naming its content.
Reference applyQueryRule(Reference r, const URL& url) {
  // Kind, Identity and Scoped are replaced, but CID, Path and Gateway from the IPFS parse are
  // kept. A scoped gateway link still names its content.
  if (url.query && !HarmlessQuery(*url.query)) {
    r.Kind = kKindHTTPManifest;
    r.Identity = "http|" + url.String();
    r.Scoped = true;
  }
  return r;
}

// "<cid>.ipfs.<gateway>": the first label is the ID, and the first "ipfs"
// label between the first and the last starts the gateway's own name.
bool subdomainGateway(std::string_view host, std::string_view& cidLabel, std::string& gateway) {
  std::vector<std::string_view> labels;
  for (std::size_t pos = 0;;) {
    std::size_t dot = host.find('.', pos);
    labels.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The loop starts at 1 and stops before the last label, so "ipfs" as the first or last label
  // never makes a gateway. Labels between the first one and "ipfs" are dropped. For example,
  // "c.ipfs.g.example" gives cidLabel "c" and gateway "g.example".
  for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
    if (labels[i] != "ipfs") continue;
    cidLabel = labels[0];
    gateway.clear();
    for (std::size_t k = i + 1; k < labels.size(); ++k) {
      if (k > i + 1) gateway += '.';
      gateway += labels[k];
    }
    return true;
  }
  return false;
}

bool internetArchiveHost(std::string_view host, const Hosts& hosts) {
  for (const auto& h : hosts.internetArchiveHosts) {
    std::string known = lower(h);
    // The caller has already lowered host, and each setting is lowered here. So the match ignores
    // case but must be exact: "web.archive.org" is not a match for "archive.org".
    if (host == known || host == "www." + known) return true;
  }
  return false;
}

Result<Reference> parseWebLink(const URL& url, const Hosts& hosts) {
  // Lowering the host also lowers a subdomain ID label. That suits case-free bases such as base32
  // and base36, but a base58 label no longer decodes.
  std::string host = lower(url.host);
  std::string_view path = url.path;
  // The path-style gateway check comes first, so a "/ipfs/" path on any host, even an archive
  // host, is parsed as IPFS.
  if (path.starts_with("/ipfs/")) {
    // The gateway is the lowered host without its port, taken from url.host.
    auto r = finishIpfs(path.substr(6), host);
    if (!r) return r;
    return applyQueryRule(std::move(*r), url);
  }
  if (path.starts_with("/ipns/")) return fail(mutableName());

  std::string_view cidLabel;
  std::string gateway;
  if (subdomainGateway(host, cidLabel, gateway)) {
    // Only the host label and the path are used to build the IPFS path. The query is judged on its
    // own by applyQueryRule.
    std::string ipfsPath(cidLabel);
    std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
    if (!rest.empty()) ipfsPath += "/" + std::string(rest);
    auto r = finishIpfs(ipfsPath, gateway);
    if (!r) return r;
    return applyQueryRule(std::move(*r), url);
  }

  Reference r;
  if (internetArchiveHost(host, hosts)) {
    r.Kind = kKindInternetArchive;
    r.Identity = "internet-archive|" + url.String();
    // Archive links are never marked Scoped, even when they have a query.
    return r;
  }
  r.Kind = kKindHTTPManifest;
  r.Identity = "http|" + url.String();
  // Scoped needs a query with a key outside the harmless ones. An empty query ("?") is not scoped.
  r.Scoped = url.query && !HarmlessQuery(*url.query);
  return r;
}

Result<Reference> parseTrimmed(std::string_view t, const Hosts& hosts) {
  if (t.empty()) return fail(Error(ErrNoReference));
  // A NUL byte is rejected before any other check, whatever scheme the text has.
  if (t.find('\0') != std::string_view::npos) return fail(kindf(ErrUnsafePath, "contains a NUL byte"));
  if (startsWithFold(t, "ipfs://")) return finishIpfs(t.substr(7), "");
  if (t.starts_with("/ipfs/")) return finishIpfs(t.substr(6), "");
  if (startsWithFold(t, "ipns://") || t.starts_with("/ipns/")) return fail(mutableName());
  // A bare ID counts only when the text has no scheme and no leading slash. Only the part before
  // the first "/" is tested, so "<cid>/docs" takes the bare route with its path.
  if (t.find("://") == std::string_view::npos && !t.starts_with('/') && isBareToken(t.substr(0, t.find('/')))) {
    return finishIpfs(t, "");
  }

  auto url = ParseURL(t);
  // Any text that ParseURL rejects gets the same hint message, whatever it held.
  if (!url) return fail(notAReference(hosts));
  std::string scheme = lower(url->scheme);
  if (scheme == "ia") {
    Reference r;
    r.Kind = kKindInternetArchive;
    r.Identity = "internet-archive|" + std::string(t.starts_with("ia://") ? t.substr(5) : t);
    return r;
  }
  if (scheme == "http" || scheme == "https") return parseWebLink(*url, hosts);
  return fail(kindf(ErrUnsupportedReference, "{} is not a supported scheme", quote(scheme)));
}

}  // namespace

Result<Reference> Parse(std::string_view text, const Hosts& hosts) {
  auto r = parseTrimmed(TrimSpace(text), hosts);
  // Original is the untrimmed input, while parsing saw only the trimmed text. It is set only on
  // success.
  if (r) r->Original = text;
  return r;
}

bool IsCID(std::string_view text) { return isBareToken(TrimSpace(text)); }

std::string GatewayURL(std::string_view host, std::string_view cid, std::span<const std::string> segments,
                       bool trailingSlash, const Hosts& hosts) {
  std::string out = "https://";
  // An empty host falls back to hosts.ipfsGatewayHost, which may include a port. Each segment is
  // escaped so that "/" or "?" inside a name stays within its segment.
  out += host.empty() ? std::string_view(hosts.ipfsGatewayHost) : host;
  out += "/ipfs/";
  out += cid;
  for (const auto& s : segments) {
    out += '/';
    out += EscapePathSegment(s);
  }
  if (trailingSlash) out += "/";
  return out;
}

}  // namespace corvane::ref
