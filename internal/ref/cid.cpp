/*
 * Encodes and decodes content IDs, which involves multibase text (a one-character prefix selecting
 * a Codec row), unsigned varints and multihashes. Bit-group and radix codecs have separate encode
 * and decode paths, both driven by the Codec row found from the Multibase enumerator's character.
 * ContentID::Decode accepts either a bare 46-character base58btc version-0 ID or multibase text
 * holding a binary version-1 ID, and String writes each version back in that same form. The
 * decoders take a byte limit and fail as soon as the output would exceed it.
 */
#include "ref/cid.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/quote.h"

namespace corvane::ref {

namespace {

// Nine 7-bit groups hold 63 bits, so a varint that would need a tenth byte is refused.
constexpr int kMaxVarintBytes = 9;

// A reverse lookup from characters to digit values (-1 for none).
using DigitTable = std::array<int, 256>;

// Every byte outside the alphabet maps to -1; with foldCase, both cases of each alphabet letter
// map to the same digit.
DigitTable digitTable(std::string_view alphabet, bool foldCase) {
  DigitTable t;
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int>(i);
    if (foldCase && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int>(i);
    if (foldCase && c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<int>(i);
  }
  return t;
}

// How one multibase encoding maps bytes to characters. Bit-group bases
// (RFC 4648 style) take `bits` bits per character, most significant first;
// radix bases (base10, base36, base58) treat the bytes as one big number and
// keep leading zero bytes as leading zero digits.
struct Codec {
  Multibase base;
  std::string_view name;
  std::string_view alphabet;
  int bits;        // 0 for a radix base
  // Sets the padding block: 8 for base32, 4 for base64. For example, one byte in base64pad is two
  // characters plus ==.
  int padBlock;   // characters per padded block, 0 when unpadded
  bool foldCase;  // decoding ignores letter case
  bool upper;      // encoding writes upper-case letters
};

constexpr std::string_view kB16 = "0123456789abcdef";
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kB32Z = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view kB36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kB58BTC = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kB58Flickr = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Rows are found by casting the enumerator to char and comparing it with the text's first
// character, so an enumerator's value is its prefix.
constexpr std::array kCodecs = {
    Codec{Multibase::Base2, "base2", "01", 1, 0, false, false},
    Codec{Multibase::Base8, "base8", "01234567", 3, 0, false, false},
    Codec{Multibase::Base10, "base10", "0123456789", 0, 0, false, false},
    Codec{Multibase::Base16, "base16", kB16, 4, 0, true, false},
    Codec{Multibase::Base16Upper, "base16upper", kB16, 4, 0, true, true},
    Codec{Multibase::Base32Hex, "base32hex", kB32Hex, 5, 0, true, false},
    Codec{Multibase::Base32HexUpper, "base32hexupper", kB32Hex, 5, 0, true, true},
    Codec{Multibase::Base32HexPad, "base32hexpad", kB32Hex, 5, 8, true, false},
    Codec{Multibase::Base32HexPadUpper, "base32hexpadupper", kB32Hex, 5, 8, true, true},
    Codec{Multibase::Base32, "base32", kB32, 5, 0, true, false},
    Codec{Multibase::Base32Upper, "base32upper", kB32, 5, 0, true, true},
    Codec{Multibase::Base32Pad, "base32pad", kB32, 5, 8, true, false},
    Codec{Multibase::Base32PadUpper, "base32padupper", kB32, 5, 8, true, true},
    Codec{Multibase::Base32Z, "base32z", kB32Z, 5, 0, false, false},
    Codec{Multibase::Base36, "base36", kB36, 0, 0, true, false},
    Codec{Multibase::Base36Upper, "base36upper", kB36, 0, 0, true, true},
    Codec{Multibase::Base58BTC, "base58btc", kB58BTC, 0, 0, false, false},
    Codec{Multibase::Base58Flickr, "base58flickr", kB58Flickr, 0, 0, false, false},
    Codec{Multibase::Base64, "base64", kB64, 6, 0, false, false},
    Codec{Multibase::Base64Pad, "base64pad", kB64, 6, 4, false, false},
    Codec{Multibase::Base64URL, "base64url", kB64URL, 6, 0, false, false},
    Codec{Multibase::Base64URLPad, "base64urlpad", kB64URL, 6, 4, false, false},
};

// Searches the rows in order and returns nullptr for a prefix that no row has.
const Codec* codecForPrefix(char prefix) {
  for (const auto& c : kCodecs) {
    if (static_cast<char>(c.base) == prefix) return &c;
  }
  return nullptr;
}

const Codec& codecFor(Multibase b) {
  const Codec* c = codecForPrefix(static_cast<char>(b));
  return *c;  // every enumerator has a row
}

char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The offset is 1-based within the body after the prefix, so the first body character is offset 1.
Error badChar(const Codec& c, std::string_view body, std::size_t i) {
  return errorf("invalid {} character {} at offset {}", c.name, quote(body.substr(i, 1)), i + 1);
}

// Example for base32 with the byte 0xFF: after 8 bits, one character takes index 31 and 3 bits
// remain. That tail is shifted left by 2 to index 28, giving two characters, and base32pad then
// adds six '=' to reach 8.
std::string encodeBits(const Codec& c, std::span<const std::uint8_t> in) {
  std::string out;
  std::uint32_t acc = 0;
  int have = 0;
  for (std::uint8_t byte : in) {
    acc = (acc << 8) | byte;
    have += 8;
    while (have >= c.bits) {
      have -= c.bits;
      out += c.alphabet[(acc >> have) & ((1u << c.bits) - 1)];
    }
    // Keeps only the bits not yet written, so acc never holds more than bits+7 bits.
    acc &= (1u << have) - 1;
  }
  if (have > 0) out += c.alphabet[(acc << (c.bits - have)) & ((1u << c.bits) - 1)];
  if (c.padBlock > 0) {
    while (out.size() % static_cast<std::size_t>(c.padBlock) != 0) out += '=';
  }
  return out;
}

Error tooLong(std::size_t maxBytes) { return errorf("content ID is longer than {} bytes", maxBytes); }

Result<Binary> decodeBits(const Codec& c, std::string_view body, std::size_t maxBytes) {
  // Trailing '=' are stripped. There must be fewer of them than a block, and they are allowed only
  // when the padded text is a whole number of blocks.
  if (c.padBlock > 0) {
    std::size_t end = body.size();
    while (end > 0 && body[end - 1] == '=') --end;
    std::size_t pads = body.size() - end;
    if (pads > 0 && (pads >= static_cast<std::size_t>(c.padBlock) ||
                     body.size() % static_cast<std::size_t>(c.padBlock) != 0)) {
      return fail(errorf("invalid {} padding", c.name));
    }
    body = body.substr(0, end);
  }
  const DigitTable table = digitTable(c.alphabet, c.foldCase);
  // The byte count is known before decoding; for example, 8 base32 characters carry 40 bits, which
  // is 5 bytes.
  if (body.size() * static_cast<std::size_t>(c.bits) / 8 > maxBytes) return fail(tooLong(maxBytes));
  Binary out;
  out.reserve(body.size() * static_cast<std::size_t>(c.bits) / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return fail(badChar(c, body, i));
    acc = (acc << c.bits) | static_cast<std::uint32_t>(v);
    have += c.bits;
    if (have >= 8) {
      have -= 8;
      // acc >> have leaves the oldest 8 of the accumulated bits.
      out.push_back(static_cast<std::uint8_t>(acc >> have));
    }
    acc &= (1u << have) - 1;
  }
  // The characters must leave fewer spare bits than one character holds;
  // otherwise the last character carries no byte at all.
  if (have >= c.bits) return fail(errorf("invalid {} length {}", c.name, body.size()));
  // The encoder fills the last character's spare low bits with zeros, so any set spare bit is
  // refused.
  if (acc != 0) return fail(errorf("invalid {} text: non-zero trailing bits", c.name));
  return out;
}

std::string encodeRadix(const Codec& c, std::span<const std::uint8_t> in) {
  const std::uint32_t radix = static_cast<std::uint32_t>(c.alphabet.size());
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Little-endian digits of the number formed by the remaining bytes.
  std::vector<std::uint8_t> digits;
  // Each byte multiplies the digit array by 256 and adds itself. For base10 and the bytes 01 00,
  // the first byte gives digits [1]; the second makes 256, stored as [6,5,2] and written reversed
  // as 256.
  for (std::size_t i = zeros; i < in.size(); ++i) {
    std::uint32_t carry = in[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % radix));
      carry /= radix;
    }
  }
  // Each leading zero byte becomes one zero-digit character, since the number alone would lose
  // them.
  std::string out(zeros, c.alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += c.alphabet[*it];
  return out;
}

Result<Binary> decodeRadix(const Codec& c, std::string_view body, std::size_t maxBytes) {
  const std::uint32_t radix = static_cast<std::uint32_t>(c.alphabet.size());
  const DigitTable table = digitTable(c.alphabet, c.foldCase);
  std::size_t zeros = 0;
  while (zeros < body.size() && table[static_cast<unsigned char>(body[zeros])] == 0) ++zeros;
  // Little-endian bytes of the number formed by the remaining digits.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = zeros; i < body.size(); ++i) {
    int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return fail(badChar(c, body, i));
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    for (auto& b : bytes) {
      // With a radix of at most 58 and bytes below 256, carry stays far below 2^32.
      carry += static_cast<std::uint32_t>(b) * radix;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
    // The limit is checked after every digit, so an overlong text fails before a large number is
    // built.
    if (zeros + bytes.size() > maxBytes) return fail(tooLong(maxBytes));
  }
  // Needed when the text is only zero digits, since the loop above then never ran its check.
  if (zeros > maxBytes) return fail(tooLong(maxBytes));
  Binary out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace

// Writes little-endian 7-bit groups with the high bit set on all but the last, so 300 is written
// as AC 02.
void AppendUvarint(Binary& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads from pos and advances it only on success; the first byte with its high bit clear ends the
// number.
Result<std::uint64_t> ReadUvarint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos + static_cast<std::size_t>(i) >= in.size()) return fail(Error("varint is truncated"));
    std::uint8_t b = in[pos + static_cast<std::size_t>(i)];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after the first byte means a shorter form exists.
      if (b == 0 && i > 0) return fail(Error("varint is not minimally encoded"));
      pos += static_cast<std::size_t>(i) + 1;
      return v;
    }
  }
  // Reached only after nine bytes in a row all have the high bit set.
  return fail(errorf("varint is longer than {} bytes", kMaxVarintBytes));
}

