#include "source/ia.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::source {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One background context serves every call; no test here cancels or sets a deadline.
auto bg = Context::background();

// Decodes form encoding: '+' becomes a space and "%XY" becomes the byte with hex value XY. For
// example, "a%2Fb+c" gives "a/b c". A '%' near the end, without two characters after it, is copied
// as it stands.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the part after '?' at each '&', and each pair at its first '=', decoding both sides. A
// key without '=' maps to "", and a repeated key keeps its last value. For example, "/p?a=1&b&a=2"
// gives {a: "2", b: ""}. A target without '?' gives an empty map.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    // When no '&' is left, rest becomes empty and the loop ends; a trailing '&' also leaves rest
    // empty, so no empty pair is read.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// A metadata answer shaped like the archive's: strings for sizes, digests
// and times, the item's own fields around the file list.
json item_doc(const std::string& id, const std::string& mediatype, json title, json files,
              std::int64_t last_updated = 1713298742) {
  // last_updated comes back in page versions. With 42, a folder's Version is
  // "item_last_updated:42", and a file without digests gets a version ending in "@42".
  return {
      {"created", 1719999999},
      {"d1", "ia801.us.archive.test"},
      {"dir", "/7/items/" + id},
      {"files", files},
      {"files_count", files.size()},
      {"item_last_updated", last_updated},
      {"item_size", 123456},
      {"metadata",
       {{"identifier", id}, {"mediatype", mediatype}, {"title", title}, {"collection", json::array({"test_shelf"})}}},
      {"server", "ia801.us.archive.test"},
      {"uniq", 1234567},
      {"workable_servers", json::array({"ia801.us.archive.test"})},
  };
}

// Builds a record with source "original" and a fixed mtime. Digests are added only when non-empty,
// so a file given neither gets a version from its mtime and the item time.
json original(const std::string& name, const std::string& size, const std::string& sha1 = "",
              const std::string& md5 = "") {
  json f = {{"name", name}, {"source", "original"}, {"mtime", "1690000000"}, {"size", size}, {"format", "Data"}};
  if (!sha1.empty()) f["sha1"] = sha1;
  if (!md5.empty()) f["md5"] = md5;
  return f;
}

