/*
 * Tests Parse, IsCID and GatewayURL with tables. They check that every written form of one content
 * ID gives one identity, and that decoded path segments are kept. Other tables cover how web,
 * archive and gateway links are classified, including the Scoped flag. The rest check the exact
 * error kind and message for each failure, the length bounds of a bare ID, and that GatewayURL
 * output parses back to the same content and path.
 */
#include "ref/ref.h"

#include <gtest/gtest.h>

#include "ref/cid.h"

namespace corvane::ref {
namespace {

// One content ID in its written forms (from testdata/multiformats/cids.tsv).
constexpr std::string_view kV0 = "QmVreNvKsQmQZ83T86cWSjPu2vR3yZHGPm5jnxFuunEB9u";
constexpr std::string_view kV1 = "bafybeidpwdn5kc2b7iwmelhqyt6snnurcl3d2xy5wy7cfgwiv34kwwlsyq";
constexpr std::string_view kV1Base58 = "zdj7WcwtkMPitF1RqMNrqa8K7ETf8cVh6hQG5VGTkeajDo5Kq";
// The identity of kV1 with no path: the v1 form followed by an empty path after the last "|".
const std::string kIdentity = "ipfs|" + std::string(kV1) + "|";

std::string s(std::string_view v) { return std::string(v); }

// Re-encodes kV1's bytes in another multibase, so the same ID can be tested in spellings other
// than its default one.
std::string v1_in(Multibase b) { return MultibaseEncode(b, ContentID::Decode(kV1)->ToBytes()); }

TEST(RefParse, EveryFormOfOneContentIDHasOneIdentity) {
  struct Case {
    std::string text, cid, gateway;
  };
  const std::vector<Case> cases = {
      {s(kV0), s(kV0), ""},
      {s(kV1), s(kV1), ""},
      {s(kV1Base58), s(kV1), ""},
      {v1_in(Multibase::Base32Upper), s(kV1), ""},
      {v1_in(Multibase::Base16), s(kV1), ""},
      {v1_in(Multibase::Base64URL), s(kV1), ""},
      {"ipfs://" + s(kV1), s(kV1), ""},
      {"IPFS://" + s(kV0) + "/", s(kV0), ""},
      {"/ipfs/" + s(kV0), s(kV0), ""},
      {"https://gateway.example/ipfs/" + s(kV1), s(kV1), "gateway.example"},
      {"https://Gateway.Example:8443/ipfs/" + s(kV0) + "/", s(kV0), "gateway.example"},
      {"https://" + s(kV1) + ".ipfs.gateway.example/", s(kV1), "gateway.example"},
      {"http://" + v1_in(Multibase::Base36) + ".ipfs.localhost:8080", s(kV1), "localhost"},
      {"https://gateway.example/ipfs/" + s(kV1) + "?filename=x.car&Download=true&format=car", s(kV1),
       "gateway.example"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Kind, kKindIPFS) << c.text;
    EXPECT_EQ(r->Identity, kIdentity) << c.text;
    EXPECT_EQ(r->CID, c.cid) << c.text;
    EXPECT_TRUE(r->Path.empty()) << c.text;
    EXPECT_EQ(r->Gateway, c.gateway) << c.text;
    EXPECT_FALSE(r->Scoped) << c.text;
    EXPECT_EQ(r->Original, c.text);
  }
}

TEST(RefParse, KeepsDecodedPathSegments) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {s(kV1) + "/docs/a%20b.txt", {"docs", "a b.txt"}},
      {"ipfs://" + s(kV1) + "/docs/", {"docs"}},
      {"/ipfs/" + s(kV0) + "///docs/x", {"docs", "x"}},
      {"https://g.example/ipfs/" + s(kV1) + "/a%2Bb/%C3%A9", {"a+b", "é"}},
      {"https://" + s(kV1) + ".ipfs.g.example/docs/a%20b.txt", {"docs", "a b.txt"}},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Path, c.path) << c.text;
    std::string joined;
    for (const auto& p : c.path) joined += (joined.empty() ? "" : "/") + p;
    // The identity grows by the decoded segments joined with "/". Escaped and plain spellings of a
    // path therefore agree.
    EXPECT_EQ(r->Identity, kIdentity + joined) << c.text;
  }
}

TEST(RefParse, OriginalIsTheUntrimmedInput) {
  // The leading blanks and the trailing no-break space and newline are all trimmed for parsing.
  // Original still holds them.
  std::string text = " \t" + s(kV1) + "\u00a0\n";
  auto r = Parse(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Original, text);
  EXPECT_EQ(r->CID, kV1);
}

