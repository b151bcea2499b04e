/*
 * Tests the manifest driver at several levels. Listing runs against a real nginx that serves files
 * written into one temporary folder shared by the whole suite. Status and transport handling run
 * against a scripted origin that is given one answer per request. Other tests cover file locators,
 * Open and the capability set. Each listing test writes its documents with serve and then lists
 * them with list or with ListPage directly, passing a cursor when it needs one.
 */
#include "source/httpmanifest.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::source {
namespace {

using nlohmann::json;

// Manifests served by a real nginx; each test writes its own documents.
class ManifestListing : public ::testing::Test {
 protected:
  // Runs once for the suite. release hands the server to the static raw pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto o = NginxOrigin::Start({.root = dir_->path(), .server_extra = ""});
    ASSERT_TRUE(o) << o.error().message();
    nginx_ = o->release();
  }
  // Deletes the server before the folder it serves.
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }

  // Writes the document at path (below the served folder); returns its URL.
  std::string serve(const std::string& path, const std::string& body) {
    // path is appended as text, so it must begin with "/"; for example "/c/page1.json" lands under
    // the folder's c subfolder.
    std::filesystem::path p = dir_->path() + path;
    std::filesystem::create_directories(p.parent_path());
    // Truncating lets the looped tests serve new bodies under the same path, replacing the
    // previous document.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
    return nginx_->url(path);
  }
  std::string serve(const std::string& path, const json& doc) { return serve(path, doc.dump()); }

  // An empty cursor makes ListPage fetch the locator itself. A max of 0 falls outside 1..MaxPage,
  // so the driver's MaxPage applies.
  Result<Page> list(const std::string& url, int max = 0) { return driver_.ListPage(ctx_, url, "", max); }

  // The url equals the name, so it resolves relative to the page's own URL.
  static json file_entry(const std::string& name) { return {{"name", name}, {"type", "file"}, {"url", name}}; }

  static TempDir* dir_;
  static NginxOrigin* nginx_;
  // A null Client makes the driver build its own client, as the header describes.
  HTTPManifest driver_{{.Client = nullptr, .UserAgent = ProductUserAgent("https://site.test"), .MaxPage = 1000}};
  Context ctx_ = Context::background();
};

TempDir* ManifestListing::dir_ = nullptr;
NginxOrigin* ManifestListing::nginx_ = nullptr;

TEST_F(ManifestListing, PageOfFilesAndDirectories) {
  // Relative links resolve against the page URL: "page2.json" becomes /c/page2.json,
  // "games/index.json" becomes /c/games/index.json, and "../big.iso" climbs to /big.iso. The
  // absolute mirror URL is kept as is.
  std::string url = serve("/c/page1.json",
                          json{
                              {"version", "7"},
                              {"name", "Collection"},
                              {"title", "  The Collection  "},
                              {"next", "page2.json"},
                              {"entries",
                               {
                                   {{"name", "games"}, {"type", "dir"}, {"list", "games/index.json"}},
                                   {{"name", "a.bin"}, {"type", "file"}, {"url", "files/a.bin"}},
                                   {{"name", "empty.bin"},
                                    {"type", "file"},
                                    {"url", "https://mirror.test/empty.bin"},
                                    {"size", 0},
                                    {"sha256", "e3b0c442"}},
                                   {{"name", "big.iso"}, {"type", "file"}, {"url", "../big.iso"}, {"size", 5000000000}},
                               }},
                          });
  auto page = list(url);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Title, "The Collection");
  EXPECT_EQ(page->Version, "7");
  EXPECT_EQ(page->NextCursor, nginx_->url("/c/page2.json"));
  ASSERT_EQ(page->Items.size(), 4u);

  const Item& dir = page->Items[0];
  EXPECT_EQ(dir.Name, "games");
  EXPECT_TRUE(dir.IsDir);
  EXPECT_EQ(dir.Locator, nginx_->url("/c/games/index.json"));

  const Item& a = page->Items[1];
  EXPECT_FALSE(a.IsDir);
  // A missing size stays absent instead of becoming 0, while the explicit 0 below is kept as 0.
  EXPECT_EQ(a.Size, std::nullopt);
  EXPECT_EQ(a.SHA256, "");
  // Without a sha256, a file's version is "listing:" followed by the page version. With one, the
  // hash itself is the version (see empty.Version).
  EXPECT_EQ(a.Version, "listing:7");
  EXPECT_EQ(json::parse(a.Locator), (json{{"url", nginx_->url("/c/files/a.bin")}}));

  const Item& empty = page->Items[2];
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(empty.SHA256, "e3b0c442");
  EXPECT_EQ(empty.Version, "e3b0c442");
  // The locator is compared as exact text: compact JSON holding only the url.
  EXPECT_EQ(empty.Locator, R"({"url":"https://mirror.test/empty.bin"})");

  // A size above the 32-bit range must survive intact.
  EXPECT_EQ(page->Items[3].Size, 5000000000);
  EXPECT_EQ(json::parse(page->Items[3].Locator)["url"], nginx_->url("/big.iso"));
}