// The archive's metadata, search and download services on loopback. The
// download path redirects to a data server, as the archive does; nginx plays
// that server so that ranges and validators are real.
class ArchiveService {
 public:
  // Starts the scripted origin that plays the archive, and nginx rooted at www_ as the data
  // server. It then sends requests that have no pushed response to answer(). A start failure is
  // reported through ADD_FAILURE.
  ArchiveService() {
    auto o = ScriptedOrigin::Start();
    if (!o) ADD_FAILURE() << o.error().message();
    origin_ = std::move(*o);
    auto n = NginxOrigin::Start({.root = www_.path(), .server_extra = ""});
    if (!n) ADD_FAILURE() << n.error().message();
    data_server_ = std::move(*n);
    origin_->set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  // The origin's root URL, which config() passes to drivers as BaseURL.
  std::string base() const { return origin_->url(""); }
  ScriptedOrigin& origin() { return *origin_; }

  void put_item(const std::string& id, const json& doc) { put_metadata(id, doc.dump()); }
  // Stores a raw body rather than a document, so a test can serve text that is not valid JSON.
  void put_metadata(const std::string& id, std::string body) {
    std::lock_guard g(mu_);
    metadata_[id] = std::move(body);
  }
  // Members are kept in the given order; answer() cuts them into pages by rows and page number.
  void put_collection(const std::string& id, std::vector<std::string> members) {
    std::lock_guard g(mu_);
    members_[id] = std::move(members);
  }
  // Writes the bytes under items/<id>/<name> in nginx's root, the path that download redirects
  // point at. Nested names create their folders, and trunc replaces an earlier put of the same
  // file.
  void put_file(const std::string& id, const std::string& name, const std::string& bytes) {
    fs::path p = fs::path(www_.path()) / "items" / id / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Requests received whose target begins with prefix.
  std::vector<RecordedRequest> requests(std::string_view prefix) const {
    // Matches by prefix only. For example, "/metadata/one" counts the fetches of item one;
    // "/metadata/" counts the fetches of every item.
    std::vector<RecordedRequest> out;
    for (auto& r : origin_->requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  // Runs on the origin's threads while the test may still be calling the put methods, hence the
  // lock over both maps.
  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard g(mu_);
    ScriptedResponse out;
    std::string_view target = r.target;
    if (target.starts_with("/metadata/")) {
      // The substr(10) drops "/metadata/". The identifier is decoded, so "odd%20id%2F%23%3F" finds
      // "odd id/#?". An unknown id gets "{}".
      auto it = metadata_.find(unescape(target.substr(10)));
      // The archive answers an unknown identifier with an empty object.
      out.body = it == metadata_.end() ? "{}" : it->second;
    } else if (target.starts_with("/advancedsearch.php?")) {
      auto q = query_of(target);
      // q is "collection:<id>", so dropping that prefix leaves the collection id. operator[] gives
      // an unknown collection an empty member list, which answers numFound 0.
      const auto& members = members_[q["q"].substr(std::string_view("collection:").size())];
      auto rows = std::stoul(q["rows"]);
      // Pages count from 1. With rows 100, page 3 starts at member 200.
      auto start = (std::stoul(q["page"]) - 1) * rows;
      json docs = json::array();
      // Takes members in the range [start, start + rows). For 251 members and rows 100, page 3
      // returns the last 51.
      for (auto i = start; i < members.size() && i < start + rows; ++i) docs.push_back({{"identifier", members[i]}});
      // numFound is the size of the whole collection, not of the page, as the archive reports it.
      out.body = json{{"responseHeader", {{"status", 0}, {"QTime", 3}, {"params", {{"query", q["q"]}}}}},
                      {"response", {{"numFound", members.size()}, {"start", start}, {"docs", docs}}}}
                     .dump();
    } else if (target.starts_with("/download/")) {
      // Redirects to the data server, keeping the still-escaped path after "/download/". For
      // example, "/download/shelf/disc%201/x" becomes "/items/shelf/disc%201/x", which nginx
      // decodes to the file put_file wrote.
      out.status = 302;
      out.headers = {{"Location", data_server_->url("/items/" + std::string(target.substr(10)))}};
    } else {
      out.status = 404;
    }
    return out;
  }

  // A temporary directory, used as nginx's root for the files put_file writes.
  TempDir www_;
  std::unique_ptr<ScriptedOrigin> origin_;
  std::unique_ptr<NginxOrigin> data_server_;
  // Guards metadata_ and members_ between the test thread and the origin's handler.
  std::mutex mu_;
  std::map<std::string, std::string> metadata_;
  std::map<std::string, std::vector<std::string>> members_;
};

// A clock that tests move by hand.
struct ManualClock {
  // Starts at the real time and moves only when a test adds to t. fn() captures this, so the clock
  // must outlive any driver it is given to.
  Clock::time_point t = Clock::now();
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// A null Client makes the driver build its own. Now stays null, and so uses the steady clock,
// unless a ManualClock is passed. The cache bounds keep their defaults.
InternetArchive::Config config(const ArchiveService& a, ManualClock* clock = nullptr) {
  return {.Client = nullptr,
          .UserAgent = ProductUserAgent("https://site.test", "contact via site"),
          .MaxFiles = 250000,
          .BaseURL = a.base(),
          .CollectionPage = 100,
          .Now = clock ? clock->fn() : nullptr};
}

// One line per item: name, kind, size, digest, version, locator.
std::vector<std::string> lines(const Page& p) {
  // Formats each item as name|kind|size|digest|version|locator, with "-" for an absent size. Whole
  // listings can then be compared as a list of strings.
  std::vector<std::string> out;
  for (const auto& i : p.Items) {
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", i.Name, i.IsDir ? "dir" : "file",
                              i.Size ? std::to_string(*i.Size) : "-", i.SHA256, i.Version, i.Locator));
  }
  return out;
}

// Fixed digest strings. The tests only check which of them ends up in a file's digest and version.
const std::string kSha1 = "7b33d05af6052d9f6681ce260b72971c2f0e6451";
const std::string kMd5 = "938e941642d84239192d8c59935ca72f";

// Names with '/' become folders, listed before files. Derivative and metadata records are left
// out, while a record with no source is kept. Names that are empty, absolute, contain "." or ".."
// or empty segments, or contain NUL appear in no folder. Files sort by bytes, so "Z.bin" precedes
// "b.bin".
TEST(ArchiveItem, NestedNamesBecomeFolders) {
  ArchiveService a;
  json files = json::array({
      original("a.txt", "12", kSha1, kMd5),
      original("d/b.bin", "5000000000", "", kMd5),
      original("d/e/c.bin", "3"),
      original("d/e/a.bin", "4", kSha1),
      original("d/Z.bin", "1", kSha1),
      {{"name", "d/b_thumb.jpg"}, {"source", "derivative"}, {"original", "d/b.bin"}, {"size", "99"}},
      {{"name", "shelf_files.xml"}, {"source", "metadata"}, {"md5", kMd5}},
      {{"name", "unclassified.dat"}, {"size", "7"}, {"sha1", kSha1}},
      // Records no folder can hold.
      original("", "1"),
      original("/abs.bin", "1"),
      original("../up.bin", "1"),
      original("x/../y.bin", "1"),
      original(std::string("nul\0.bin", 8), "1"),
      original("w//x.bin", "1"),
      original("v/..", "1"),
      original("./dot.bin", "1"),
      original("t/", "1"),
  });
  // The title is a list of two, and only the first entry, trimmed, becomes the page Title. Item
  // time 42 feeds the versions.
  a.put_item("shelf", item_doc("shelf", "software", json::array({" Shelf of Disks ", "Other"}), files, 42));
  InternetArchive driver(config(a));

  // Locator keys may come in any order, and an empty dir means the root.
  auto root = driver.ListPage(bg, R"({"dir":"","item":"shelf"})", "", 0);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->Title, "Shelf of Disks");
  EXPECT_EQ(root->Version, "item_last_updated:42");
  // An item folder is always a single page, so no cursor follows.
  EXPECT_EQ(root->NextCursor, "");
  EXPECT_EQ(lines(*root), (std::vector<std::string>{
                              R"(d|dir|-|||{"item":"shelf","dir":"d"})",
                              "a.txt|file|12|sha1:" + kSha1 + "|sha1:" + kSha1 + R"(|{"item":"shelf","name":"a.txt"})",
                              "unclassified.dat|file|7|sha1:" + kSha1 + "|sha1:" + kSha1 +
                                  R"(|{"item":"shelf","name":"unclassified.dat"})",
                          }));

  auto d = driver.ListPage(bg, R"({"item":"shelf","dir":"d"})", "", 0);
  ASSERT_TRUE(d) << d.error().message();
  // Only the root folder carries the item's Title.
  EXPECT_EQ(d->Title, "");
  EXPECT_EQ(d->Version, "item_last_updated:42");
  EXPECT_EQ(lines(*d), (std::vector<std::string>{
                           R"(e|dir|-|||{"item":"shelf","dir":"d/e"})",
                           "Z.bin|file|1|sha1:" + kSha1 + "|sha1:" + kSha1 + R"(|{"item":"shelf","name":"d/Z.bin"})",
                           "b.bin|file|5000000000|md5:" + kMd5 + "|md5:" + kMd5 +
                               R"(|{"item":"shelf","name":"d/b.bin"})",
                       }));

  // c.bin has no sha1 or md5, so its digest is empty and its version is
  // "mtime:<mtime>@<item_last_updated>". a.bin, with sha1, sorts first.
  auto e = driver.ListPage(bg, R"({"item":"shelf","dir":"d/e"})", "", 0);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(lines(*e), (std::vector<std::string>{
                           "a.bin|file|4|sha1:" + kSha1 + "|sha1:" + kSha1 + R"(|{"item":"shelf","name":"d/e/a.bin"})",
                           R"(c.bin|file|3||mtime:1690000000@42|{"item":"shelf","name":"d/e/c.bin"})",
                       }));

  // A folder that no file name reaches lists as empty; it is not an error.
  auto missing = driver.ListPage(bg, R"({"item":"shelf","dir":"no/such"})", "", 0);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->Items.empty());

