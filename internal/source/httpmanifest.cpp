/*
 * Implements the driver over JSON manifests fetched by HTTP. ListPage downloads one page through
 * the shared client into ManifestHandler, which caps the body size and maps statuses to errors.
 * ParseManifestPage decodes the JSON into raw entries, enforces the page limit and the next link,
 * and turns each entry into an Item. Directory items carry the resolved list URL as their locator;
 * file items carry a JSON locator that Open reads back to start an HTTP session.
 */
#include "source/httpmanifest.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "source/text.h"

namespace corvane::source {

namespace {

using nlohmann::json;

// Used when the configured MaxPage is zero or negative.
constexpr int kDefaultMaxPage = 1000;
constexpr auto kDefaultTimeout = std::chrono::seconds(60);

// Reads one manifest page into memory, refusing answers that are not pages.
class ManifestHandler final : public HTTPResponseHandler {
 public:
  explicit ManifestHandler(const std::string& url) : url_(url) {}

  // A 404 becomes ErrObjectNotFound, and 429 or any 5xx becomes the retried Unavailable form.
  // Every other final status, such as 403 or 304, is a plain error.
  Result<Next> head(const HTTPResponseHead& h) override {
    if (h.status == 200) return Next::Continue;
    if (h.status == 404) return fail(Error(ErrObjectNotFound));
    if (h.status == 429 || h.status >= 500) {
      return fail(Unavailable(fmt::format("listing {} returned {}", url_, h.status)));
    }
    return fail(errorf("listing {} returned {}", url_, h.status));
  }

  Result<Next> body(const char* data, std::size_t n) override {
    // The check runs before appending, so the held body never exceeds kMaxManifestBytes. A chunk
    // that would cross that cap fails the whole listing.
    if (static_cast<std::int64_t>(body_.size() + n) > kMaxManifestBytes) {
      return fail(errorf("listing {}: invalid manifest: body exceeds {} bytes", url_, kMaxManifestBytes));
    }
    body_.append(data, n);
    return Next::Continue;
  }

  std::string& bytes() { return body_; }

 private:
  // Refers to the caller's string, which must outlive the handler; ListPage keeps url alive across
  // Do.
  const std::string& url_;
  std::string body_;
};

// A manifest entry as written, before its meaning is checked.
struct RawEntry {
  std::string name;
  std::string type;
  std::string list;
  std::string url;
  std::optional<std::int64_t> size;
  // Recorded rather than failed here, so that a negative size is refused only for file entries, in
  // makeItem.
  bool negativeSize = false;
  std::string sha256;
};

struct RawManifest {
  std::string version;
  std::string name;
  std::string title;
  std::string next;
  std::vector<RawEntry> entries;
};

// The string under key, empty when absent or null.
// Where a field sits, for messages: "" at the top, "entries[3]." in an entry.
std::string fieldPlace(std::optional<std::size_t> index) {
  // For example, index 3 gives "entries[3].", so a message reads "entries[3].url is not a string".
  return index ? fmt::format("entries[{}].", *index) : std::string();
}

// Any value other than a string or null fails, and the message names where the value sits.
Result<std::string> stringField(const json& obj, const char* key, std::optional<std::size_t> index) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("{}{} is not a string", fieldPlace(index), key));
  return it->get<std::string>();
}

Result<RawEntry> decodeEntry(const json& e, std::size_t index) {
  if (!e.is_object()) return fail(errorf("entries[{}] is not an object", index));
  RawEntry r;
  // Each key fills the RawEntry field it points to, and the first non-string value ends decoding.
  for (auto [key, field] : {std::pair{"name", &r.name}, std::pair{"type", &r.type}, std::pair{"list", &r.list},
                            std::pair{"url", &r.url}, std::pair{"sha256", &r.sha256}}) {
    auto v = stringField(e, key, index);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  const auto where = [index] { return fieldPlace(index); };
  if (auto it = e.find("size"); it != e.end() && !it->is_null()) {
    // Must come before is_number_integer, which is also true for unsigned values. Values above
    // INT64_MAX are refused here instead of wrapping to negative.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(errorf("{}size is out of range", where()));
      }
      r.size = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      r.size = it->get<std::int64_t>();
      r.negativeSize = *r.size < 0;
    } else {
      return fail(errorf("{}size is not an integer", where()));
    }
  }
  return r;
}

