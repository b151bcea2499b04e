// References: what a person pastes to attach or share something (an HTTP(S)
// manifest link, an Internet Archive link, an IPFS content ID in any of its
// written forms), parsed into a typed Reference whose identity text is the
// same for every way of writing the same thing. Parsing is pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::ref {

extern const ErrorKind ErrNoReference;           // "no reference"
extern const ErrorKind ErrUnsupportedReference;  // "unsupported reference"
extern const ErrorKind ErrInvalidCID;            // "invalid content ID"
extern const ErrorKind ErrUnsafePath;            // "unsafe path"
extern const ErrorKind ErrMutableName;           // "mutable name"
extern const ErrorKind ErrPasteTooLarge;         // "paste too large"

// Reference kinds; they equal the source kinds of the drivers.
inline constexpr std::string_view kKindIPFS = "ipfs";
inline constexpr std::string_view kKindInternetArchive = "internet-archive";
inline constexpr std::string_view kKindHTTPManifest = "http-manifest";

// Most path segments accepted after a content ID.
inline constexpr std::size_t kMaxPathSegments = 64;

struct Reference {
  std::string Original;  // the text exactly as passed to Parse
  std::string Kind;      // one of the kinds above
  std::string Identity;  // equal for every text that denotes the same thing
  std::string CID;       // IPFS only: the ID in its default text form, as written (v0 stays v0)
  std::vector<std::string> Path;  // IPFS only: decoded path segments after the ID
  std::string Gateway;   // gateway host (lower case, no port) of a gateway link
  bool Scoped = false;   // the link's query holds keys beyond the harmless ones

  friend bool operator==(const Reference&, const Reference&) = default;
};

// The outside hosts references are judged by. These are settings; the
// defaults are the public services.
struct Hosts {
  // Path-style gateway that GatewayURL uses when given no host.
  std::string ipfsGatewayHost = "ipfs.io";
  // Web hosts whose links are Internet Archive links (each also with "www."
  // in front). The first one names the archive in messages.
  std::vector<std::string> internetArchiveHosts = {"archive.org", "www.archive.org"};
};

// Parses pasted text into a Reference. Failures carry one of the kinds above.
Result<Reference> Parse(std::string_view text, const Hosts& hosts = {});

// Whether the text, trimmed, is a bare content ID: 40 to 128 characters,
// none of ". : / ? # @" or blank, and decodable.
bool IsCID(std::string_view text);

// "https://<host>/ipfs/<cid>/<segment>…[/]" with each segment escaped; an
// empty host means the default public gateway of hosts.
std::string GatewayURL(std::string_view host, std::string_view cid, std::span<const std::string> segments,
                       bool trailingSlash, const Hosts& hosts = {});

}  // namespace corvane::ref