// The declared digest length must equal the bytes that remain exactly; trailing data is an error,
// not ignored.
Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto code = ReadUvarint(in, pos);
  if (!code) return fail(wrap(code.error(), "multihash code"));
  auto length = ReadUvarint(in, pos);
  if (!length) return fail(wrap(length.error(), "multihash length"));
  std::size_t rest = in.size() - pos;
  if (*length != rest) {
    return fail(errorf("multihash digest length {} does not match the {} bytes that follow", *length, rest));
  }
  return Multihash{*code, Binary(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end())};
}

Binary EncodeMultihash(const Multihash& mh) {
  Binary out;
  AppendUvarint(out, mh.code);
  AppendUvarint(out, mh.digest.size());
  out.insert(out.end(), mh.digest.begin(), mh.digest.end());
  return out;
}

std::string_view MultibaseName(Multibase b) { return codecFor(b).name; }

namespace {

// The first character picks the codec, and an empty body after a known prefix decodes to no bytes
// with either kind of codec.
Result<MultibaseData> multibaseDecode(std::string_view text, std::size_t maxBytes) {
  if (text.empty()) return fail(Error("empty multibase text"));
  const Codec* c = codecForPrefix(text[0]);
  if (c == nullptr) return fail(errorf("unknown multibase prefix {}", quote(text.substr(0, 1))));
  std::string_view body = text.substr(1);
  auto bytes = c->bits > 0 ? decodeBits(*c, body, maxBytes) : decodeRadix(*c, body, maxBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  return MultibaseData{c->base, std::move(*bytes)};
}

}  // namespace

// SIZE_MAX disables the byte limit; ContentID::Decode passes its own bound instead.
Result<MultibaseData> MultibaseDecode(std::string_view text) { return multibaseDecode(text, SIZE_MAX); }

// Upper-case variants encode with the lower-case alphabet and fold the letters afterwards, which
// leaves digits and '=' unchanged.
std::string MultibaseEncode(Multibase b, std::span<const std::uint8_t> bytes) {
  const Codec& c = codecFor(b);
  std::string body = c.bits > 0 ? encodeBits(c, bytes) : encodeRadix(c, bytes);
  if (c.upper) {
    for (char& ch : body) ch = toUpper(ch);
  }
  // The prefix is the enumerator cast back to char, so decoding the result finds the same row.
  return static_cast<char>(b) + body;
}

namespace {

// A version-0 ID is a bare multihash: 34 bytes, whose first byte equals kHashSHA2256 and whose
// second is a length of 32.
bool isV0Multihash(std::span<const std::uint8_t> in) {
  return in.size() == 34 && in[0] == kHashSHA2256 && in[1] == 32;
}

// Reads the version and then the codec, and requires everything after them to be one complete
// multihash.
Result<ContentID> decodeV1(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto version = ReadUvarint(in, pos);
  if (!version) return fail(wrap(version.error(), "content ID version"));
  if (*version != 1) return fail(errorf("content ID version {} is not supported", *version));
  auto codec = ReadUvarint(in, pos);
  if (!codec) return fail(wrap(codec.error(), "content ID codec"));
  auto mh = DecodeMultihash(in.subspan(pos));
  if (!mh) return fail(std::move(mh.error()));
  return ContentID::V1(*codec, std::move(*mh));
}

}  // namespace

Result<ContentID> ContentID::Decode(std::string_view text) {
  if (text.size() > kMaxText) return fail(errorf("content ID is too long ({} characters)", text.size()));
  // A version-0 ID has no multibase prefix, so the whole text, including Qm, is decoded as
  // base58btc.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto bytes = decodeRadix(codecFor(Multibase::Base58BTC), text, kMaxBytes);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!isV0Multihash(*bytes)) return fail(Error("version-0 content ID is not a SHA-256 multihash"));
    // Drops the two header bytes, leaving the 32-byte digest.
    return ContentID(0, kCodecDagPB, Multihash{kHashSHA2256, Binary(bytes->begin() + 2, bytes->end())});
  }
  auto data = multibaseDecode(text, kMaxBytes);
  if (!data) return fail(std::move(data.error()));
  return decodeV1(data->bytes);
}

