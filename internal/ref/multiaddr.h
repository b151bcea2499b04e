// Multiaddresses: the self-describing network addresses of IPFS peers
// ("/ip4/192.0.2.42/tcp/443/p2p/12D3Koo…"), read from their text or binary
// form and written in the canonical text. Only the protocols a peer of the
// IPFS network is dialled over are known (IP, DNS, TCP/UDP, QUIC,
// WebTransport, WebSockets, TLS, Noise, WebRTC, relays and /p2p); an
// address naming any other protocol does not parse. Checked against the
// multiformats vectors in testdata/multiformats/multiaddr.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ref/cid.h"

namespace corvane::ref {

// Protocol codes the system looks at.
inline constexpr std::uint64_t kProtoIP4 = 4;
inline constexpr std::uint64_t kProtoIP6 = 41;
inline constexpr std::uint64_t kProtoDNS = 53;
inline constexpr std::uint64_t kProtoDNS4 = 54;
inline constexpr std::uint64_t kProtoDNS6 = 55;
inline constexpr std::uint64_t kProtoDNSAddr = 56;
inline constexpr std::uint64_t kProtoP2P = 421;
inline constexpr std::uint64_t kProtoCircuit = 290;

// The multicodec of a peer ID written as a CID.
inline constexpr std::uint64_t kCodecLibp2pKey = 0x72;

class Multiaddr {
 public:
  struct Component {
    std::uint64_t code = 0;
    std::string_view name;  // the canonical protocol name ("p2p", never "ipfs")
    Binary value;           // the value's binary form; empty for protocols without one

    friend bool operator==(const Component& a, const Component& b) {
      return a.code == b.code && a.value == b.value;
    }
  };

  // The text form: "/" protocol "/" value …; a trailing "/" is allowed.
  static Result<Multiaddr> Parse(std::string_view text);
  // The binary form: every byte must belong to a component.
  static Result<Multiaddr> FromBytes(std::span<const std::uint8_t> in);

  const std::vector<Component>& Components() const { return parts_; }
  // The canonical text (the same for every text that denotes this address).
  std::string String() const;
  Binary Bytes() const;
  // The text of one component's value ("192.0.2.42", "443", a peer ID).
  static std::string ValueText(const Component& c);

  // The peer ID of a last /p2p component, canonical (base58btc of its
  // multihash), or empty.
  std::string PeerID() const;
  // This address without a last /p2p component.
  Multiaddr WithoutPeer() const;
  // This address followed by /p2p/<peer>; fails when peer is no peer ID.
  Result<Multiaddr> WithPeer(std::string_view peer) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> parts_;
};

// A peer ID as written in a /p2p component (base58btc multihash, or a CID
// of codec libp2p-key), in its canonical text; fails for anything else.
Result<std::string> CanonicalPeerID(std::string_view text);

}  // namespace corvane::ref