  // Four listings, including the empty one, needed a single fetch of the item's metadata.
  auto reqs = a.requests("/metadata/");
  ASSERT_EQ(reqs.size(), 1u) << "one metadata request serves every folder of the item";
  EXPECT_EQ(reqs[0].target, "/metadata/shelf");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Corvane/0.1 (+https://site.test; contact via site)");
}

// A size is accepted as a non-negative integer, or a decimal string that fits. Negatives,
// fractions, empty or mixed strings, null and overflowing values all leave Size absent. mtime may
// be a string or a number. An empty or non-string sha1 falls back to md5.
TEST(ArchiveItem, SizesVersionsAndTitles) {
  struct Case {
    json record;  // without its name
    std::string size;
    std::string version;
    std::string digest;
  };
  const Case cases[] = {
      {{{"size", "1234"}}, "1234", "mtime:@7", ""},
      {{{"size", 1234}}, "1234", "mtime:@7", ""},
      {{{"size", "0"}}, "0", "mtime:@7", ""},
      {{{"size", nullptr}}, "-", "mtime:@7", ""},
      {{{"size", -5}}, "-", "mtime:@7", ""},
      {{{"size", "-5"}}, "-", "mtime:@7", ""},
      {{{"size", 1.5}}, "-", "mtime:@7", ""},
      {{{"size", ""}}, "-", "mtime:@7", ""},
      {{{"size", "12ab"}}, "-", "mtime:@7", ""},
      {{{"size", "99999999999999999999"}}, "-", "mtime:@7", ""},
      {{{"mtime", "1490311667"}}, "-", "mtime:1490311667@7", ""},
      {{{"mtime", 1490311667}}, "-", "mtime:1490311667@7", ""},
      {{{"mtime", nullptr}}, "-", "mtime:@7", ""},
      {{{"sha1", kSha1}, {"md5", kMd5}, {"mtime", "1"}}, "-", "sha1:" + kSha1, "sha1:" + kSha1},
      {{{"sha1", ""}, {"md5", kMd5}}, "-", "md5:" + kMd5, "md5:" + kMd5},
      {{{"sha1", 5}, {"md5", kMd5}}, "-", "md5:" + kMd5, "md5:" + kMd5},
  };
  json files = json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json r = cases[i].record;
    // Names are zero-padded ("f00" to "f15") so that byte order equals case order; the
    // index-by-index check below relies on this.
    r["name"] = fmt::format("f{:02}", i);
    files.push_back(r);
  }
  ArchiveService a;
  a.put_item("sizes", item_doc("sizes", "data", "Sizes", files, 7));
  InternetArchive driver(config(a));
  auto page = driver.ListPage(bg, R"({"item":"sizes"})", "", 0);
  ASSERT_TRUE(page) << page.error().message();
  // No record here is dropped, whatever its size or digest fields.
  ASSERT_EQ(page->Items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Item& it = page->Items[i];
    SCOPED_TRACE(cases[i].record.dump());
    EXPECT_EQ(it.Size ? std::to_string(*it.Size) : "-", cases[i].size);
    EXPECT_EQ(it.Version, cases[i].version);
    EXPECT_EQ(it.SHA256, cases[i].digest);
  }