TEST(RefParse, WebAndArchiveLinks) {
  struct Case {
    std::string text, kind, identity;
    bool scoped;
  };
  const std::vector<Case> cases = {
      {"https://h.example/m.json", "http-manifest", "http|https://h.example/m.json", false},
      {"HTTPS://User:Pw@H.Example:8080/a%2fb/../c?Q=1&format=x#Frag", "http-manifest",
       "http|https://User:Pw@H.Example:8080/a%2fb/../c?Q=1&format=x#Frag", true},
      {"https://h.example/m.json?format=json", "http-manifest", "http|https://h.example/m.json?format=json", false},
      {"https://h.example/m.json?token=abc", "http-manifest", "http|https://h.example/m.json?token=abc", true},
      {"https://h.example/m.json?", "http-manifest", "http|https://h.example/m.json?", false},
      {"http://[::1]:8080/m.json", "http-manifest", "http|http://[::1]:8080/m.json", false},
      {"https://archive.org/details/Some-Item", "internet-archive",
       "internet-archive|https://archive.org/details/Some-Item", false},
      {"Https://WWW.archive.org/details/x?q=1", "internet-archive",
       "internet-archive|https://WWW.archive.org/details/x?q=1", false},
      {"https://web.archive.org/x", "http-manifest", "http|https://web.archive.org/x", false},
      {"ia://Some-Item/sub", "internet-archive", "internet-archive|Some-Item/sub", false},
      {"IA://x", "internet-archive", "internet-archive|IA://x", false},
      // A gateway link that asks for more than the content stays that link.
      {"https://g.example/ipfs/" + s(kV1) + "/a?filename=a&foo=1", "http-manifest",
       "http|https://g.example/ipfs/" + s(kV1) + "/a?filename=a&foo=1", true},
      // An ipfs label at either end of the host is no subdomain gateway.
      {"https://ipfs.example/x", "http-manifest", "http|https://ipfs.example/x", false},
      {"https://files.ipfs/x", "http-manifest", "http|https://files.ipfs/x", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Kind, c.kind) << c.text;
    EXPECT_EQ(r->Identity, c.identity) << c.text;
    EXPECT_EQ(r->Scoped, c.scoped) << c.text;
  }
}

TEST(RefParse, ScopedGatewayLinkKeepsItsContent) {
  // Even though it is reclassified as an HTTP manifest, the link still reports the content ID,
  // path and gateway it points at.
  auto r = Parse("https://g.example/ipfs/" + s(kV0) + "/a?foo=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, kKindHTTPManifest);
  EXPECT_TRUE(r->Scoped);
  EXPECT_EQ(r->CID, kV0);
  EXPECT_EQ(r->Path, std::vector<std::string>{"a"});
  EXPECT_EQ(r->Gateway, "g.example");
}

TEST(RefParse, ArchiveHostsComeFromSettings) {
  Hosts hosts;
  // Setting the list replaces the defaults completely. archive.org stops counting as an archive
  // host, and the message names archive.test.
  hosts.internetArchiveHosts = {"archive.test"};
  auto mirror = Parse("https://www.archive.test/details/x", hosts);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->Kind, kKindInternetArchive);
  auto public_host = Parse("https://archive.org/details/x", hosts);
  ASSERT_TRUE(public_host);
  EXPECT_EQ(public_host->Kind, kKindHTTPManifest);

  auto err = Parse("example.com/file", hosts);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "unsupported reference: paste an http(s) link, an Internet Archive item from archive.test or an IPFS "
            "content ID");
}

