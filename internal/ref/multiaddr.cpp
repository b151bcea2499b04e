/*
 * Reads multiaddresses from text or binary into components (code, canonical name, binary value)
 * and writes them back as canonical text or binary. The kProtocols table drives every step: byName
 * maps text names, byCode maps codes to their first entry, and each entry's Value says how
 * parseValue turns text into bytes, how checkValue vets bytes from the binary form, and how
 * ValueText renders bytes back. Because components hold only binary values, String gives one text
 * for every spelling of an address, e.g. "/ipfs/…" becomes "/p2p/…" and tcp "04001" becomes
 * "4001". peerIDBytes reduces both peer ID forms to multihash bytes for parsing, WithPeer and
 * CanonicalPeerID.
 */
#include "ref/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace corvane::ref {

namespace {

// How a protocol's value is read from text, checked in binary and written back.
enum class Value { None, IP4, IP6, Port, Name, PeerID, CertHash, Byte };

struct Protocol {
  std::uint64_t code;
  std::string_view name;
  Value value;
  int bytes;  // fixed value size; -1 for a length-prefixed value
};

// The protocols of the IPFS network's transports, by the multiformats
// table (code, value size); "ipfs" is the old name of "p2p".
constexpr std::array kProtocols = {
    Protocol{kProtoIP4, "ip4", Value::IP4, 4},
    Protocol{6, "tcp", Value::Port, 2},
    Protocol{273, "udp", Value::Port, 2},
    Protocol{33, "dccp", Value::Port, 2},
    Protocol{132, "sctp", Value::Port, 2},
    Protocol{kProtoIP6, "ip6", Value::IP6, 16},
    Protocol{42, "ip6zone", Value::Name, -1},
    Protocol{43, "ipcidr", Value::Byte, 1},
    Protocol{kProtoDNS, "dns", Value::Name, -1},
    Protocol{kProtoDNS4, "dns4", Value::Name, -1},
    Protocol{kProtoDNS6, "dns6", Value::Name, -1},
    Protocol{kProtoDNSAddr, "dnsaddr", Value::Name, -1},
    Protocol{kProtoP2P, "p2p", Value::PeerID, -1},
    Protocol{kProtoP2P, "ipfs", Value::PeerID, -1},
    Protocol{448, "tls", Value::None, 0},
    Protocol{449, "sni", Value::Name, -1},
    Protocol{454, "noise", Value::None, 0},
    Protocol{460, "quic", Value::None, 0},
    Protocol{461, "quic-v1", Value::None, 0},
    Protocol{465, "webtransport", Value::None, 0},
    Protocol{466, "certhash", Value::CertHash, -1},
    Protocol{480, "http", Value::None, 0},
    Protocol{443, "https", Value::None, 0},
    Protocol{477, "ws", Value::None, 0},
    Protocol{478, "wss", Value::None, 0},
    Protocol{280, "webrtc-direct", Value::None, 0},
    Protocol{281, "webrtc", Value::None, 0},
    Protocol{kProtoCircuit, "p2p-circuit", Value::None, 0},
};

// Linear search; "ipfs" is found as its own entry, which shares code 421 with "p2p".
const Protocol* byName(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The first entry of a code is its canonical name.
const Protocol* byCode(std::uint64_t code) {
  // Because "p2p" comes before "ipfs" in kProtocols, code 421 resolves to "p2p"; keep that order.
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

Result<Binary> parseIP4(std::string_view s) {
  Binary out;
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails
    // when i is 3, and "1.2.3.4.5" fails because a dot follows the fourth part.
    if ((i < 3) == (dot == std::string_view::npos)) return fail(Error("invalid IPv4 address"));
    auto part = s.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Rejects empty parts, non-digits, values over 255 and leading zeros such as "01".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255 ||
        (part.size() > 1 && part[0] == '0')) {
      return fail(Error("invalid IPv4 address"));
    }
    out.push_back(static_cast<std::uint8_t>(v));
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  return out;
}

Result<Binary> parseIP6(std::string_view s) {
  // Text this long cannot fit an IPv6 address, and the check bounds the copy made for inet_pton.
  if (s.size() >= INET6_ADDRSTRLEN) return fail(Error("invalid IPv6 address"));
  std::string text(s);
  Binary out(16);
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return fail(Error("invalid IPv6 address"));
  return out;
}

Result<Binary> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) {
    return fail(Error("invalid port"));
  }
  // Big-endian, e.g. 443 becomes 0x01 0xbb.
  return Binary{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)};
}

