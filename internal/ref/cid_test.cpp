// The codec is checked against published multiformats vectors kept in
// testdata/multiformats (see the SOURCES.md files there for where each file
// comes from): the multibase vectors of multiformats/multibase, the multihash
// vectors of multiformats/multihash, and cids.tsv with IDs taken from
// multiformats documents (links an IPFS implementation made) and their
// derived forms.
#include "ref/cid.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace corvane::ref {
namespace {

// Builds a path under the directory named by the CORVANE_REF_TESTDATA macro, always inside its
// multiformats subtree; for example "cids.tsv" becomes that directory followed by
// "/multiformats/cids.tsv".
std::string testdata(const std::string& name) { return std::string(CORVANE_REF_TESTDATA) + "/multiformats/" + name; }

// Empty lines are dropped, so a trailing newline adds no row. A file that cannot be opened only
// records a failed expectation and returns no lines; callers then fail on their own size checks or
// on lines.at(0).
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// Every separator starts a new field, so adjacent separators give an empty field. A trailing
// separator gives no final empty field, because getline stops at the end of the stream.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string f; std::getline(ss, f, sep);) out.push_back(f);
  return out;
}

// Turns each pair of hex digits into one byte, and an odd last digit is ignored: "f7a" gives the
// single byte 0xf7. std::stoi throws on a pair that is not hex.
Binary from_hex(std::string_view hex) {
  Binary out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Produces lower-case hex, high nibble first, so the result compares directly with the lower-case
// hex in the vector files and the expected strings.
std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Copies the characters as raw bytes, including any NUL that unquote_cell inserted.
Binary bytes_of(std::string_view s) { return Binary(s.begin(), s.end()); }

TEST(Varint, EncodesAndReadsBack) {
  // Examples of the multiformats unsigned-varint description, plus the
  // largest value that fits its nine-byte limit.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "00"},         {1, "01"},         {127, "7f"},     {128, "8001"},
      {255, "ff01"},     {300, "ac02"},     {16384, "808001"},
      {0x7fffffffffffffff, "ffffffffffffffff7f"},
  };
  // Each case is checked in both directions. Take 300: its low seven bits are 0x2c, which is
  // written with the continuation bit as 0xac, and the remaining value 2 becomes 0x02, giving
  // "ac02". Reading must then consume exactly hex.size()/2 bytes, so pos shows that the reader
  // stops at the varint's end.
  for (const auto& [value, hex] : cases) {
    Binary enc;
    AppendUvarint(enc, value);
    EXPECT_EQ(to_hex(enc), hex) << value;
    std::size_t pos = 0;
    auto back = ReadUvarint(from_hex(hex), pos);
    ASSERT_TRUE(back) << hex << ": " << back.error().message();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(pos, hex.size() / 2);
  }
}

TEST(Varint, RefusesMalformedInput) {
  // "8000" spells zero with a needless second byte. The last two inputs still have the
  // continuation bit set on their ninth byte, so each would need a tenth byte. Each input must
  // fail with exactly the listed message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "varint is truncated"},
      {"80", "varint is truncated"},
      {"8000", "varint is not minimally encoded"},
      {"ff80808080808080808000", "varint is longer than 9 bytes"},
      {"ffffffffffffffffff01", "varint is longer than 9 bytes"},
  };
  for (const auto& [hex, message] : cases) {
    std::size_t pos = 0;
    auto r = ReadUvarint(from_hex(hex), pos);
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().message(), message) << hex;
  }
}

// One multibase vector file: a header naming the input, then one text per
// encoding ("name, \"text\"").
struct MultibaseVectors {
  // The header's quoted input, compared as bytes with every decoded text.
  std::string input;
  // Pairs of encoding name and encoded text, in file order.
  std::vector<std::pair<std::string, std::string>> texts;
};

// Keeps what lies between the first and the last double quote. It then replaces each literal \x00
// escape with a real NUL byte, so a cell holding "\x00a" becomes the two bytes 0 and 'a'.
std::string unquote_cell(std::string cell) {
  auto begin = cell.find('"');
  auto end = cell.rfind('"');
  cell = cell.substr(begin + 1, end - begin - 1);
  for (std::size_t at; (at = cell.find("\\x00")) != std::string::npos;) cell.replace(at, 4, std::string(1, '\0'));
  return cell;
}