  struct TitleCase {
    json title;
    std::string want;
  };
  // An array title takes its first element only when that element is a string. An empty array, a
  // number first, or null all give "". A plain string title is trimmed.
  const TitleCase titles[] = {
      {json::array({"A", "B"}), "A"}, {"  Plain  ", "Plain"}, {json::array(), ""}, {json::array({5, "B"}), ""},
      {nullptr, ""},
  };
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    std::string id = fmt::format("titled{}", i);
    a.put_item(id, item_doc(id, "data", titles[i].title, json::array({original("f", "1")})));
    // Each title uses a fresh id, so the same driver fetches each item rather than serving a
    // cached one.
    auto p = driver.ListPage(bg, json{{"item", id}, {"dir", ""}}.dump(), "", 0);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Title, titles[i].want) << titles[i].title.dump();
  }
}

TEST(ArchiveItem, MetadataIsCachedForTenMinutes) {
  ArchiveService a;
  a.put_item("one", item_doc("one", "data", "One", json::array({original("d/f", "1")})));
  a.put_item("two", item_doc("two", "data", "Two", json::array({original("f", "1")})));
  ManualClock clock;
  InternetArchive driver(config(a, &clock));
  auto list = [&](const char* locator) {
    auto p = driver.ListPage(bg, locator, "", 0);
    EXPECT_TRUE(p) << p.error().message();
  };

  list(R"({"item":"one"})");
  list(R"({"item":"one","dir":"d"})");
  // One second short of the TTL, the entry still serves item one, including a folder already
  // listed.
  clock.t += kMetadataTTL - std::chrono::seconds(1);
  list(R"({"item":"one","dir":"d"})");
  EXPECT_EQ(a.requests("/metadata/one").size(), 1u);

  list(R"({"item":"two"})");
  EXPECT_EQ(a.requests("/metadata/two").size(), 1u) << "each item has its own entry";

  // Now the age equals kMetadataTTL exactly, which counts as expired. Both listings that follow
  // share one new fetch.
  clock.t += std::chrono::seconds(1);
  list(R"({"item":"one"})");
  list(R"({"item":"one","dir":"d"})");
  EXPECT_EQ(a.requests("/metadata/one").size(), 2u) << "ten minutes later the item is fetched again, once";

  // A failed fetch leaves nothing behind to serve.
  ScriptedResponse unavailable;
  // This 503 answers the next metadata request, the one triggered after the clock moves past the
  // TTL.
  unavailable.status = 503;
  a.origin().push(unavailable);
  clock.t += kMetadataTTL;
  EXPECT_FALSE(driver.ListPage(bg, R"({"item":"one"})", "", 0));
  list(R"({"item":"one"})");
  // Fetches go 2, then 3 for the failed one, then 4: the failure left no entry, so the next
  // listing fetched again.
  EXPECT_EQ(a.requests("/metadata/one").size(), 4u);
}