Result<Binary> parseByte(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 255) return fail(Error("invalid number"));
  return Binary{static_cast<std::uint8_t>(v)};
}

// A '/' would split the value in the text form, so names with it are refused, as are empty names
// and names containing NUL.
bool validName(std::span<const std::uint8_t> v) {
  if (v.empty()) return false;
  for (auto b : v) {
    if (b == '/' || b == 0) return false;
  }
  return true;
}

std::string base58(std::span<const std::uint8_t> bytes) {
  // Drops the one-character multibase prefix to leave bare base58.
  return MultibaseEncode(Multibase::Base58BTC, bytes).substr(1);
}

Result<Binary> peerIDBytes(std::string_view s) {
  if (s.empty() || s.size() > 256) return fail(Error("invalid peer ID"));
  // Base58 multihash forms ("Qm…", "1…") are decoded by prefixing "z" so multibase reads them as
  // base58btc; anything else must be a v1 CID with the libp2p-key codec, whose hash is encoded as
  // a multihash, so both forms give the same bytes.
  if (s.starts_with("Qm") || s.starts_with('1')) {
    auto d = MultibaseDecode("z" + std::string(s));
    if (!d) return fail(wrap(d.error(), "invalid peer ID"));
    if (auto mh = DecodeMultihash(d->bytes); !mh) return fail(wrap(mh.error(), "invalid peer ID"));
    return std::move(d->bytes);
  }
  auto c = ContentID::Decode(s);
  if (!c) return fail(wrap(c.error(), "invalid peer ID"));
  if (c->Version() != 1 || c->Codec() != kCodecLibp2pKey) return fail(Error("invalid peer ID: not a libp2p key"));
  return EncodeMultihash(c->Hash());
}

Result<Binary> parseValue(const Protocol& p, std::string_view s) {
  switch (p.value) {
    case Value::IP4:
      return parseIP4(s);
    case Value::IP6:
      return parseIP6(s);
    case Value::Port:
      return parsePort(s);
    case Value::Byte:
      return parseByte(s);
    case Value::Name: {
      Binary b(s.begin(), s.end());
      if (!validName(b)) return fail(errorf("invalid {} value", p.name));
      return b;
    }
    case Value::PeerID:
      return peerIDBytes(s);
    case Value::CertHash: {
      auto d = MultibaseDecode(s);
      if (!d) return fail(wrap(d.error(), "invalid certhash"));
      if (auto mh = DecodeMultihash(d->bytes); !mh) return fail(wrap(mh.error(), "invalid certhash"));
      return std::move(d->bytes);
    }
    case Value::None:
      break;
  }
  // Protocols without a value carry empty bytes.
  return Binary{};
}

// Checks a value read from the binary form as its text would be checked.
Status checkValue(const Protocol& p, std::span<const std::uint8_t> v) {
  // Fixed-size values need no check beyond their length, which FromBytes enforces.
  switch (p.value) {
    case Value::Name:
      if (!validName(v)) return fail(errorf("invalid {} value", p.name));
      break;
    case Value::PeerID:
    case Value::CertHash:
      if (auto mh = DecodeMultihash(v); !mh) return fail(wrap(mh.error(), "invalid {} value", p.name));
      break;
    default:
      break;
  }
  return ok();
}

}  // namespace

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.size() > 4096) return fail(Error("invalid multiaddress: too long"));
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  if (!text.starts_with('/') || text.size() < 2) return fail(Error("invalid multiaddress: must begin with /"));
  text.remove_prefix(1);
  Multiaddr out;
  // Yields the text up to the next '/' and consumes it along with the slash; an empty part, as in
  // "/dns4//tcp/1", is either an unknown name or a missing value.
  auto next = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    auto slash = text.find('/');
    auto part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    return part;
  };
  while (auto name = next()) {
    const Protocol* p = byName(*name);
    if (!p) return fail(errorf("invalid multiaddress: unknown protocol {}", *name));
    // The name comes from byCode, so an address written with "ipfs" is stored as "p2p".
    Component c{.code = p->code, .name = byCode(p->code)->name, .value = {}};
    // Any nonzero size, fixed or -1, means a value follows.
    if (p->bytes != 0) {
      auto value = next();
      if (!value || value->empty()) return fail(errorf("invalid multiaddress: {} needs a value", p->name));
      auto b = parseValue(*p, *value);
      if (!b) return fail(wrap(b.error(), "invalid multiaddress"));
      c.value = std::move(*b);
    }
    out.parts_.push_back(std::move(c));
  }
  if (out.parts_.empty()) return fail(Error("invalid multiaddress: empty"));
  return out;
}