MultibaseVectors read_multibase(const std::string& file) {
  auto lines = read_lines(testdata("multibase/" + file));
  MultibaseVectors v;
  // Only the part after the header's first comma holds the input. unquote_cell skips the comma
  // because it starts at the first quote.
  v.input = unquote_cell(lines.at(0).substr(lines.at(0).find(',')));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto comma = lines[i].find(',');
    v.texts.emplace_back(lines[i].substr(0, comma), unquote_cell(lines[i].substr(comma)));
  }
  return v;
}

// The registered encodings the codec deliberately leaves out.
bool unsupported(const std::string& name) { return name == "base256emoji"; }

TEST(Multibase, MatchesPublishedVectors) {
  int checked = 0;
  // Every supported row must decode to the right encoding name and to the input bytes. Re-encoding
  // the input must also give the exact published text, so the encoder's padding and letter case
  // match the vectors.
  for (const char* file : {"basic.csv", "leading_zero.csv", "two_leading_zeros.csv"}) {
    auto v = read_multibase(file);
    for (const auto& [name, text] : v.texts) {
      if (unsupported(name)) continue;
      auto decoded = MultibaseDecode(text);
      ASSERT_TRUE(decoded) << file << " " << name << ": " << decoded.error().message();
      EXPECT_EQ(MultibaseName(decoded->base), name) << file;
      EXPECT_EQ(decoded->bytes, bytes_of(v.input)) << file << " " << name;
      EXPECT_EQ(MultibaseEncode(decoded->base, bytes_of(v.input)), text) << file << " " << name;
      ++checked;
    }
  }
  // Requires at least 61 checked rows across the three files.
  EXPECT_GT(checked, 60);  // the files were found and read
}

// Only decoding is checked, because the texts mix letter cases that re-encoding would not
// reproduce.
TEST(Multibase, CaseInsensitiveBasesAcceptEitherCase) {
  auto v = read_multibase("case_insensitivity.csv");
  ASSERT_FALSE(v.texts.empty());
  for (const auto& [name, text] : v.texts) {
    auto decoded = MultibaseDecode(text);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->bytes, bytes_of(v.input)) << name;
  }
}

TEST(Multibase, RefusesMalformedText) {
  // Offsets count from the start of the whole text, prefix included, so the '0' in "zabc0" is at
  // 4. In "bab", the two characters after the prefix give ten bits: eight form one byte, and the
  // two left over are 01 from 'b', which is not zero. "ba" leaves one character, which is no valid
  // base32 length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty multibase text"},
      {"Qabc", "unknown multibase prefix \"Q\""},
      {"zabc0", "invalid base58btc character \"0\" at offset 4"},
      {"bab=", "invalid base32 character \"=\" at offset 3"},
      {"ba", "invalid base32 length 1"},
      {"bab", "invalid base32 text: non-zero trailing bits"},
      {"MeWVzIG1hbmkgIQ=", "invalid base64pad padding"},
      {"f7", "invalid base16 length 1"},
      {"m\xff", "invalid base64 character \"\\xff\" at offset 1"},
  };
  for (const auto& [text, message] : cases) {
    auto r = MultibaseDecode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// Multihash vectors: the digest of each input, computed here with OpenSSL,
// must be what the published multihash holds, so reading and writing agree
// with the published layout.
TEST(Multihash, MatchesPublishedVectors) {
  // Maps the CSV's first column to the multihash code and the OpenSSL digest; "sha3" means
  // SHA3-512 with code 0x14. at() throws on any other name, so an unknown algorithm in the file
  // stops the test.
  const std::map<std::string, std::pair<std::uint64_t, const EVP_MD*>> algorithms = {
      {"sha1", {0x11, EVP_sha1()}},
      {"sha2-256", {0x12, EVP_sha256()}},
      {"sha2-512", {0x13, EVP_sha512()}},
      {"sha3", {0x14, EVP_sha3_512()}},
  };
  auto lines = read_lines(testdata("multihash/test_cases.csv"));
  // Row 0 is a header. Requiring more than 200 lines shows that the file was found and read whole.
  ASSERT_GT(lines.size(), 200u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto cells = split(lines[i], ',');
    // Columns are used as: algorithm name, digest length in bits, input text, and multihash hex.
    ASSERT_EQ(cells.size(), 4u) << lines[i];
    const auto& [code, md] = algorithms.at(cells[0]);
    // The generator hashed each input's hex text itself, not the bytes it spells.
    Binary input = bytes_of(cells[2]);
    Binary full(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), full.data(), &len, md, nullptr), 1);
    // Keeps the leading bits/8 bytes of the full digest, for example 32 bytes when the column says
    // 256.
    full.resize(static_cast<std::size_t>(std::stoi(cells[1]) / 8));

    auto mh = DecodeMultihash(from_hex(cells[3]));
    ASSERT_TRUE(mh) << lines[i] << ": " << mh.error().message();
    EXPECT_EQ(mh->code, code) << lines[i];
    EXPECT_EQ(mh->digest, full) << lines[i];
    // Re-encoding must give the same hex, so the code and length varints are written in the
    // published layout.
    EXPECT_EQ(to_hex(EncodeMultihash(*mh)), cells[3]);
  }
}