// The body with every byte that is not valid UTF-8 replaced by U+FFFD, so
// that one badly encoded name reads as a name instead of spoiling the page.
std::string replaceInvalidUtf8(std::string body) {
  if (validUTF8(body)) return body;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    // i advances by the width decodeUTF8 reports for valid and invalid runes alike, so each
    // invalid unit becomes one U+FFFD.
    Rune r = decodeUTF8(body, i);
    if (r.valid) {
      out.append(body, i, static_cast<std::size_t>(r.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += static_cast<std::size_t>(r.width);
  }
  return out;
}

Result<RawManifest> decodeManifest(std::string body) {
  json doc;
  try {
    // nlohmann's parse throws on malformed JSON. The exception's text becomes the error, which
    // ListPage's caller sees wrapped with the page URL.
    doc = json::parse(replaceInvalidUtf8(std::move(body)));
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  }
  if (!doc.is_object()) return fail(Error("not a JSON object"));
  RawManifest m;
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"name", &m.name}, std::pair{"title", &m.title},
                            std::pair{"next", &m.next}}) {
    auto v = stringField(doc, key, std::nullopt);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  auto it = doc.find("entries");
  // A missing or null entries member reads as an empty page.
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("entries is not an array"));
    m.entries.reserve(it->size());
    // The first bad entry fails the whole page, keeping a page accepted whole or not at all.
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto e = decodeEntry((*it)[i], i);
      if (!e) return fail(e.error());
      m.entries.push_back(std::move(*e));
    }
  }
  return m;
}

bool unsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// A refused entry: in this driver a missing link is as bad as a broken one,
// since resolving an empty reference would name the manifest page itself.
Result<std::string> resolveLink(const Result<ReferenceBase>& page, const std::string& link) {
  // Checked before the base, so an empty link fails even when the page URL parsed.
  if (link.empty()) return fail(Error("empty URL"));
  // When the page URL did not parse, every entry that needs a link fails with that parse error.
  if (!page) return fail(page.error());
  return page->Resolve(link);
}

Result<Item> makeItem(const std::string& pageURL, const Result<ReferenceBase>& page, const std::string& version,
                      RawEntry& e) {
  if (unsafeName(e.name)) return fail(errorf("listing {}: unsafe entry name {}", pageURL, quote(e.name)));
  Item item;
  item.Name = std::move(e.name);
  if (e.type == "dir") {
    auto url = resolveLink(page, e.list);
    // The resolve error itself is replaced by a message naming the entry.
    if (!url) return fail(errorf("bad dir list url for {}", quote(item.Name)));
    item.IsDir = true;
    item.Locator = std::move(*url);
    return item;
  }
  if (e.type == "file") {
    auto url = resolveLink(page, e.url);
    if (!url) return fail(errorf("bad file url for {}", quote(item.Name)));
    // Only file entries refuse a negative size; a dir entry's size is ignored.
    if (e.negativeSize) return fail(errorf("negative size for {}", quote(item.Name)));
    item.Size = e.size;
    item.Locator = FileLocator(*url);
    // Without a digest, the version follows the listing's: listing version "v7" gives
    // "listing:v7". With a digest, the digest text itself is the version.
    item.Version = e.sha256.empty() ? "listing:" + version : e.sha256;
    item.SHA256 = std::move(e.sha256);
    return item;
  }
  // Any type other than "dir" or "file" fails the page, including an empty or absent one.
  return fail(errorf("listing {}: unknown entry type {}", pageURL, quote(e.type)));
}

}  // namespace