// Raw bytes are tried as version 0 first; anything else must parse as version 1.
Result<ContentID> ContentID::FromBytes(std::span<const std::uint8_t> in) {
  if (isV0Multihash(in)) {
    return ContentID(0, kCodecDagPB, Multihash{kHashSHA2256, Binary(in.begin() + 2, in.end())});
  }
  return decodeV1(in);
}

ContentID ContentID::V1(std::uint64_t codec, Multihash mh) { return ContentID(1, codec, std::move(mh)); }

// Keeps the codec and hash, so a version-0 ID becomes version 1 with kCodecDagPB.
ContentID ContentID::ToV1() const { return V1(codec_, hash_); }

Binary ContentID::ToBytes() const {
  // Version 0 is just the multihash, with no version or codec varints.
  if (version_ == 0) return EncodeMultihash(hash_);
  Binary out;
  AppendUvarint(out, 1);
  AppendUvarint(out, codec_);
  Binary mh = EncodeMultihash(hash_);
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

std::string ContentID::String() const {
  // Version 0 is written as bare base58btc with no prefix, the form the Qm branch of Decode reads;
  // version 1 is written as prefixed multibase base32.
  if (version_ == 0) return encodeRadix(codecFor(Multibase::Base58BTC), ToBytes());
  return MultibaseEncode(Multibase::Base32, ToBytes());
}

}  // namespace corvane::ref