TEST_F(ManifestListing, TitleFallsBackToNameAndLastPageHasNoCursor) {
  struct Case {
    json doc;
    const char* title;
  };
  // A blank title falls back to the trimmed name; when both are empty the title is "". No case has
  // "next" or "entries", so the cursor and the item list stay empty.
  const Case cases[] = {
      {{{"name", " Named "}, {"title", "   "}}, "Named"},
      {{{"name", ""}, {"title", ""}}, ""},
      {{{"version", "1"}}, ""},
  };
  for (const auto& c : cases) {
    auto page = list(serve("/titles.json", c.doc));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Title, c.title) << c.doc.dump();
    EXPECT_EQ(page->NextCursor, "");
    EXPECT_TRUE(page->Items.empty());
  }
}

TEST_F(ManifestListing, BadlyEncodedNameStillLists) {
  // The name holds a byte that is not valid UTF-8. The page still lists, and the expected Name has
  // a substitute sequence in that byte's place.
  auto page = list(serve("/latin1.json",
                         std::string("{\"entries\": [{\"name\": \"caf\xe9\", \"type\": \"file\", \"url\": \"c\"}]}")));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "caf\xef\xbf\xbd");
}

TEST_F(ManifestListing, CursorNamesThePage) {
  std::string first = serve("/p/1.json", json{{"version", "a"}, {"next", "/p/2.json"}, {"entries", {file_entry("x")}}});
  std::string second = serve("/p/2.json", json{{"version", "b"}, {"entries", {file_entry("y")}}});
  // A non-empty cursor decides which page is fetched. The locator still names the first page,
  // which the loop test relies on.
  auto page = driver_.ListPage(ctx_, first, second, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "y");
  EXPECT_EQ(page->Items[0].Version, "listing:b");
}

TEST_F(ManifestListing, OneBadEntryRefusesThePage) {
  std::string base = nginx_->url("/bad.json");
  struct Case {
    json entry;
    std::string message;
  };
  // Name, type and URL checks each refuse the page. The expected texts for dir and file URL errors
  // carry no "listing <url>:" prefix. A NUL byte in a name is shown escaped.
  const Case cases[] = {
      {file_entry("a/b"), "listing " + base + ": unsafe entry name \"a/b\""},
      {file_entry("."), "listing " + base + ": unsafe entry name \".\""},
      {file_entry(".."), "listing " + base + ": unsafe entry name \"..\""},
      {{{"type", "file"}, {"url", "x"}}, "listing " + base + ": unsafe entry name \"\""},
      {file_entry(std::string("a\0b", 3)), "listing " + base + ": unsafe entry name \"a\\x00b\""},
      {{{"name", "d"}, {"type", "link"}}, "listing " + base + ": unknown entry type \"link\""},
      {{{"name", "d"}}, "listing " + base + ": unknown entry type \"\""},
      {{{"name", "d"}, {"type", "dir"}}, "bad dir list url for \"d\""},
      {{{"name", "d"}, {"type", "dir"}, {"list", "%zz"}}, "bad dir list url for \"d\""},
      {{{"name", "f"}, {"type", "file"}}, "bad file url for \"f\""},
      {{{"name", "f"}, {"type", "file"}, {"url", "a\tb"}}, "bad file url for \"f\""},
      {{{"name", "f"}, {"type", "file"}, {"url", "f"}, {"size", -1}}, "negative size for \"f\""},
  };
  for (const auto& c : cases) {
    // The bad entry sits between two good ones, so a refusal shows that one entry sinks the whole
    // page rather than being skipped.
    serve("/bad.json", json{{"version", "1"}, {"entries", {file_entry("good"), c.entry, file_entry("also-good")}}});
    auto page = list(base);
    ASSERT_FALSE(page) << c.entry.dump();
    EXPECT_EQ(page.error().message(), c.message);
    // These are content errors, not outages, so they must not be marked for retry.
    EXPECT_FALSE(is(page.error(), ErrSourceUnavailable));
  }
}

TEST_F(ManifestListing, BadNextCursor) {
  // The next link cannot be parsed as a URL, so the cursor is refused rather than returned.
  std::string url = serve("/next.json", json{{"next", "http://[::1"}, {"entries", json::array()}});
  auto page = list(url);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "listing " + url + ": bad next cursor");
}

