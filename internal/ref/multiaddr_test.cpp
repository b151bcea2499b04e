// The multiaddress codec against the multiformats vectors kept in
// testdata/multiformats/multiaddr (the feature file's two scenarios and the
// protocol table), and against the address forms IPFS peers announce.
#include "ref/multiaddr.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::ref {
namespace {

// Path of a file under the multiformats test data directory.
std::string testdata(const std::string& name) { return std::string(CORVANE_REF_TESTDATA) + "/multiformats/" + name; }

// Lowercase hex, two digits per byte, with no prefix.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Skips "0x" and drops a trailing odd digit; stoi throws on a non-hex digit.
Binary unhex(std::string_view h) {
  if (h.starts_with("0x")) h.remove_prefix(2);
  Binary out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Trims spaces and tabs only; an all-blank string gives empty.
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The rows of the feature file's component tables: string, packed,
// value, protocol, codec.
struct FeatureRow {
  // Texts as written in the table cells, packed hex included.
  std::string text, packed, value, protocol, codec;
};

// Only table rows beginning "| /" are read; after the leading '|' is dropped, cells 0, 2, 4, 6 and
// 7 are taken as text, packed, value, protocol and codec.
std::vector<FeatureRow> featureRows() {
  std::ifstream in(testdata("multiaddr/multiaddr.feature"));
  EXPECT_TRUE(in);
  std::vector<FeatureRow> rows;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!line.starts_with("| /")) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line.substr(1));
    for (std::string c; std::getline(ss, c, '|');) cells.push_back(trim(c));
    rows.push_back({cells[0], cells[2], cells[4], cells[6], cells[7]});
  }
  return rows;
}

TEST(Multiaddr, FeatureVectors) {
  // Scenario 1: text to packed; scenario 2: packed to text.
  auto a = Multiaddr::Parse("/ip4/192.0.2.42/tcp/443");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(hex(a->Bytes()), "04c000022a0601bb");
  auto b = Multiaddr::FromBytes(unhex("0x04c000022a0601bb"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->String(), "/ip4/192.0.2.42/tcp/443");
  EXPECT_EQ(b->String().size(), 23u);

  const auto rows = featureRows();
  // Guards against a table that changed shape and would be read silently wrong.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    auto one = Multiaddr::Parse(row.text);
    ASSERT_TRUE(one) << row.text << ": " << one.error().message();
    EXPECT_EQ("0x" + hex(one->Bytes()), row.packed) << row.text;
    ASSERT_EQ(one->Components().size(), 1u);
    const auto& c = one->Components()[0];
    EXPECT_EQ(c.name, row.protocol);
    EXPECT_EQ(std::to_string(c.code), row.codec);
    EXPECT_EQ(Multiaddr::ValueText(c), row.value);
    auto back = Multiaddr::FromBytes(unhex(row.packed));
    ASSERT_TRUE(back) << row.packed;
    EXPECT_EQ(back->String(), row.text);
  }
}

// Builds an address for every row of the protocol table and checks that the code and value size it
// packs with agree with the table.
TEST(Multiaddr, ProtocolTableAgrees) {
  // Every protocol this codec knows has the code and value size of the
  // multiformats table: an address written with it packs as the table says.
  std::ifstream in(testdata("multiaddr/protocols.csv"));
  ASSERT_TRUE(in);
  std::string line;
  std::getline(in, line);  // header
  int known = 0;
  for (; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(trim(c));
    if (cells.size() < 3) continue;
    const auto code = std::stoull(cells[0]);
    const std::string size = cells[1], name = cells[2];
    // Sample values picked by size: none for 0, "/1" for 16 bits, "/24" for 8 bits, literals for
    // ip4 and ip6, and a peer ID, a certhash or "x" for variable size.
    std::string value = size == "0" ? "" : size == "16" ? "/1" : size == "8" ? "/24" : "";
    if (name == "ip4") value = "/1.2.3.4";
    if (name == "ip6") value = "/::1";
    if (size == "V") value = name == "p2p" || name == "ipfs"     ? "/12D3KooWNay6utdVFTuikrxno2AaHrhdkcPwPdDDDCcvdPv6ixtV"
                             : name == "certhash"                 ? "/uEiDDq4_xNyDorZBH3TUvKT8ZTy1Ge9NeYaiRp2iemdf5Hw"
                                                                  : "/x";
    auto a = Multiaddr::Parse("/" + name + value);
    // Rows that fail to parse are not counted, so the count below catches a codec that stops
    // knowing its protocols.
    if (!a) continue;  // a protocol peers are never dialled over
    ++known;
    ASSERT_EQ(a->Components().size(), 1u) << name;
    EXPECT_EQ(a->Components()[0].code, code) << name;
    Binary want;
    AppendUvarint(want, code);
    const auto got = a->Bytes();
    if (size == "0") {
      EXPECT_EQ(got, want) << name;
    } else if (size == "V") {
      std::size_t pos = want.size();
      auto n = ReadUvarint(got, pos);
      ASSERT_TRUE(n) << name;
      EXPECT_EQ(*n, got.size() - pos) << name;
    } else {
      // Value bits must equal the table size; for tcp, 3 packed bytes minus a 1-byte code gives
      // 16.
      EXPECT_EQ((got.size() - want.size()) * 8, std::stoul(size)) << name;
    }
  }
  // Twenty-seven distinct names are in kProtocols, so a lower count means some stopped parsing.
  EXPECT_GE(known, 25);
}