TEST(Multihash, RefusesLengthMismatch) {
  // "1203aabb" claims three digest bytes but has two; "1201aabb" has one byte too many; "12" lacks
  // the length; "" is empty. Only the failure is checked, not the message.
  for (std::string hex : {"1203aabb", "1201aabb", "12", ""}) {
    EXPECT_FALSE(DecodeMultihash(from_hex(hex))) << hex;
  }
}

// Fields are taken from columns 0 to 3 and 5, and column 4 is not read. A v0 of "-" means the row
// has no version-0 form.
struct CidRow {
  std::string v0, base32, base58, codec, digest;
};

std::vector<CidRow> read_cids() {
  auto lines = read_lines(testdata("cids.tsv"));
  std::vector<CidRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto c = split(lines[i], '\t');
    rows.push_back({c.at(0), c.at(1), c.at(2), c.at(3), c.at(5)});
  }
  // The file must hold exactly five rows after its header.
  EXPECT_EQ(rows.size(), 5u);
  return rows;
}

TEST(RefContentID, ReadsEveryFormOfThePublishedIDs) {
  for (const auto& row : read_cids()) {
    // Any codec name other than dag-pb is taken as raw.
    std::uint64_t codec = row.codec == "dag-pb" ? kCodecDagPB : kCodecRaw;
    auto v1 = ContentID::Decode(row.base32);
    ASSERT_TRUE(v1) << row.base32 << ": " << v1.error().message();
    EXPECT_EQ(v1->Version(), 1);
    EXPECT_EQ(v1->Codec(), codec);
    EXPECT_EQ(v1->Hash().code, kHashSHA2256);
    EXPECT_EQ(to_hex(v1->Hash().digest), row.digest);
    EXPECT_EQ(v1->String(), row.base32);

    auto z = ContentID::Decode(row.base58);
    ASSERT_TRUE(z) << row.base58;
    EXPECT_EQ(*z, *v1);
    // Whatever text an ID is read from, String gives the base32 form. So the base58 text and the
    // base32 text must decode to equal IDs that print the same.
    EXPECT_EQ(z->String(), row.base32);  // the default text form
    EXPECT_EQ(MultibaseEncode(Multibase::Base58BTC, v1->ToBytes()), row.base58);

    // For rows with a version-0 form, that text must print back unchanged and convert to this
    // row's version-1 ID. Its 34-byte binary form must also read back through FromBytes.
    if (row.v0 != "-") {
      auto v0 = ContentID::Decode(row.v0);
      ASSERT_TRUE(v0) << row.v0 << ": " << v0.error().message();
      EXPECT_EQ(v0->Version(), 0);
      EXPECT_EQ(v0->String(), row.v0);
      EXPECT_EQ(v0->ToV1(), *v1);
      EXPECT_EQ(v0->ToV1().String(), row.base32);
      auto back = ContentID::FromBytes(v0->ToBytes());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *v0);
    }
  }
}