// A next link that leads back to the page itself or to the first page is
// refused, so preparation does not list the same pages for ever.
TEST_F(ManifestListing, NextLinkLoopingBackIsRefused) {
  // The page names itself as next, which is refused on the first listing.
  std::string self = serve("/loop/self.json", json{{"version", "1"}, {"next", "self.json"}, {"entries", {file_entry("s")}}});
  auto page = list(self);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "listing " + self + ": next page \"" + self + "\" was listed before");
  EXPECT_FALSE(is(page.error(), ErrSourceUnavailable)) << "not retried";

  std::string a = serve("/loop/a.json", json{{"version", "1"}, {"next", "b.json"}, {"entries", {file_entry("a")}}});
  std::string b = serve("/loop/b.json", json{{"version", "1"}, {"next", "a.json"}, {"entries", {file_entry("b")}}});
  // Listing a alone succeeds and returns b as the cursor. Listing b with a as the first page then
  // refuses, because b's next is a.
  auto first = list(a);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->NextCursor, b);
  auto second = driver_.ListPage(ctx_, a, b, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listing " + b + ": next page \"" + a + "\" was listed before");
}

TEST_F(ManifestListing, PageLimit) {
  json entries = json::array();
  // 1001 entries is one more than the default MaxPage of 1000.
  for (int i = 0; i < 1001; ++i) entries.push_back(file_entry("f" + std::to_string(i)));
  std::string url = serve("/many.json", json{{"version", "1"}, {"entries", entries}});

  struct Case {
    int max;
    int limit;  // 0: accepted
  };
  // max values of 0, -1 and 5000 fall outside 1..1000, so the limit is 1000; max 3 lowers it to 3.
  // In every case the page is refused whole, never cut short.
  for (Case c : {Case{0, 1000}, Case{-1, 1000}, Case{5000, 1000}, Case{1000, 1000}, Case{3, 3}}) {
    auto page = list(url, c.max);
    ASSERT_FALSE(page) << c.max;
    EXPECT_EQ(page.error().message(), fmt::format("listing {}: page has 1001 entries, limit {}", url, c.limit));
  }
  HTTPManifest roomy({.Client = nullptr, .UserAgent = "ua", .MaxPage = 2000});
  auto page = roomy.ListPage(ctx_, url, "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Items.size(), 1001u);
  // With MaxPage 2000, an explicit max of 1001 is in range and accepts all entries.
  EXPECT_TRUE(roomy.ListPage(ctx_, url, "", 1001));
}

TEST_F(ManifestListing, InvalidDocuments) {
  // kMaxManifestBytes spaces plus the JSON text push the body just past 8 << 20 = 8388608 bytes.
  std::string filler(kMaxManifestBytes, ' ');
  struct Case {
    std::string body;
    std::string cause;  // the text after "invalid manifest: "; empty: any
  };
  // Empty and truncated bodies only need the "invalid manifest: " prefix; the parser's own wording
  // is not pinned. 18446744073709551615 exceeds the largest int64, hence "out of range".
  const Case cases[] = {
      {"", ""},
      {"{\"entries\": [", ""},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"version": 7})", "version is not a string"},
      {R"({"entries": {}})", "entries is not an array"},
      {R"({"entries": [5]})", "entries[0] is not an object"},
      {R"({"entries": [{"name": 5}]})", "entries[0].name is not a string"},
      {R"({"entries": [{"name": "f", "type": "file", "url": "f", "size": 1.5}]})", "entries[0].size is not an integer"},
      {R"({"entries": [{"name": "f", "type": "file", "url": "f", "size": 18446744073709551615}]})",
       "entries[0].size is out of range"},
      // A valid document made larger than the cap by white space.
      {R"({"version": "1"})" + filler, "body exceeds 8388608 bytes"},
  };
  for (const auto& c : cases) {
    std::string url = serve("/invalid.json", c.body);
    auto page = list(url);
    ASSERT_FALSE(page) << c.body.substr(0, 80);
    std::string prefix = "listing " + url + ": invalid manifest: ";
    EXPECT_TRUE(page.error().message().starts_with(prefix)) << page.error().message();
    if (!c.cause.empty()) {
      EXPECT_EQ(page.error().message(), prefix + c.cause);
    }
  }
}

TEST_F(ManifestListing, MissingPageIsNotFound) {
  // nginx's 404 for an absent file maps to ErrObjectNotFound.
  auto page = list(nginx_->url("/no/such/page.json"));
  ASSERT_FALSE(page);
  EXPECT_TRUE(is(page.error(), ErrObjectNotFound));
}