Result<Multiaddr> Multiaddr::FromBytes(std::span<const std::uint8_t> in) {
  if (in.empty()) return fail(Error("invalid multiaddress: empty"));
  Multiaddr out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    // Each component is a uvarint code, then a uvarint length for variable-size values or the
    // table's fixed size otherwise.
    auto code = ReadUvarint(in, pos);
    if (!code) return fail(wrap(code.error(), "invalid multiaddress"));
    const Protocol* p = byCode(*code);
    if (!p) return fail(errorf("invalid multiaddress: unknown protocol code {}", *code));
    std::size_t size = static_cast<std::size_t>(p->bytes);
    if (p->bytes < 0) {
      auto n = ReadUvarint(in, pos);
      if (!n) return fail(wrap(n.error(), "invalid multiaddress"));
      if (*n == 0) return fail(errorf("invalid multiaddress: {} needs a value", p->name));
      size = static_cast<std::size_t>(*n);
    }
    // Compared against the remaining bytes so that pos + size cannot overflow; for "04c00002", ip4
    // needs 4 bytes and only 3 remain.
    if (size > in.size() - pos) return fail(Error("invalid multiaddress: value cut short"));
    auto v = in.subspan(pos, size);
    if (auto r = checkValue(*p, v); !r) return fail(wrap(r.error(), "invalid multiaddress"));
    out.parts_.push_back({.code = p->code, .name = p->name, .value = Binary(v.begin(), v.end())});
    pos += size;
  }
  return out;
}

std::string Multiaddr::ValueText(const Component& c) {
  const Protocol* p = byCode(c.code);
  if (!p) return {};
  switch (p->value) {
    case Value::IP4:
      return fmt::format("{}.{}.{}.{}", c.value[0], c.value[1], c.value[2], c.value[3]);
    case Value::IP6: {
      char buf[INET6_ADDRSTRLEN];
      if (!::inet_ntop(AF_INET6, c.value.data(), buf, sizeof buf)) return {};
      return buf;
    }
    case Value::Port:
      // Rebuilds the port from two big-endian bytes: 0x01, 0xbb gives 443.
      return std::to_string((unsigned{c.value[0]} << 8) | c.value[1]);
    case Value::Byte:
      return std::to_string(c.value[0]);
    case Value::Name:
      return std::string(c.value.begin(), c.value.end());
    case Value::PeerID:
      return base58(c.value);
    case Value::CertHash:
      // Written with its multibase prefix, unlike peer IDs, which are bare base58.
      return MultibaseEncode(Multibase::Base64URL, c.value);
    case Value::None:
      break;
  }
  return {};
}

std::string Multiaddr::String() const {
  std::string out;
  for (const auto& c : parts_) {
    out += '/';
    out += c.name;
    // Relies on every component's code being in kProtocols, which holds for components built by
    // Parse, FromBytes and WithPeer.
    if (byCode(c.code)->bytes != 0) {
      out += '/';
      out += ValueText(c);
    }
  }
  return out;
}

Binary Multiaddr::Bytes() const {
  Binary out;
  for (const auto& c : parts_) {
    AppendUvarint(out, c.code);
    // Only variable-size values get a length prefix.
    if (byCode(c.code)->bytes < 0) AppendUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::PeerID() const {
  // Only a last component counts, so a /p2p before /p2p-circuit followed by another protocol gives
  // empty.
  if (parts_.empty() || parts_.back().code != kProtoP2P) return {};
  return ValueText(parts_.back());
}

Multiaddr Multiaddr::WithoutPeer() const {
  Multiaddr out = *this;
  if (!out.parts_.empty() && out.parts_.back().code == kProtoP2P) out.parts_.pop_back();
  return out;
}

// Appends even when a /p2p component is already last.
Result<Multiaddr> Multiaddr::WithPeer(std::string_view peer) const {
  auto b = peerIDBytes(peer);
  if (!b) return fail(b.error());
  Multiaddr out = *this;
  out.parts_.push_back({.code = kProtoP2P, .name = "p2p", .value = std::move(*b)});
  return out;
}

Result<std::string> CanonicalPeerID(std::string_view text) {
  auto b = peerIDBytes(text);
  if (!b) return fail(b.error());
  return base58(*b);
}

}  // namespace corvane::ref