TEST(RefParse, Failures) {
  std::string too_deep = s(kV1);
  // 65 segments are one past kMaxPathSegments, and 64 still parse.
  for (int i = 0; i < 65; ++i) too_deep += "/x";
  std::string deep64 = s(kV1);
  for (int i = 0; i < 64; ++i) deep64 += "/x";
  ASSERT_TRUE(Parse(deep64));

  const std::string ask =
      "unsupported reference: paste an http(s) link, an Internet Archive item from archive.org or an IPFS content ID";
  struct Case {
    std::string text;
    const ErrorKind* kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", &ErrNoReference, "no reference"},
      {" \t\n\u3000", &ErrNoReference, "no reference"},
      {std::string("https://h/a\0b", 13), &ErrUnsafePath, "unsafe path: contains a NUL byte"},
      {"ipns://k51qzi5uqu5dlvj2baxnqndepeb86cbk3ng7n3i46uzyxzyqj2xjonzllnv0v8", &ErrMutableName,
       "mutable name: IPNS names change over time and are not supported as sources yet"},
      {"/ipns/example.org", &ErrMutableName,
       "mutable name: IPNS names change over time and are not supported as sources yet"},
      {"https://g.example/ipns/example.org", &ErrMutableName,
       "mutable name: IPNS names change over time and are not supported as sources yet"},
      {"ftp://h.example/x", &ErrUnsupportedReference, "unsupported reference: \"ftp\" is not a supported scheme"},
      {"FILE://h/x", &ErrUnsupportedReference, "unsupported reference: \"file\" is not a supported scheme"},
      {"file:///etc/passwd", &ErrUnsupportedReference, ask},
      {"mailto:a@b.example", &ErrUnsupportedReference, ask},
      {"https://h.example/a b", &ErrUnsupportedReference, ask},
      {"just some words", &ErrUnsupportedReference, ask},
      {"/ipfsx", &ErrUnsupportedReference, ask},
      {s(kV1).substr(0, 39), &ErrUnsupportedReference, ask},
      {"b" + std::string(128, 'a'), &ErrUnsupportedReference, ask},
      {"ipfs://", &ErrInvalidCID, "invalid content ID: \"\""},
      {"ipfs://notacid/x", &ErrInvalidCID, "invalid content ID: \"notacid\""},
      {"/ipfs/" + s(kV0) + "x", &ErrInvalidCID, "invalid content ID: \"" + s(kV0) + "x\""},
      {"https://g.example/ipfs/" + s(kV1).substr(1), &ErrInvalidCID,
       "invalid content ID: \"" + s(kV1).substr(1) + "\""},
      {"https://QM" + s(kV0).substr(2) + ".ipfs.g.example/", &ErrInvalidCID,
       "invalid content ID: \"qmvrenvksqmqz83t86cwsjpu2vr3yzhgpm5jnxfuuneb9u\""},
      {s(kV1) + "/a//b", &ErrUnsafePath, "unsafe path: empty path segment"},
      {s(kV1) + "/a%2Fb", &ErrUnsafePath, "unsafe path: encoded separator in \"a%2Fb\""},
      {s(kV1) + "/a%00b", &ErrUnsafePath, "unsafe path: encoded separator in \"a%00b\""},
      {s(kV1) + "/a/../b", &ErrUnsafePath, "unsafe path: \"..\" is not allowed in a reference"},
      {"ipfs://" + s(kV1) + "/%2e", &ErrUnsafePath, "unsafe path: \".\" is not allowed in a reference"},
      {s(kV1) + "/a%zzb", &ErrUnsafePath, "unsafe path: invalid URL escape \"%zz\""},
      {s(kV1) + "/a%2", &ErrUnsafePath, "unsafe path: invalid URL escape \"%2\""},
      {too_deep, &ErrUnsafePath, "unsafe path: path is too deep (65 segments)"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(is(r.error(), *c.kind)) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(RefIsCID, BareTokenTest) {
  EXPECT_TRUE(IsCID(kV0));
  EXPECT_TRUE(IsCID("  " + s(kV1) + "\n"));
  EXPECT_TRUE(IsCID(kV1Base58));
  EXPECT_FALSE(IsCID(""));
  EXPECT_FALSE(IsCID(s(kV1) + "/a"));
  EXPECT_FALSE(IsCID("ipfs://" + s(kV1)));
  EXPECT_FALSE(IsCID(s(kV1).substr(0, 39)));
  // Forty characters is enough when the text decodes: a base64 ID of a short
  // identity multihash.
  Multihash mh{0x00, Binary(25, 7)};
  std::string forty = MultibaseEncode(Multibase::Base64, ContentID::V1(kCodecRaw, mh).ToBytes());
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_TRUE(IsCID(forty));
  EXPECT_FALSE(IsCID(forty.substr(0, 39)));
  std::string long_id = MultibaseEncode(Multibase::Base16, ContentID::V1(kCodecRaw, Multihash{0x00, Binary(60, 1)}).ToBytes());
  ASSERT_EQ(long_id.size(), 129u);
  EXPECT_TRUE(ContentID::Decode(long_id));
  EXPECT_FALSE(IsCID(long_id));
}

TEST(RefGatewayURL, EscapesSegmentsAndUsesTheDefaultHost) {
  std::vector<std::string> segments = {"a b", "c"};
  // Segments are escaped, and the trailing slash is added only on request.
  EXPECT_EQ(GatewayURL("h", kV1, segments, true), "https://h/ipfs/" + s(kV1) + "/a%20b/c/");
  EXPECT_EQ(GatewayURL("h", kV0, {}, false), "https://h/ipfs/" + s(kV0));
  std::vector<std::string> odd = {"50%?#/é"};
  // The empty host falls back to the default ipfs.io. "%", "?", "#" and "/" inside a segment are
  // all escaped, so the name stays one segment.
  EXPECT_EQ(GatewayURL("", kV1, odd, false), "https://ipfs.io/ipfs/" + s(kV1) + "/50%25%3F%23%2F%C3%A9");
  Hosts hosts;
  hosts.ipfsGatewayHost = "gw.test:8080";
  // A configured host is used verbatim, port included.
  EXPECT_EQ(GatewayURL("", kV1, {}, true, hosts), "https://gw.test:8080/ipfs/" + s(kV1) + "/");

  // What GatewayURL writes parses back to the same content and path.
  std::vector<std::string> names = {"a b", "é", "50%?#", "x+y=z"};
  // The round trip uses names with a space, "%", "?", "#" and "+". Each must survive escaping and
  // then decoding.
  auto r = Parse(GatewayURL("h", kV1, names, true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, names);
  EXPECT_EQ(r->Gateway, "h");
}

}  // namespace
}  // namespace corvane::ref