TEST(RefContentID, ReadsVersionOneInEveryMultibase) {
  auto v1 = ContentID::Decode(read_cids().at(0).base32);
  ASSERT_TRUE(v1);
  // Lower-case base32 and base58btc are left out here because the previous test already decodes
  // them for every row.
  for (Multibase b : {Multibase::Base2, Multibase::Base8, Multibase::Base10, Multibase::Base16,
                      Multibase::Base16Upper, Multibase::Base32Hex, Multibase::Base32HexUpper,
                      Multibase::Base32HexPad, Multibase::Base32HexPadUpper, Multibase::Base32Upper,
                      Multibase::Base32Pad, Multibase::Base32PadUpper, Multibase::Base32Z, Multibase::Base36,
                      Multibase::Base36Upper, Multibase::Base58Flickr, Multibase::Base64, Multibase::Base64Pad,
                      Multibase::Base64URL, Multibase::Base64URLPad}) {
    std::string text = MultibaseEncode(b, v1->ToBytes());
    auto back = ContentID::Decode(text);
    ASSERT_TRUE(back) << MultibaseName(b) << " " << text << ": " << back.error().message();
    EXPECT_EQ(*back, *v1) << MultibaseName(b);
  }
}

TEST(RefContentID, RefusesWhatIsNotAContentID) {
  auto v1 = ContentID::Decode(read_cids().at(0).base32);
  ASSERT_TRUE(v1);
  // Setting the first byte, which is the version varint, to 2 gives an otherwise valid ID of an
  // unsupported version.
  Binary v2 = v1->ToBytes();
  v2[0] = 2;
  Binary trailing = v1->ToBytes();
  // One extra zero byte leaves 33 bytes after a multihash that declares 32.
  trailing.push_back(0);
  // These bytes begin with the SHA-256 code 0x12, so reading them as version 1 reports version 18.
  Binary v0_bytes = ContentID::Decode(read_cids().at(0).v0)->ToBytes();

  // The base32 case has 416 characters, which is 2080 bits or 260 bytes, more than 256. The base2
  // case has 2101 characters, more than kMaxText (1 + 2048 + 8 = 2057), so it is refused before
  // decoding. The bytes 01 70 hold a version and a codec but no multihash code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty multibase text"},
      // 46 characters beginning Qm, but holding a base58 zero ('0').
      {"QmVreNvKsQmQZ83T86cWSjPu2vR3yZHGPm5jnxFuunEB90", "invalid base58btc character \"0\" at offset 46"},
      // A Qm text of the wrong length has no multibase prefix.
      {"QmVreNvKsQmQZ83T86cWSjPu2vR3yZHGPm5jnxFuunEB9", "unknown multibase prefix \"Q\""},
      // 46 base58 characters beginning Qm whose multihash claims 33 digest bytes.
      {MultibaseEncode(Multibase::Base58BTC, from_hex("1221" + std::string(64, 'a'))).substr(1),
       "version-0 content ID is not a SHA-256 multihash"},
      {MultibaseEncode(Multibase::Base32, v2), "content ID version 2 is not supported"},
      {MultibaseEncode(Multibase::Base32, trailing),
       "multihash digest length 32 does not match the 33 bytes that follow"},
      // Version-0 bytes in a multibase text are not one of the written forms.
      {MultibaseEncode(Multibase::Base32, v0_bytes), "content ID version 18 is not supported"},
      {"b" + std::string(416, 'a'), "content ID is longer than 256 bytes"},
      {"z" + std::string(400, 'z'), "content ID is longer than 256 bytes"},
      {"9" + std::string(300, '0'), "content ID is longer than 256 bytes"},
      {"0" + std::string(2100, '0'), "content ID is too long (2101 characters)"},
      {"bafy", "invalid base32 length 3"},
      {MultibaseEncode(Multibase::Base32, from_hex("0170")), "multihash code: varint is truncated"},
  };
  for (const auto& [text, message] : cases) {
    // Each text must fail with exactly the listed message.
    auto r = ContentID::Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace corvane::ref