TEST(ManifestListingStatus, StatusesAndTransport) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin) << origin.error().message();
  HTTPManifest driver({.Client = nullptr, .UserAgent = ProductUserAgent("https://site.test"), .MaxPage = 1000});
  std::string url = (*origin)->url("/m.json");
  auto ctx = Context::background();

  struct Case {
    int status;
    std::string message;
    bool transient;
  };
  // 429 and the 5xx codes are transient and marked ErrSourceUnavailable. 404 becomes the generic
  // not-found error. Other statuses, even a successful 204, are plain failures.
  const Case cases[] = {
      {404, "source object not found", false},
      {429, "source unavailable: listing " + url + " returned 429", true},
      {500, "source unavailable: listing " + url + " returned 500", true},
      {503, "source unavailable: listing " + url + " returned 503", true},
      {403, "listing " + url + " returned 403", false},
      {204, "listing " + url + " returned 204", false},
  };
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.status = c.status;
    // The body is a valid empty manifest, so only the status can cause the failure.
    r.body = "{}";
    (*origin)->push(r);
    auto page = driver.ListPage(ctx, url, "", 0);
    ASSERT_FALSE(page) << c.status;
    EXPECT_EQ(page.error().message(), c.message);
    EXPECT_EQ(is(page.error(), ErrSourceUnavailable), c.transient) << c.status;
  }

  // A body cut off by the connection was lost on the way: preparation
  // tries the listing again.
  ScriptedResponse cut;
  // The declared Content-Length of 1000 exceeds the body actually sent, so the read ends early.
  cut.body = R"({"version": "1", "entries": [)";
  cut.content_length = 1000;
  (*origin)->push(cut);
  auto page = driver.ListPage(ctx, url, "", 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "source unavailable: listing " + url + ": answer ended early");
  EXPECT_TRUE(is(page.error(), ErrSourceUnavailable));

  // Every request so far, including the cut one, used GET and the product user agent.
  for (const auto& r : (*origin)->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "Corvane/0.1 (+https://site.test)");
  }

  origin->reset();
  // After reset the listing fails in transport rather than on a status. That failure too counts as
  // unavailable and names the method in its message.
  page = driver.ListPage(ctx, url, "", 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(is(page.error(), ErrSourceUnavailable));
  EXPECT_TRUE(page.error().message().starts_with("source unavailable: GET ")) << page.error().message();
}

TEST(ManifestOpen, FileLocators) {
  HTTPManifest driver({.Client = nullptr, .UserAgent = "ua", .MaxPage = 1000});
  auto ctx = Context::background();
  // A bare URL, a JSON string, an object with no url or an empty url, a non-string url, null and
  // an array are all refused with the same message.
  for (const char* bad : {"", "https://h/f.bin", R"("https://h/f.bin")", "{}", R"({"url": ""})", R"({"url": 5})",
                          R"({"url": null})", "[]"}) {
    auto s = driver.Open(ctx, bad, "v");
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "invalid http locator");
  }

  // Stored locators are JSON documents with the URL as given, whatever it holds.
  for (std::string url : {"https://h/a%20b/f.bin?x=1&y=/2", "https://h/\"q\"\\", "https://h/caf\xC3\xA9\t"}) {
    // FileLocator must equal nlohmann's compact dump, so quotes, backslashes, tabs and non-ASCII
    // bytes are escaped exactly as that library does.
    nlohmann::json want = {{"url", url}};
    EXPECT_EQ(FileLocator(url), want.dump()) << url;
  }

  // Open makes no request; the first fetch does.
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  std::string url = (*origin)->url("/f.bin");
  // Any version text is accepted here; Open only parses the locator.
  auto s = driver.Open(ctx, FileLocator(url), "listing:1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*origin)->requests().empty());

  ScriptedResponse r;
  r.body = "hello";
  (*origin)->push(r);
  StringWriter w;
  // The first request happens here: the whole body is fetched. The session also offers pinning and
  // closes without error.
  auto f = (*s)->FetchWhole(ctx, w);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(w.bytes, "hello");
  EXPECT_NE((*s)->Pinning(), nullptr);
  EXPECT_TRUE((*s)->Close());
}

TEST(Capabilities, FixedSetInDeclaredOrder) {
  // The serialized field order is part of the expected text, so reordering the capabilities breaks
  // this test.
  EXPECT_EQ(to_json(EngineCapabilities()),
            R"({"enumeration":true,"version_pinning":true,"ranged_retrieval":true,)"
            R"("independent_range_verification":false,"whole_file_verification":true,"resume":true,)"
            R"("peer_serving":false})");
}

}  // namespace
}  // namespace corvane::source