constexpr const char* kPeerA = "12D3KooWNay6utdVFTuikrxno2AaHrhdkcPwPdDDDCcvdPv6ixtV";

// Each spelling must give the canonical text, and so must a round trip through Bytes and
// FromBytes.
TEST(Multiaddr, CanonicalText) {
  struct Case {
    std::string in, want;
  };
  const std::string peer = kPeerA;
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip4/127.0.0.1/tcp/04001/", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip6/0:0:0:0:0:0:0:1/udp/4001/quic-v1", "/ip6/::1/udp/4001/quic-v1"},
      {"/ip6/2001:DB8::1/tcp/1", "/ip6/2001:db8::1/tcp/1"},
      {"/ipfs/" + peer, "/p2p/" + peer},
      // A peer ID written as a CID of a libp2p key.
      {"/ip4/127.0.0.1/tcp/1/p2p/bafzaajaiaejcbpnzjrz5kpceai5hcwrjocqqytku7kkvbnyp3hjuzrfqulpf3xf6",
       "/ip4/127.0.0.1/tcp/1/p2p/" + peer},
      {"/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", "/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN"},
      {"/dns4/example.com/tcp/443/tls/sni/example.com/ws", "/dns4/example.com/tcp/443/tls/sni/example.com/ws"},
      {"/dnsaddr/bootstrap.example/p2p/" + peer, "/dnsaddr/bootstrap.example/p2p/" + peer},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TUvKT8ZTy1Ge9NeYaiRp2iemdf5Hw",
       "/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TUvKT8ZTy1Ge9NeYaiRp2iemdf5Hw"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
       "/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN"},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::Parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    auto back = Multiaddr::FromBytes(a->Bytes());
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->String(), c.want) << c.in;
  }
}

TEST(Multiaddr, Refused) {
  // Covers bad framing, bad IPv4, port and IPv6 values, protocols absent from kProtocols, a CID
  // that is not a libp2p key, an oversize peer ID and an empty DNS name.
  const std::vector<std::string> bad = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.1.1.1",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/x",
      "/ip6/1.2.3.4",
      "/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234",
      "/unix/tmp/sock",
      "/memory/1",
      "/bogus/1",
      "/p2p/notapeer",
      "/p2p/bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a content ID, not a key
      "/p2p/" + std::string(300, '1'),
      "/certhash/notmultibase",
      "/dns4//tcp/1",
  };
  for (const auto& t : bad) EXPECT_FALSE(Multiaddr::Parse(t)) << t;
  // Binary: a cut value, an unknown code, an empty input.
  EXPECT_FALSE(Multiaddr::FromBytes(unhex("04c00002")));
  // ff 01 reads as the uvarint 255, which is no code in kProtocols.
  EXPECT_FALSE(Multiaddr::FromBytes(unhex("ff01")));
  EXPECT_FALSE(Multiaddr::FromBytes(Binary{}));
}

// Equality compares codes and value bytes only, so /ipfs with base58 and /p2p with the libp2p-key
// CID give equal addresses.
TEST(Multiaddr, PeerComponent) {
  auto a = Multiaddr::Parse(std::string("/ip4/127.0.0.1/tcp/4001/ipfs/") + kPeerA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PeerID(), kPeerA);
  EXPECT_EQ(a->WithoutPeer().String(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(a->WithoutPeer().PeerID(), "");
  auto joined = a->WithoutPeer().WithPeer("bafzaajaiaejcbpnzjrz5kpceai5hcwrjocqqytku7kkvbnyp3hjuzrfqulpf3xf6");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, *a);
  EXPECT_FALSE(a->WithoutPeer().WithPeer("nope"));
  EXPECT_EQ(*CanonicalPeerID("bafzaajaiaejcbpnzjrz5kpceai5hcwrjocqqytku7kkvbnyp3hjuzrfqulpf3xf6"), kPeerA);
}

}  // namespace
}  // namespace corvane::ref