std::string FileLocator(std::string_view url) {
  // A resolved URL is plain printable ASCII without quotes or backslashes,
  // which JSON takes as it is.
  if (std::all_of(url.begin(), url.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    std::string out;
    out.reserve(url.size() + 10);
    out += "{\"url\":\"";
    out += url;
    out += "\"}";
    return out;
  }
  json j = json::object();
  j["url"] = std::string(url);
  // Other text goes through dump with error_handler replace, so invalid UTF-8 is written as U+FFFD
  // instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Page> ParseManifestPage(std::string body, const std::string& url, std::string_view locator, int limit) {
  auto doc = decodeManifest(std::move(body));
  if (!doc) return fail(wrap(doc.error(), "listing {}: invalid manifest", url));

  // The entries are counted before any is checked, so an oversized page fails whatever its entries
  // hold.
  if (doc->entries.size() > static_cast<std::size_t>(limit)) {
    return fail(errorf("listing {}: page has {} entries, limit {}", url, doc->entries.size(), limit));
  }

  Page page;
  page.Version = doc->version;
  // A non-blank title wins over name, and whitespace-only values are skipped. The stored title is
  // trimmed.
  for (const std::string* t : {&doc->title, &doc->name}) {
    if (auto v = trim(*t); !v.empty()) {
      page.Title = std::string(v);
      break;
    }
  }
  if (!doc->next.empty()) {
    // The next link is resolved against this page's URL, so it may be relative.
    auto next = ResolveReference(url, doc->next);
    if (!next) return fail(errorf("listing {}: bad next cursor", url));
    // A next link back to this page or to the folder's first page would be
    // followed for ever.
    if (*next == url || *next == locator) {
      return fail(errorf("listing {}: next page {} was listed before", url, quote(*next)));
    }
    page.NextCursor = std::move(*next);
  }
  page.Items.reserve(doc->entries.size());
  // The base URL is parsed once and shared by every entry. A parse failure surfaces only through
  // resolveLink when an entry reaches it.
  const auto base = ReferenceBase::Parse(url);
  for (RawEntry& e : doc->entries) {
    auto item = makeItem(url, base, doc->version, e);
    if (!item) return fail(item.error());
    page.Items.push_back(std::move(*item));
  }
  return page;
}

// Without a client, one is made with a 60-second limit per request and shared by the listings and
// every session this driver opens.
HTTPManifest::HTTPManifest(Config cfg)
    : client_(cfg.Client ? std::move(cfg.Client) : std::make_shared<const HTTPClient>(kDefaultTimeout)),
      userAgent_(std::move(cfg.UserAgent)),
      maxPage_(cfg.MaxPage > 0 ? cfg.MaxPage : kDefaultMaxPage) {}

Result<Page> HTTPManifest::ListPage(const Context& ctx, std::string_view locator, std::string_view cursor,
                                    int max) const {
  // The cursor is the absolute URL of the next page, so the first call fetches the locator and
  // later calls fetch the cursor.
  std::string url(cursor.empty() ? locator : cursor);
  HTTPRequest req;
  req.url = url;
  req.userAgent = userAgent_;
  ManifestHandler h(url);
  if (auto st = client_->Do(ctx, req, h); !st) {
    // A connection that closes before the announced end lost the page on
    // the way, like any other transport failure: the listing is tried again.
    if (is(st.error(), ErrUnexpectedEOF)) return fail(Unavailable(fmt::format("listing {}: answer ended early", url)));
    return fail(st.error());
  }

  // The caller's max counts only within 1..maxPage_. For example, with maxPage_ 1000, a max of 0
  // or 5000 gives 1000 and a max of 50 gives 50.
  int limit = max >= 1 && max <= maxPage_ ? max : maxPage_;
  // The locator, which is the folder's first page, is passed so that a next link back to it is
  // refused.
  return ParseManifestPage(std::move(h.bytes()), url, locator, limit);
}

Result<std::unique_ptr<Session>> HTTPManifest::Open(const Context&, std::string_view locator,
                                                    std::string_view version) const {
  // Parsing without exceptions: a malformed locator comes back discarded instead of throwing.
  json j = json::parse(locator, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("invalid http locator"));
  auto it = j.find("url");
  // Accepts the form FileLocator writes and ignores any other keys. A missing, non-string or empty
  // url is refused.
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(Error("invalid http locator"));
  }
  // No request is made here; the session fetches with this version on its first read.
  return NewHTTPSession(client_, userAgent_, it->get<std::string>(), std::string(version));
}

}  // namespace corvane::source