TEST(ArchiveItem, MetadataCacheIsBoundedLeastRecentlyUsedFirst) {
  ArchiveService a;
  // Items of about 40 KiB each in the cache: 40 files of 1000-byte names.
  auto item = [&](const std::string& id, int files) {
    json list = json::array();
    // Each name is a four-digit index plus 996 'x', 1000 bytes long. The names are therefore
    // unique and sort by index.
    for (int i = 0; i < files; ++i) list.push_back(original(fmt::format("{:04}", i) + std::string(996, 'x'), "1"));
    a.put_item(id, item_doc(id, "data", id, list));
  };
  for (const char* id : {"one", "two", "three"}) item(id, 40);
  item("huge", 200);
  item("tiny", 1);
  auto fetches = [&](const std::string& id) { return a.requests("/metadata/" + id).size(); };
  auto list = [](InternetArchive& d, const std::string& id) {
    auto p = d.ListPage(bg, R"({"item":")" + id + R"("})", "", 0);
    EXPECT_TRUE(p) << p.error().message();
  };

  {
    SCOPED_TRACE("bound by entries");
    auto cfg = config(a);
    // With room for two entries, adding a third evicts the least recently used one.
    cfg.MaxCachedItems = 2;
    InternetArchive d(cfg);
    list(d, "one");
    list(d, "two");
    // Listing one again moves it ahead of two, so three then displaces two rather than one.
    list(d, "one");  // one is now the most recently used
    list(d, "three");
    list(d, "one");
    EXPECT_EQ(fetches("one"), 1u);
    list(d, "two");
    EXPECT_EQ(fetches("two"), 2u) << "the least recently used went";
  }
  {
    SCOPED_TRACE("bound by bytes");  // the counts go on from the first part
    auto cfg = config(a);
    // A 64 KiB bound holds one 40 KiB item plus tiny, but not two 40 KiB items. Listing three
    // evicts one. Listing tiny keeps tiny ahead of three, so listing one again evicts three,
    // giving one its third fetch overall.
    cfg.MaxCacheBytes = 64 << 10;
    InternetArchive d(cfg);
    list(d, "one");
    list(d, "tiny");
    list(d, "three");
    list(d, "tiny");
    list(d, "one");
    EXPECT_EQ(fetches("one"), 3u) << "one item of 40 KiB and the tiny one fit, not two";
    EXPECT_EQ(fetches("tiny"), 1u);
    // huge, at about 200 KiB, is above the bound and is not kept, so both listings fetch it.
    // Storing it also does not evict one, whose count stays at 3.
    list(d, "huge");
    list(d, "huge");
    EXPECT_EQ(fetches("huge"), 2u) << "an item above the bound is not kept";
    list(d, "one");
    EXPECT_EQ(fetches("one"), 3u) << "and displaces nothing";
  }
}

TEST(ArchiveItem, MetadataFailures) {
  ArchiveService a;
  InternetArchive driver(config(a));
  // An unknown id (answered "{}"), a dark item and an empty file list all give this one not-found
  // error.
  const std::string dark_message = "source object not found: item gone has no file records (missing or dark)";

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    const ErrorKind* kind;  // null: a plain error
  };
  // 503, 429 and 500 are transient and say so. Other statuses are plain errors naming the item.
  // Bodies that are not an object, or whose files is not an array, are plain errors too.
  const Case cases[] = {
      {"busy", 503, "", "source unavailable: metadata API returned 503 (backing off)", &ErrSourceUnavailable},
      {"rate limited", 429, "", "source unavailable: metadata API returned 429 (backing off)", &ErrSourceUnavailable},
      {"server error", 500, "", "source unavailable: metadata API returned 500 (backing off)", &ErrSourceUnavailable},
      {"not found status", 404, "", "metadata API returned 404 for gone", nullptr},
      {"forbidden", 403, "", "metadata API returned 403 for gone", nullptr},
      {"unknown identifier", 200, "{}", dark_message, &ErrObjectNotFound},
      {"dark", 200, R"({"is_dark": true, "metadata": {"identifier": "gone", "mediatype": "texts"}})", dark_message,
       &ErrObjectNotFound},
      {"empty file list", 200, item_doc("gone", "audio", "Gone", json::array()).dump(), dark_message,
       &ErrObjectNotFound},
      {"not an object", 200, "[]", "metadata for gone: not a JSON object", nullptr},
      {"files not a list", 200, R"({"files": {"name": "a"}})", "metadata for gone: files is not an array", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse r;
    r.status = c.status;
    r.body = c.body;
    a.origin().push(r);
    auto page = driver.ListPage(bg, R"({"item":"gone"})", "", 0);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.message);
    // Each error is checked against both kinds, so none can carry the wrong kind or both. Because
    // failures are never cached, each pushed response meets a fresh fetch.
    EXPECT_EQ(is(page.error(), ErrSourceUnavailable), c.kind == &ErrSourceUnavailable);
    EXPECT_EQ(is(page.error(), ErrObjectNotFound), c.kind == &ErrObjectNotFound);
  }

  // A cut-off document and text that is not JSON both surface nlohmann's parse_error message after
  // "metadata for gone: ", and neither counts as transient.
  for (std::string body : {std::string(R"({"files": [{"name": )"), std::string("nonsense")}) {
    ScriptedResponse r;
    r.body = body;
    a.origin().push(r);
    auto page = driver.ListPage(bg, R"({"item":"gone"})", "", 0);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().message().starts_with("metadata for gone: [json.exception.parse_error"))
        << page.error().message();
    EXPECT_FALSE(is(page.error(), ErrSourceUnavailable));
  }

  ScriptedResponse cut;
  cut.body = item_doc("gone", "data", "Gone", json::array({original("f", "1")})).dump();
  // The declared length is 100 bytes more than the body, so the body ends early and the read fails
  // with "unexpected EOF".
  cut.content_length = cut.body.size() + 100;
  a.origin().push(cut);
  auto page = driver.ListPage(bg, R"({"item":"gone"})", "", 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "metadata for gone: unexpected EOF");

  // A collection without files of its own is not missing.
  a.put_item("shelf-coll", item_doc("shelf-coll", "collection", "Shelf", json::array()));
  a.put_collection("shelf-coll", {"x"});
  auto coll = driver.ListPage(bg, R"({"item":"shelf-coll"})", "", 0);
  ASSERT_TRUE(coll) << coll.error().message();
  EXPECT_EQ(coll->Items.size(), 1u);

  // Identifiers travel as one escaped path segment.
  a.put_item("odd id/#?", item_doc("odd id/#?", "data", "Odd", json::array({original("f", "1")})));
  // The identifier is sent as one escaped path segment: space as %20, '/' as %2F, '#' as %23 and
  // '?' as %3F. answer() decodes it back.
  ASSERT_TRUE(driver.ListPage(bg, json{{"item", "odd id/#?"}}.dump(), "", 0));
  EXPECT_EQ(a.requests("/metadata/odd").at(0).target, "/metadata/odd%20id%2F%23%3F");
}

