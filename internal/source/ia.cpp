/*
 * Browses and opens archive items through three endpoints: item metadata, advanced search for
 * collection members, and download for file bytes. ListPage decodes a JSON locator and gets the
 * item's metadata through metadata(). That result comes from an LRU cache bounded by entry count
 * and estimated bytes and expiring after kMetadataTTL, or else is fetched, parsed and arranged
 * into a folder tree once. A collection root is listed page by page from search results; any other
 * folder comes from that tree by ItemFolderPage. Open turns a file locator into a download URL
 * with each path part escaped and hands it to NewHTTPSession. cache_, uses_ and cacheBytes_ are
 * shared state guarded by mu_.
 */
#include "source/ia.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "source/text.h"

namespace corvane::source {

namespace {

using nlohmann::json;

// The defaults apply when the config gives no client, or a file bound or collection page size of
// zero or less.
constexpr auto kDefaultTimeout = std::chrono::seconds(600);
constexpr int kDefaultMaxFiles = 250000;
constexpr int kDefaultCollectionPage = 100;

// A body that cannot be read as the answer it should be: cut off by the
// connection or larger than its cap. Callers name the API in front of it.
const ErrorKind ErrBadBody{"unreadable body"};

// The unreserved characters of RFC 3986, the only ones written through without escaping.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Text as one URL path segment: everything but the unreserved characters
// percent-encoded, so '/', '?', '#' and '%' in names stay part of the name.
std::string escapeSegment(std::string_view s) {
  // For example, "a b/c" becomes "a%20b%2Fc", so the slash stays inside the one segment.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Text as a form-encoded query key or value (a blank becomes '+').
std::string escapeQuery(std::string_view s) {
  // For example, "a b&c" becomes "a+b%26c".
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Keys sorted, keys and values escaped, pairs joined with '&'.
std::string encodeQuery(std::map<std::string, std::string> params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += escapeQuery(k) + "=" + escapeQuery(v);
  }
  return out;
}

// The host of an origin URL, without scheme, port or path.
std::string hostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// The whole text must be one integer that fits in int64, with at most a leading '-'. Empty text,
// "12a" or an out-of-range value give nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Strips every leading and trailing quote, so "\"\"5\"" gives "5".
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A field that the archive writes as a string, a number or null, as text:
// strings without their surrounding quotes, numbers as written, null and
// anything else empty.
std::string looseText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return std::string(trimQuotes(it->get_ref<const std::string&>()));
  // A number comes back as the library prints it, so 1024 gives "1024".
  if (it->is_number()) return it->dump();
  return {};
}

// A field that should be a string; anything else reads as empty.
std::string stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The identifiers and paths that address one folder or file of the archive.
struct IaLocator {
  std::string item;
  std::string dir;
  std::string name;
  bool collection = false;

