/*
 * Resolves link text against a page's URL with uriparser, after percent-encoding the bytes people
 * leave raw in links, and also trims ASCII white space and compares text case-insensitively.
 * ReferenceBase keeps the escaped base text and its parsed form together in one heap object, so
 * Resolve parses only each reference and joins it to the base already parsed. ResolveReference
 * does both steps for a single reference.
 */
#include "source/text.h"

#include <memory>

#include <fmt/format.h>
#include <uriparser/Uri.h>

namespace corvane::source {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encodes what may not appear raw in a URI but that people write in
// links anyway; refuses control characters, which no URL may carry.
Result<std::string> escapeLoose(std::string_view s) {
  // '%' is not listed, so an escape already in the text, as in a%20b.bin, passes through
  // unchanged.
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fail(Error("control character in URL"));
    // Each byte of a multi-byte UTF-8 character is encoded alone: é, bytes C3 A9, becomes %C3%A9.
    if (c >= 0x80 || kUnsafe.find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Owns the parsed form of one URI text (which it points into).
class ParsedURI {
 public:
  ParsedURI() = default;
  ParsedURI(const ParsedURI&) = delete;
  ParsedURI& operator=(const ParsedURI&) = delete;
  // parse and get set used_, so only a structure handed to uriparser is freed.
  ~ParsedURI() {
    if (used_) uriFreeUriMembersA(&uri_);
  }

  bool parse(const std::string& text) {
    const char* err = nullptr;
    used_ = true;
    return uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &err) == URI_SUCCESS;
  }
  UriUriA* get() {
    used_ = true;
    return &uri_;
  }
  bool absolute() const { return uri_.scheme.first != nullptr; }

  Result<std::string> text() const {
    int chars = 0;
    if (uriToStringCharsRequiredA(&uri_, &chars) != URI_SUCCESS) return fail(Error("cannot write URL"));
    // The required count leaves out the terminating NUL that uriToStringA writes, so one more byte
    // is allocated and cut off after.
    std::string out(static_cast<std::size_t>(chars) + 1, '\0');
    if (uriToStringA(out.data(), &uri_, chars + 1, nullptr) != URI_SUCCESS) return fail(Error("cannot write URL"));
    out.resize(static_cast<std::size_t>(chars));
    return out;
  }

 private:
  UriUriA uri_{};
  bool used_ = false;
};

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // lower folds only A-Z, so bytes outside ASCII must match exactly.
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ReferenceBase::Parsed {
  // Declared before uri, so it is destroyed after it; keeping both in one heap object lets
  // ReferenceBase move without the parsed pointers going stale.
  std::string text;  // what uri points into
  ParsedURI uri;
};

ReferenceBase::ReferenceBase(std::unique_ptr<Parsed> p) : p_(std::move(p)) {}
ReferenceBase::ReferenceBase(ReferenceBase&&) noexcept = default;
ReferenceBase& ReferenceBase::operator=(ReferenceBase&&) noexcept = default;
ReferenceBase::~ReferenceBase() = default;

Result<ReferenceBase> ReferenceBase::Parse(std::string_view base) {
  auto baseText = escapeLoose(base);
  if (!baseText) return fail(baseText.error());
  auto p = std::make_unique<Parsed>();
  p->text = std::move(*baseText);
  // An absolute URL needs a scheme, so relative/page.json fails here.
  if (!p->uri.parse(p->text) || !p->uri.absolute()) return fail(errorf("not an absolute URL: {}", p->text));
  return ReferenceBase(std::move(p));
}

Result<std::string> ReferenceBase::Resolve(std::string_view ref) const {
  auto refText = escapeLoose(ref);
  if (!refText) return fail(refText.error());
  ParsedURI r, out;
  if (!r.parse(*refText)) return fail(errorf("not a URL reference: {}", *refText));
  // get() marks out for freeing before uriparser fills it, even when resolution fails.
  if (uriAddBaseUriA(out.get(), r.get(), p_->uri.get()) != URI_SUCCESS) {
    return fail(errorf("cannot resolve {} against {}", *refText, p_->text));
  }
  return out.text();
}

// Parses the base anew on every call; one ReferenceBase::Parse serves many references.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = ReferenceBase::Parse(base);
  if (!b) return fail(b.error());
  return b->Resolve(ref);
}

}  // namespace corvane::source