// Exactly MaxFiles records are accepted. One more is refused with a plain, non-transient error
// that names both counts.
TEST(ArchiveItem, FileBound) {
  ArchiveService a;
  auto cfg = config(a);
  cfg.MaxFiles = 3;
  InternetArchive driver(cfg);
  json files = json::array({original("a", "1"), original("b", "1"), original("c", "1")});
  a.put_item("three", item_doc("three", "data", "", files));
  EXPECT_TRUE(driver.ListPage(bg, R"({"item":"three"})", "", 0));
  files.push_back(original("d", "1"));
  a.put_item("four", item_doc("four", "data", "", files));
  auto page = driver.ListPage(bg, R"({"item":"four"})", "", 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "item four has 4 files, bound 3");
  EXPECT_FALSE(is(page.error(), ErrSourceUnavailable));
}

// The origin is started only to get a free URL and is gone by the end of the block, so connecting
// fails. The 5-second client bounds the attempt, and the error counts as source unavailable.
TEST(ArchiveItem, UnreachableArchiveIsTransient) {
  std::string base;
  {
    auto o = ScriptedOrigin::Start();
    ASSERT_TRUE(o);
    base = (*o)->url("");
  }
  InternetArchive driver({.Client = std::make_shared<const HTTPClient>(std::chrono::seconds(5)),
                          .UserAgent = "ua",
                          .MaxFiles = 10,
                          .BaseURL = base,
                          .CollectionPage = 10,
                          .Now = nullptr});
  auto page = driver.ListPage(bg, R"({"item":"x"})", "", 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(is(page.error(), ErrSourceUnavailable)) << page.error().message();
  EXPECT_TRUE(page.error().message().starts_with("source unavailable: GET ")) << page.error().message();
}

// Messages name only the host of BaseURL, without scheme, port or path. ListPage needs a non-empty
// string item, a string dir if dir is given, and a boolean collection if that is given. Open also
// needs a string name.
TEST(ArchiveLocators, RefusedWithTheArchiveHost) {
  InternetArchive driver({.Client = nullptr,
                          .UserAgent = "ua",
                          .MaxFiles = 10,
                          .BaseURL = "https://archive.example:8443/",
                          .CollectionPage = 10,
                          .Now = nullptr});
  for (const char* bad : {"", "shelf", "[]", "{}", R"({"item": ""})", R"({"item": 5})", R"({"item": "a", "dir": 1})",
                          R"({"item": "a", "collection": "yes"})"}) {
    auto page = driver.ListPage(bg, bad, "", 0);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().message(), "invalid archive.example locator") << bad;
  }
  for (const char* bad : {"", "{}", R"({"item": "a"})", R"({"name": "f"})", R"({"item": "", "name": "f"})",
                          R"({"item": "a", "name": 3})"}) {
    auto s = driver.Open(bg, bad, "v");
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "invalid archive.example file locator") << bad;
  }
}