  std::string encode() const {
    // Keeps insertion order and leaves empty fields out, so a folder encodes as {"item":…,"dir":…}
    // with the same bytes every time. Invalid UTF-8 is replaced during dump rather than throwing.
    nlohmann::ordered_json j = {{"item", item}};
    if (!dir.empty()) j["dir"] = dir;
    if (!name.empty()) j["name"] = name;
    if (collection) j["collection"] = true;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  static std::optional<IaLocator> decode(std::string_view text) {
    // Parses without exceptions. Missing or null fields stay empty, but a field of the wrong type
    // rejects the whole locator.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    IaLocator l;
    for (auto [key, field] : {std::pair{"item", &l.item}, std::pair{"dir", &l.dir}, std::pair{"name", &l.name}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    if (auto it = j.find("collection"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::nullopt;
      l.collection = it->get<bool>();
    }
    return l;
  }
};

// A name the archive lists that this system can show: none of its parts is
// empty, "." or ".." (the kept records can still hold "a//b" or "a/.."),
// since each part becomes the name of a folder or file.
bool showablePath(std::string_view name) {
  // Walks the path part by part. "a//b" fails on its empty middle part, and "a/" fails on its
  // empty last part.
  for (;;) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Reads one answer into memory after check has accepted its status.
class BodyHandler final : public HTTPResponseHandler {
 public:
  // Keeps check by reference, so the function must outlive the handler; fetchBody passes its own
  // parameter, which it does.
  BodyHandler(std::int64_t limit, const std::function<Status(int)>& check) : limit_(limit), check_(check) {}

  Result<Next> head(const HTTPResponseHead& h) override {
    // A rejected status fails before any body byte is taken in.
    if (auto st = check_(h.status); !st) return fail(st.error());
    return Next::Continue;
  }

  Result<Next> body(const char* data, std::size_t n) override {
    // Checked before appending. With a limit of 10, 8 bytes held and 3 arriving, 11 exceeds the
    // limit and the read fails.
    if (static_cast<std::int64_t>(body_.size() + n) > limit_) {
      return fail(Error::ofKind(ErrBadBody, fmt::format("body exceeds {} bytes", limit_)));
    }
    body_.append(data, n);
    return Next::Continue;
  }

  std::string& bytes() { return body_; }

 private:
  std::int64_t limit_;
  const std::function<Status(int)>& check_;
  std::string body_;
};

// Reads one answer into memory; the status goes through check first.
Result<std::string> fetchBody(const Context& ctx, const HTTPClient& client, const std::string& ua,
                               const std::string& url, std::int64_t limit, const std::function<Status(int)>& check) {
  HTTPRequest req;
  req.url = url;
  req.userAgent = ua;
  BodyHandler h(limit, check);
  if (auto st = client.Do(ctx, req, h); !st) {
    // An early end becomes ErrBadBody so callers can name their API; status and cap failures pass
    // through with their own kinds.
    if (is(st.error(), ErrUnexpectedEOF)) return fail(Error::ofKind(ErrBadBody, st.error().message()));
    return fail(st.error());
  }
  return std::move(h.bytes());
}

Result<json> parseObject(std::string_view body) {
  try {
    // This form of parse throws on malformed input, which is caught below and reported as a bad
    // body.
    auto doc = json::parse(body);
    if (!doc.is_object()) return fail(Error::ofKind(ErrBadBody, "not a JSON object"));
    return doc;
  } catch (const json::exception& e) {
    return fail(Error::ofKind(ErrBadBody, e.what()));
  }
}

}  // namespace

// The cached metadata of one item.
struct IaFile {
  std::string Name;  // path inside the item, '/'-separated
  // Left empty when the record's size is absent, unparsable or negative.
  std::optional<std::int64_t> Size;
  std::string MD5;
  std::string SHA1;
  std::string MTime;
  std::string Source;  // the archive's file class: original, derivative, metadata
};

struct iaItem {
  std::string ID;
  std::string Title;
  // Taken from item_last_updated; 0 when that is missing or not an integer. It forms part of every
  // page and file version.
  std::int64_t LastUpdated = 0;
  std::string Server;
  std::vector<IaFile> Files;
  // Set by metadata() after parsing and compared with kMetadataTTL on later lookups.
  Clock::time_point FetchedAt;
  bool IsCollection = false;

  // The shown files (originals and unclassified ones) arranged by folder,
  // built once per fetch so that listing each folder of a large item does
  // not scan every record again.
  struct Folder {
    std::set<std::string> dirs;      // subfolder names, byte order
    std::vector<std::size_t> files;  // indices into Files, by full name
  };
  std::map<std::string, Folder> folders;  // by path; "" is the item's root
  std::int64_t Bytes = 0;                 // the memory it holds, estimated once arranged

  // Counts capacity plus the terminator only for strings longer than 15 bytes, which it takes as
  // the inline size.
  static std::int64_t heap(const std::string& s) {
    return s.capacity() > 15 ? static_cast<std::int64_t>(s.capacity()) + 1 : 0;  // beyond the inline buffer
  }
  // Must run after arrange, since it counts the folder tree as well as the records.
  void measure() {
    constexpr std::int64_t kNode = 48;  // a map or set node's own links
    Bytes = static_cast<std::int64_t>(sizeof(iaItem)) + heap(ID) + heap(Title) + heap(Server);
    Bytes += static_cast<std::int64_t>(Files.capacity() * sizeof(IaFile));
    for (const auto& f : Files) Bytes += heap(f.Name) + heap(f.MD5) + heap(f.SHA1) + heap(f.MTime) + heap(f.Source);
    for (const auto& [path, folder] : folders) {
      Bytes += kNode + static_cast<std::int64_t>(sizeof(path) + sizeof(folder)) + heap(path);
      Bytes += static_cast<std::int64_t>(folder.files.capacity() * sizeof(std::size_t));
      for (const auto& d : folder.dirs) Bytes += kNode + static_cast<std::int64_t>(sizeof(d)) + heap(d);
    }
  }

  // Keeps records whose source is "original" or empty and whose path is showable, then sorts them
  // stably by name so each folder's files come out in name order. For "a/b/c.txt", the root gets
  // dir "a", folder "a" gets dir "b", and folder "a/b" gets the file's index.
  void arrange() {
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < Files.size(); ++i) {
      const auto& f = Files[i];
      if ((f.Source.empty() || f.Source == "original") && showablePath(f.Name)) shown.push_back(i);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [&](std::size_t a, std::size_t b) { return Files[a].Name < Files[b].Name; });
    // The root always exists, so an item with no shown files still lists as an empty root.
    folders[""];
    for (std::size_t i : shown) {
      std::string_view name = Files[i].Name;
      std::size_t start = 0;
      for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
        auto parent = name.substr(0, start == 0 ? 0 : start - 1);
        folders[std::string(parent)].dirs.emplace(name.substr(start, slash - start));
        start = slash + 1;
      }
      folders[std::string(name.substr(0, start == 0 ? 0 : start - 1))].files.push_back(i);
    }
  }
};

namespace {

Result<std::shared_ptr<iaItem>> parseMetadata(const std::string& id, std::string body, int maxFiles) {
  auto doc = parseObject(body);
  // Releases the text as soon as the tree is built, since the two would otherwise both be held at
  // once.
  std::string().swap(body);  // the tree holds it all now
  if (!doc) return fail(wrap(doc.error(), "metadata for {}", id));

  const json* meta = nullptr;
  if (auto it = doc->find("metadata"); it != doc->end() && it->is_object()) meta = &*it;
  std::string mediatype = meta ? stringField(*meta, "mediatype") : std::string();
  const json* files = nullptr;
  if (auto it = doc->find("files"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return fail(errorf("metadata for {}: files is not an array", id));
    files = &*it;
  }
  // Only a collection may come without file records; any other item without them is reported as
  // not found.
  if ((!files || files->empty()) && mediatype != "collection") {
    return fail(Error::ofKind(
        ErrObjectNotFound,
        fmt::format("{}: item {} has no file records (missing or dark)", ErrObjectNotFound.text, id)));
  }
  if (files && files->size() > static_cast<std::size_t>(maxFiles)) {
    return fail(errorf("item {} has {} files, bound {}", id, files->size(), maxFiles));
  }

  auto item = std::make_shared<iaItem>();
  item->ID = id;
  if (meta) {
    if (auto t = meta->find("title"); t != meta->end()) {
      // The title may be a single value or a list, of which the first entry is used if it is a
      // string.
      const json* first = t->is_array() && !t->empty() ? &(*t)[0] : &*t;
      if (first->is_string()) item->Title = std::string(trim(first->get_ref<const std::string&>()));
    }
  }
  if (auto lu = parseDecimal(looseText(*doc, "item_last_updated"))) item->LastUpdated = *lu;
  item->Server = stringField(*doc, "server");
  item->IsCollection = mediatype == "collection";
  if (files) {
    item->Files.reserve(files->size());
    for (const auto& rec : *files) {
      if (!rec.is_object()) continue;
      IaFile f;
      f.Name = stringField(rec, "name");
      // Drops names that are empty, hold a NUL, start with '/' or contain "../". Other odd paths
      // are kept here and hidden later by showablePath.
      if (f.Name.empty() || f.Name.find('\0') != std::string::npos || f.Name.starts_with('/') ||
          f.Name.find("../") != std::string::npos) {
        continue;
      }
      f.MD5 = stringField(rec, "md5");
      f.SHA1 = stringField(rec, "sha1");
      f.Source = stringField(rec, "source");
      f.MTime = looseText(rec, "mtime");
      if (auto size = parseDecimal(looseText(rec, "size")); size && *size >= 0) f.Size = size;
      item->Files.push_back(std::move(f));
    }
  }
  // Arranged first and measured second, so the size estimate includes the folder tree.
  item->arrange();
  item->measure();
  return item;
}

}  // namespace

// The same parse as metadata() performs, handed out as const; FetchedAt is left at its default.
Result<std::shared_ptr<const iaItem>> ParseItemMetadata(const std::string& id, std::string body, int maxFiles) {
  auto item = parseMetadata(id, std::move(body), maxFiles);
  if (!item) return fail(item.error());
  return std::shared_ptr<const iaItem>(std::move(*item));
}

bool IsCollection(const iaItem& item) { return item.IsCollection; }

// Lists subfolders first, in byte order, then files in name order. A folder that does not exist
// gives an empty page that still carries the item's version, and only the root page carries the
// title.
Page ItemFolderPage(const iaItem& item, const std::string& dir) {
  Page page;
  page.Version = fmt::format("item_last_updated:{}", item.LastUpdated);
  if (dir.empty()) page.Title = item.Title;
  auto folder = item.folders.find(dir);
  if (folder == item.folders.end()) return page;

  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  page.Items.reserve(folder->second.dirs.size() + folder->second.files.size());
  for (const auto& name : folder->second.dirs) {
    Item d;
    d.Name = name;
    d.IsDir = true;
    d.Locator = IaLocator{.item = item.ID, .dir = prefix + name, .name = "", .collection = false}.encode();
    page.Items.push_back(std::move(d));
  }
  for (std::size_t i : folder->second.files) {
    const IaFile& f = item.Files[i];
    Item file;
    // Strips the folder prefix, so in dir "a/b" the name "a/b/c.txt" shows as "c.txt".
    file.Name = f.Name.substr(prefix.size());
    file.Size = f.Size;
    // SHA-1 wins over MD5, and either checksum serves as both the hash and the version. Without a
    // checksum the version is the file's mtime joined with the item's LastUpdated.
    if (!f.SHA1.empty()) {
      file.SHA256 = "sha1:" + f.SHA1;
      file.Version = file.SHA256;
    } else if (!f.MD5.empty()) {
      file.SHA256 = "md5:" + f.MD5;
      file.Version = file.SHA256;
    } else {
      file.Version = fmt::format("mtime:{}@{}", f.MTime, item.LastUpdated);
    }
    file.Locator = IaLocator{.item = item.ID, .dir = "", .name = f.Name, .collection = false}.encode();
    page.Items.push_back(std::move(file));
  }
  return page;
}

Result<Page> ParseSearchPage(const std::string& id, std::int64_t pageNo, int rows, std::string body) {
  auto doc = parseObject(body);
  std::string().swap(body);
  if (!doc) return fail(wrap(doc.error(), "search API"));
  auto response = doc->find("response");
  if (response == doc->end() || !response->is_object()) return fail(Error("search API: answer has no response"));
  std::int64_t found = 0;
  // numFound may arrive as a string or a number; unreadable counts are taken as 0.
  if (auto n = parseDecimal(looseText(*response, "numFound"))) found = *n;

  Page page;
  page.Version = fmt::format("collection:{}:numFound={}", id, found);
  std::size_t returned = 0;
  if (auto docs = response->find("docs"); docs != response->end() && docs->is_array()) {
    for (const auto& d : *docs) {
      if (!d.is_object()) continue;
      auto it = d.find("identifier");
      if (it == d.end() || !it->is_string()) continue;
      // Counted before the name filter, so a page whose names are all skipped still counts as
      // having returned results.
      ++returned;
      const auto& member = it->get_ref<const std::string&>();
      // Names that cannot be a folder of their own, and the collection
      // listing itself, which would nest forever.
      if (member.empty() || member == "." || member == ".." || member == id ||
          member.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        continue;
      }
      Item m;
      m.Name = member;
      m.IsDir = true;
      m.Locator = IaLocator{.item = member, .dir = "", .name = "", .collection = false}.encode();
      page.Items.push_back(std::move(m));
    }
  }
  // pageNo * rows < found, without overflow for any count the answer claims.
  const bool more = rows > 0 && found > 0 && pageNo >= 1 && pageNo <= (found - 1) / rows &&
                    pageNo < std::numeric_limits<std::int64_t>::max();
  // An empty page ends paging even when numFound claims more.
  if (more && returned > 0) page.NextCursor = fmt::format("page:{}", pageNo + 1);
  return page;
}

// A negative cache bound becomes 0, which caches nothing. A byte bound of 0 likewise keeps every
// item out, since each estimate includes sizeof(iaItem).
InternetArchive::InternetArchive(Config cfg)
    : client_(cfg.Client ? std::move(cfg.Client) : std::make_shared<const HTTPClient>(kDefaultTimeout)),
      userAgent_(std::move(cfg.UserAgent)),
      maxFiles_(cfg.MaxFiles > 0 ? cfg.MaxFiles : kDefaultMaxFiles),
      baseUrl_(std::move(cfg.BaseURL)),
      collectionPage_(cfg.CollectionPage > 0 ? cfg.CollectionPage : kDefaultCollectionPage),
      now_(std::move(cfg.Now)),
      maxCached_(std::max(cfg.MaxCachedItems, 0)),
      maxCacheBytes_(std::max<std::int64_t>(cfg.MaxCacheBytes, 0)) {
  while (baseUrl_.ends_with('/')) baseUrl_.pop_back();
  // Trailing slashes are stripped above so that paths join with exactly one '/'; the host names
  // this source in locator errors.
  host_ = hostOf(baseUrl_);
}

InternetArchive::~InternetArchive() = default;

// An injected clock, when given, drives cache expiry.
Clock::time_point InternetArchive::now() const { return now_ ? now_() : Clock::now(); }

Result<std::shared_ptr<const iaItem>> InternetArchive::metadata(const Context& ctx, const std::string& id) const {
  {
    std::lock_guard g(mu_);
    // A fresh hit moves to the front of uses_, the most-recent end, and an expired entry is
    // dropped before refetching.
    if (auto it = cache_.find(id); it != cache_.end()) {
      if (now() - it->second.item->FetchedAt < kMetadataTTL) {
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return it->second.item;
      }
      forget(it);
    }
  }

  // 429 and 5xx map to Unavailable; any other status other than 200 is a plain error naming the
  // item.
  std::function<Status(int)> check = [&](int status) -> Status {
    if (status == 200) return ok();
    if (status == 429 || status >= 500) {
      return fail(Unavailable(fmt::format("metadata API returned {} (backing off)", status)));
    }
    return fail(errorf("metadata API returned {} for {}", status, id));
  };
  // mu_ is not held during the fetch, so two callers can fetch the same id at once; remember keeps
  // the later result.
  auto body = fetchBody(ctx, *client_, userAgent_, baseUrl_ + "/metadata/" + escapeSegment(id),
                         kMaxMetadataBytes, check);
  if (!body) {
    if (is(body.error(), ErrBadBody)) return fail(wrap(body.error(), "metadata for {}", id));
    return fail(body.error());
  }
  auto parsed = parseMetadata(id, std::move(*body), maxFiles_);
  if (!parsed) return fail(parsed.error());
  auto item = std::move(*parsed);
  // Stamped while the item is still mutable; it is shared only as const after this.
  item->FetchedAt = now();

  std::shared_ptr<const iaItem> shared(std::move(item));
  remember(id, shared);
  return shared;
}

// Evicts from the back, the least recently used end, until both bounds hold. The new entry alone
// is at most maxCacheBytes_ and maxCached_ is at least 1 here, so eviction always stops before
// reaching it.
void InternetArchive::remember(const std::string& id, std::shared_ptr<const iaItem> item) const {
  std::lock_guard g(mu_);
  if (auto it = cache_.find(id); it != cache_.end()) forget(it);  // a later fetch replaces an earlier one
  if (maxCached_ == 0 || item->Bytes > maxCacheBytes_) return;
  cacheBytes_ += item->Bytes;
  uses_.push_front(id);
  cache_.emplace(id, Cached{std::move(item), uses_.begin()});
  while (static_cast<int>(cache_.size()) > maxCached_ || cacheBytes_ > maxCacheBytes_) {
    forget(cache_.find(uses_.back()));
  }
}

// Keeps cacheBytes_ and uses_ in step with cache_; callers must hold mu_.
void InternetArchive::forget(std::map<std::string, Cached>::iterator it) const {
  cacheBytes_ -= it->second.item->Bytes;
  uses_.erase(it->second.use);
  cache_.erase(it);
}

Result<Page> InternetArchive::ListPage(const Context& ctx, std::string_view locator, std::string_view cursor,
                                       int) const {
  auto loc = IaLocator::decode(locator);
  if (!loc || loc->item.empty()) return fail(errorf("invalid {} locator", host_));
  auto item = metadata(ctx, loc->item);
  if (!item) return fail(item.error());
  // A collection is listed by search when the locator asks for it or at the collection item's own
  // root; a folder path inside it is listed from its files instead.
  if (loc->collection || ((*item)->IsCollection && loc->dir.empty())) {
    return listCollection(ctx, loc->item, cursor);
  }

  return ItemFolderPage(**item, loc->dir);
}

Result<Page> InternetArchive::listCollection(const Context& ctx, const std::string& id,
                                             std::string_view cursor) const {
  // Only "page:N" with N of at least 1 is honoured; "page:0", junk or no cursor start at page 1.
  std::int64_t pageNo = 1;
  if (cursor.starts_with("page:")) {
    if (auto n = parseDecimal(cursor.substr(5)); n && *n >= 1) pageNo = *n;
  }
  std::string query = encodeQuery({
      {"q", "collection:" + id},
      {"fl[]", "identifier"},
      {"rows", std::to_string(collectionPage_)},
      {"page", std::to_string(pageNo)},
      {"sort[]", "identifier asc"},
      {"output", "json"},
  });
  // Same status split as metadata(): 429 and 5xx are Unavailable, and any other failing status is
  // a plain error.
  std::function<Status(int)> check = [](int status) -> Status {
    if (status == 200) return ok();
    if (status == 429 || status >= 500) return fail(Unavailable(fmt::format("search API returned {}", status)));
    return fail(errorf("search API returned {}", status));
  };
  auto body = fetchBody(ctx, *client_, userAgent_, baseUrl_ + "/advancedsearch.php?" + query, kMaxSearchBytes,
                         check);
  if (!body) {
    if (is(body.error(), ErrBadBody)) return fail(wrap(body.error(), "search API"));
    return fail(body.error());
  }
  return ParseSearchPage(id, pageNo, collectionPage_, std::move(*body));
}

Result<std::unique_ptr<Session>> InternetArchive::Open(const Context&, std::string_view locator,
                                                       std::string_view version) const {
  auto loc = IaLocator::decode(locator);
  if (!loc || loc->item.empty() || loc->name.empty()) return fail(errorf("invalid {} file locator", host_));
  // Item and each '/'-separated part of the name are escaped one by one, so slashes stay
  // separators. Item "x y" with name "d/a b.txt" gives /download/x%20y/d/a%20b.txt.
  std::string url = baseUrl_ + "/download/" + escapeSegment(loc->item);
  std::string_view name = loc->name;
  for (;;) {
    auto slash = name.find('/');
    url += '/';
    url += escapeSegment(name.substr(0, slash));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  // The version is handed to the session unchanged.
  return NewHTTPSession(client_, userAgent_, std::move(url), std::string(version));
}

}  // namespace corvane::source
