// Content IDs and the multiformats they are made of: unsigned varints,
// multihashes, multibase texts and CIDs of version 0 and 1. Written here
// because no maintained C++ library does this; checked against the published
// multiformats vectors in testdata/.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::ref {

using Binary = std::vector<std::uint8_t>;

// Multicodec numbers the system names.
inline constexpr std::uint64_t kCodecDagPB = 0x70;
inline constexpr std::uint64_t kCodecRaw = 0x55;
inline constexpr std::uint64_t kHashSHA2256 = 0x12;

// Unsigned varints as multiformats define them: little-endian groups of
// seven bits, at most nine bytes, minimally encoded.
void AppendUvarint(Binary& out, std::uint64_t v);
// Reads one varint at in[pos] and advances pos past it.
Result<std::uint64_t> ReadUvarint(std::span<const std::uint8_t> in, std::size_t& pos);

struct Multihash {
  std::uint64_t code = 0;
  Binary digest;

  friend bool operator==(const Multihash&, const Multihash&) = default;
};

// The whole input must be one multihash: code, length, and exactly that
// many digest bytes.
Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> in);
Binary EncodeMultihash(const Multihash& mh);

// The multibase encodings this codec reads and writes, each with its prefix
// character. Proquint, base45 and base256emoji are not supported.
enum class Multibase : char {
  Base2 = '0',
  Base8 = '7',
  Base10 = '9',
  Base16 = 'f',
  Base16Upper = 'F',
  Base32Hex = 'v',
  Base32HexUpper = 'V',
  Base32HexPad = 't',
  Base32HexPadUpper = 'T',
  Base32 = 'b',
  Base32Upper = 'B',
  Base32Pad = 'c',
  Base32PadUpper = 'C',
  Base32Z = 'h',
  Base36 = 'k',
  Base36Upper = 'K',
  Base58BTC = 'z',
  Base58Flickr = 'Z',
  Base64 = 'm',
  Base64Pad = 'M',
  Base64URL = 'u',
  Base64URLPad = 'U',
};

// The encoding's registered name ("base32", "base58btc", …).
std::string_view MultibaseName(Multibase b);

struct MultibaseData {
  Multibase base;
  Binary bytes;
};

// Decodes a prefixed multibase text. The case-insensitive bases (base16,
// the RFC 4648 base32 family and base36) accept either letter case.
Result<MultibaseData> MultibaseDecode(std::string_view text);
// The prefix character followed by the encoded bytes.
std::string MultibaseEncode(Multibase b, std::span<const std::uint8_t> bytes);

// A content ID: version 0 (a bare SHA-256 multihash, dag-pb implied) or
// version 1 (version, codec and multihash).
class ContentID {
 public:
  // Largest binary ID Decode accepts (a SHA-512 ID takes 68 bytes). The
  // bound keeps decoding cheap on hostile input (the radix bases take
  // quadratic time) and every accepted ID's default text decodable again.
  static constexpr std::size_t kMaxBytes = 256;
  // Longest text Decode looks at: kMaxBytes in base2, with room for padding.
  static constexpr std::size_t kMaxText = 1 + 8 * kMaxBytes + 8;

  // Reads a version-0 text (46 base58btc characters beginning Qm) or a
  // version-1 ID in any supported multibase; anything else fails.
  static Result<ContentID> Decode(std::string_view text);
  // Reads the binary form: a 34-byte SHA-256 multihash (version 0) or a
  // version-1 ID. Every byte must belong to the ID.
  static Result<ContentID> FromBytes(std::span<const std::uint8_t> in);
  static ContentID V1(std::uint64_t codec, Multihash mh);

  int Version() const { return version_; }
  std::uint64_t Codec() const { return codec_; }
  const Multihash& Hash() const { return hash_; }

  // The version-1 ID with the same codec and multihash (itself when it is
  // version 1 already).
  ContentID ToV1() const;
  Binary ToBytes() const;
  // The default text form: base58btc for version 0, lower-case base32 with
  // its `b` prefix for version 1.
  std::string String() const;

  friend bool operator==(const ContentID&, const ContentID&) = default;

 private:
  ContentID(int version, std::uint64_t codec, Multihash mh)
      : version_(version), codec_(codec), hash_(std::move(mh)) {}

  int version_;
  std::uint64_t codec_;
  Multihash hash_;
};

}  // namespace corvane::ref