// 251 members are found, including the collection itself, which the listing skips. Pages of 100
// come with cursors "page:2", "page:3" and then "". Every entry is a folder whose locator names
// only the member.
TEST(ArchiveCollection, MembersInPages) {
  ArchiveService a;
  std::vector<std::string> members;
  for (int i = 0; i < 250; ++i) members.push_back(fmt::format("m{:03}", i));
  // Index 120 falls on the second page, so skipping the collection itself leaves that page with 99
  // folders.
  members.insert(members.begin() + 120, "big");  // the search can find the collection itself
  a.put_collection("big", members);
  a.put_item("big", item_doc("big", "collection", "Big Collection",
                             json::array({original("big_logo.jpg", "10"), original("extras/notes.txt", "5")})));
  InternetArchive driver(config(a));

  std::vector<std::string> listed, cursors;
  std::string cursor;
  // The loop stops at five rounds, so a cursor that never empties cannot run forever.
  for (int n = 0; n < 5; ++n) {
    auto page = driver.ListPage(bg, R"({"dir":"","item":"big"})", cursor, 0);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Version, "collection:big:numFound=251");
    EXPECT_EQ(page->Title, "");
    for (const auto& it : page->Items) {
      EXPECT_TRUE(it.IsDir);
      EXPECT_EQ(it.Locator, R"({"item":")" + it.Name + R"("})");
      listed.push_back(it.Name);
    }
    cursor = page->NextCursor;
    cursors.push_back(cursor);
    if (cursor.empty()) break;
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"page:2", "page:3", ""}));
  members.erase(members.begin() + 120);
  EXPECT_EQ(listed, members);

  auto searches = a.requests("/advancedsearch.php");
  ASSERT_EQ(searches.size(), 3u);
  // The search asks for identifiers only, as JSON, sorted by identifier, with page and rows taken
  // from the cursor and CollectionPage.
  EXPECT_EQ(searches[0].target,
            "/advancedsearch.php?fl%5B%5D=identifier&output=json&page=1&q=collection%3Abig&rows=100"
            "&sort%5B%5D=identifier+asc");
  EXPECT_EQ(query_of(searches[2].target)["page"], "3");
  EXPECT_EQ(searches[2].header("User-Agent"), "Corvane/0.1 (+https://site.test; contact via site)");
  // Deciding that big is a collection took one metadata fetch, reused by all three pages; members'
  // metadata is not fetched.
  EXPECT_EQ(a.requests("/metadata/").size(), 1u);

  // A folder inside the collection item shows its files; the collection
  // flag lists the members whatever the folder.
  auto extras = driver.ListPage(bg, R"({"item":"big","dir":"extras"})", "", 0);
  ASSERT_TRUE(extras) << extras.error().message();
  ASSERT_EQ(extras->Items.size(), 1u);
  EXPECT_EQ(extras->Items[0].Name, "notes.txt");
  auto flagged = driver.ListPage(bg, R"({"item":"big","dir":"extras","collection":true})", "", 0);
  ASSERT_TRUE(flagged) << flagged.error().message();
  EXPECT_EQ(flagged->Items.size(), 100u);
}

TEST(ArchiveCollection, MembersAndCursors) {
  ArchiveService a;
  a.put_item("c", item_doc("c", "collection", "C", json::array()));
  // Members that are empty, contain '/', '\\' or NUL, are "." or "..", or are the collection
  // itself are left out. Only sub-coll and zeta remain, and both are shown as folders.
  a.put_collection("c", {"", "a/b", "a\\b", std::string("a\0b", 3), ".", "..", "c", "sub-coll", "zeta"});
  a.put_item("sub-coll", item_doc("sub-coll", "collection", "Sub", json::array()));
  a.put_collection("sub-coll", {"inner"});
  a.put_item("zeta", item_doc("zeta", "movies", "Zeta", json::array({original("z.mp4", "9", kSha1)})));
  InternetArchive driver(config(a));

  auto page = driver.ListPage(bg, R"({"item":"c"})", "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(lines(*page), (std::vector<std::string>{R"(sub-coll|dir|-|||{"item":"sub-coll"})",
                                                    R"(zeta|dir|-|||{"item":"zeta"})"}));
  EXPECT_EQ(page->NextCursor, "");

  // A member lists as what it is: a collection's members, an item's files.
  auto sub = driver.ListPage(bg, R"({"item":"sub-coll"})", "", 0);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(lines(*sub), std::vector<std::string>{R"(inner|dir|-|||{"item":"inner"})"});
  auto zeta = driver.ListPage(bg, R"({"item":"zeta"})", "", 0);
  ASSERT_TRUE(zeta) << zeta.error().message();
  EXPECT_EQ(zeta->Title, "Zeta");
  ASSERT_EQ(zeta->Items.size(), 1u);
  EXPECT_EQ(zeta->Items[0].Name, "z.mp4");

  struct CursorCase {
    const char* cursor;
    const char* page;
  };
  // Only "page:N" with N of 1 or more selects page N; any other cursor starts again at page 1.
  for (auto c : {CursorCase{"page:7", "7"}, CursorCase{"bogus", "1"}, CursorCase{"page:x", "1"},
                 CursorCase{"page:0", "1"}, CursorCase{"page:-2", "1"}}) {
    ASSERT_TRUE(driver.ListPage(bg, R"({"item":"c"})", c.cursor, 0));
    EXPECT_EQ(query_of(a.requests("/advancedsearch.php").back().target)["page"], c.page) << c.cursor;
  }

  // A search that stops returning members ends the listing even when its
  // count promises more.
  ScriptedResponse short_answer;
  // An empty page at page 2 ends the listing even though numFound is 900. The version still
  // reports 900.
  short_answer.body = R"({"response": {"numFound": 900, "start": 0, "docs": []}})";
  a.origin().push(short_answer);
  auto last = driver.ListPage(bg, R"({"item":"c"})", "page:2", 0);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->NextCursor, "");
  EXPECT_EQ(last->Version, "collection:c:numFound=900");
}

TEST(ArchiveCollection, SearchFailures) {
  ArchiveService a;
  a.put_item("c", item_doc("c", "collection", "C", json::array()));
  InternetArchive driver(config(a));
  // The metadata is cached first, so each pushed response below meets the search request, not a
  // metadata fetch.
  ASSERT_TRUE(driver.ListPage(bg, R"({"item":"c"})", "", 0));  // metadata now cached

  struct Case {
    int status;
    std::string body;
    std::string message;  // a prefix when it ends with ": "
    bool transient;
  };
  // 503 and 429 from search are transient. A 400, HTML instead of JSON, or JSON without a response
  // object are plain errors.
  const Case cases[] = {
      {503, "", "source unavailable: search API returned 503", true},
      {429, "", "source unavailable: search API returned 429", true},
      {400, "", "search API returned 400", false},
      {200, "<html>", "search API: [json.exception.parse_error", false},
      {200, R"({"error": "bad query"})", "search API: answer has no response", false},
  };
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.status = c.status;
    r.body = c.body;
    a.origin().push(r);
    auto page = driver.ListPage(bg, R"({"item":"c"})", "", 0);
    ASSERT_FALSE(page) << c.status;
    EXPECT_TRUE(page.error().message().starts_with(c.message)) << page.error().message();
    EXPECT_EQ(is(page.error(), ErrSourceUnavailable), c.transient) << c.status;
  }
}

TEST(ArchiveFiles, ReadFromTheDownloadPath) {
  ArchiveService a;
  std::string bytes;
  // The bytes cycle through 'a' to 'z', so a range taken from the wrong offset would not match.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
  a.put_file("shelf", "disc 1/game #1.bin", bytes);
  a.put_item("shelf", item_doc("shelf", "software", "Shelf",
                               json::array({original("disc 1/game #1.bin", std::to_string(bytes.size()), kSha1),
                                            original("disc 1/lost.bin", "10", kSha1)})));
  InternetArchive driver(config(a));
  auto page = driver.ListPage(bg, R"({"item":"shelf","dir":"disc 1"})", "", 0);
  ASSERT_TRUE(page) << page.error().message();
  // lost.bin is listed because listing uses metadata alone; its bytes were never put.
  ASSERT_EQ(page->Items.size(), 2u);
  const Item& game = page->Items[0];
  EXPECT_EQ(game.Name, "game #1.bin");

  auto s = driver.Open(bg, game.Locator, game.Version);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(a.requests("/download/").empty()) << "Open makes no request";

  StringWriter part;
  // Asking for 300 bytes at offset 1000 sends the inclusive range bytes=1000-1299.
  auto f = (*s)->FetchRange(bg, 1000, 300, part);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(f.n, 300);
  EXPECT_EQ(part.bytes, bytes.substr(1000, 300));
  ASSERT_NE((*s)->Pinning(), nullptr);
  // The validators pinned come from the data server reached through the redirect, not from the
  // download path itself.
  EXPECT_FALSE((*s)->Pinning()->PinState().ETag.empty()) << "the data server's validators are pinned";

  StringWriter whole;
  f = (*s)->FetchWhole(bg, whole);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(whole.bytes, bytes);
  EXPECT_TRUE((*s)->Close());

  auto downloads = a.requests("/download/");
  ASSERT_EQ(downloads.size(), 2u);
  // The path is escaped segment by segment: the '/' between folder and file stays, while space
  // becomes %20 and '#' becomes %23.
  EXPECT_EQ(downloads[0].target, "/download/shelf/disc%201/game%20%231.bin");
  EXPECT_EQ(downloads[0].header("Range"), "bytes=1000-1299");
  EXPECT_EQ(downloads[1].header("User-Agent"), "Corvane/0.1 (+https://site.test; contact via site)");

  auto lost = driver.Open(bg, page->Items[1].Locator, page->Items[1].Version);
  ASSERT_TRUE(lost);
  StringWriter none;
  f = (*lost)->FetchWhole(bg, none);
  ASSERT_TRUE(f.err);
  // Open succeeds for a file that is not there, since it makes no request; the not-found error
  // appears only at the first fetch.
  EXPECT_TRUE(is(*f.err, ErrObjectNotFound)) << f.err->message();
}

}  // namespace
}  // namespace corvane::source
