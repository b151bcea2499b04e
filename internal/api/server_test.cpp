// The API over real sockets, on a real engine, reading from a real nginx and
// from origins that misbehave on purpose.
#include "api/api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HTTPAnswer;
using testing::HTTPCall;
using testing::httpDo;

// One background context, handed to every engine and server call in this file and to the one
// timeout made from it in the warming test.
auto bg = Context::background();

// Fills n bytes from a generator seeded with seed, keeping the low byte of each output, so a test
// can compare any served range with a substring of what it wrote. Equal seeds give equal bytes,
// and the ranges test relies on seeds 7 and 8 giving different contents of the same size.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// An engine on a temporary data directory with the API in front of it.
struct Daemon {
  // The engine's data sits under dir/"data"; some tests reach past the API into its staging
  // directory and its corvane.db file there.
  TempDir dir;
  std::unique_ptr<engine::Engine> e;
  std::unique_ptr<Server> s;

  // Most of these tests read through the origin, so by default small files
  // are not downloaded whole on their first read.
  explicit Daemon(Server::Options opts = {}, std::int64_t wholeFileLimit = -1) {
    auto opened = engine::Engine::Open(bg, {.DataDir = dir / "data", .WholeFileLimit = wholeFileLimit});
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    e = std::move(*opened);
    if (auto st = e->Start(bg); !st) ADD_FAILURE() << st.error().message();
    auto started = Server::Start(bg, *e, std::move(opts));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    s = std::move(*started);
  }
  // Closes the server before the engine it serves; both results are ignored.
  ~Daemon() {
    if (s) (void)s->Close();
    if (e) (void)e->Close();
  }

  std::string url(const std::string& path) const { return "http://" + s->Addr() + path; }

  // Appends the bearer token to a copy of the caller's headers. A body is sent only for POST and
  // PATCH, so one passed with GET, HEAD or DELETE is dropped.
  HTTPAnswer call(std::string method, const std::string& path, std::string body = "",
                  std::vector<std::string> headers = {}) const {
    headers.push_back("Authorization: Bearer " + s->Token());
    HTTPCall c{.method = std::move(method), .url = url(path), .headers = std::move(headers), .body = std::move(body)};
    c.sendBody = c.method == "POST" || c.method == "PATCH";
    return httpDo(c);
  }

  // A body that is not JSON becomes a non-fatal failure showing the path, status, body and
  // transport error. A null JSON value is then returned so the test carries on.
  json callJSON(std::string method, const std::string& path, std::string body = "") const {
    auto a = call(std::move(method), path, std::move(body));
    try {
      return json::parse(a.body);
    } catch (...) {
      ADD_FAILURE() << path << ": " << a.status << " " << a.body << a.error;
      return nullptr;
    }
  }

  // Attaches a link and waits until its preparation finished.
  json attach(const std::string& link) const {
    // Posts the link with the label "Shelf" and expects 201, then polls the new source by its
    // source_id until its state reads "prepared". It returns that last polled source, or the
    // creation answer if preparation never finished within the wait.
    auto a = call("POST", "/v1/sources", json{{"input", link}, {"label", "Shelf"}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    auto src = json::parse(a.body);
    json now;
    if (waitUntil("the source to be prepared", [&] {
          now = callJSON("GET", "/v1/sources/" + src["source_id"].get<std::string>());
          return now["state"] == "prepared";
        })) {
      return now;
    }
    ADD_FAILURE() << "never prepared: " << a.body;
    return src;
  }

  // The path goes into the query as it is, which suits the plain names these tests use. An answer
  // without entry_id, such as an error body, gives an empty string.
  std::string entryID(const std::string& sourceID, const std::string& path) const {
    auto j = callJSON("GET", "/v1/entries/by-path?source=" + sourceID + "&path=" + path);
    return j.value("entry_id", "");
  }
};

// A collection served by nginx: a manifest at /m.json with files and one
// folder.
struct Collection {
  // The files are written here, and nginx serves this directory as its root.
  TempDir root;
  std::unique_ptr<NginxOrigin> nginx;
  // Maps each relative file name to its content; tests slice expected ranges out of it.
  std::map<std::string, std::string> files;

  // A name's part before the first slash is dropped, and its file goes into the one folder, always
  // called "sub", which has its own manifest. For example, {"a.bin", "sub/c.dat"} makes m.json
  // list a.bin and a dir "sub" whose list is sub/m.json. That folder manifest lists c.dat with url
  // "c.dat", relative to the folder's manifest. Each size is the content's byte count, and extra
  // is passed to nginx as server_extra.
  explicit Collection(std::map<std::string, std::string> f, std::string extra = "") : files(std::move(f)) {
    json entries = json::array();
    json sub = json::array();
    for (const auto& [name, data] : files) {
      writeFile(root / name, data);
      auto slash = name.find('/');
      if (slash == std::string::npos) {
        entries.push_back({{"name", name}, {"type", "file"}, {"url", name}, {"size", data.size()}});
      } else {
        sub.push_back({{"name", name.substr(slash + 1)}, {"type", "file"}, {"url", name.substr(slash + 1)},
                       {"size", data.size()}});
      }
    }
    // The folder is listed only when some name had a slash, so a flat collection has files alone.
    if (!sub.empty()) {
      entries.push_back({{"name", "sub"}, {"type", "dir"}, {"list", "sub/m.json"}});
      writeFile(root / "sub/m.json", json{{"version", "1"}, {"entries", sub}}.dump());
    }
    // The root manifest, with its title, is written after the folder's and before nginx starts, so
    // every file exists by the first request.
    writeFile(root / "m.json", json{{"version", "1"}, {"title", "Test shelf"}, {"entries", entries}}.dump());
    auto started = NginxOrigin::Start({.root = root.path(), .server_extra = std::move(extra)});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    nginx = std::move(*started);
  }
  // The link a source is attached by: the root manifest's URL on the running nginx.
  std::string link() const { return nginx->url("/m.json"); }
};

// Each rejected address also names an endpoint file, so the test can check that a refused start
// writes none. The rejected forms are the wildcard, a LAN address, another 127 address, IPv6
// loopback in long form, a host without a port, an empty host, a name other than localhost, and an
// extra colon.
TEST(Server, ListenAddressMustBeLoopback) {
  TempDir dir;
  auto e = engine::Engine::Open(bg, {.DataDir = dir.path()});
  ASSERT_TRUE(e);
  for (std::string bad : {"0.0.0.0:0", "192.168.1.5:0", "127.0.0.2:0", "[0:0:0:0:0:0:0:1]:0", "localhost", ":0",
                          "example.test:0", "127.0.0.1:0:0"}) {
    auto s = Server::Start(bg, **e, {.Listen = bad, .EndpointFiles = {dir / ("x-" + bad)}});
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "listen address must be loopback: \"" + bad + "\"");
    EXPECT_FALSE(std::filesystem::exists(dir / ("x-" + bad)));
  }
  for (std::string good : {"127.0.0.1:0", "localhost:0", "[::1]:0", ""}) {
    auto s = Server::Start(bg, **e, {.Listen = good});
    ASSERT_TRUE(s) << good << ": " << s.error().message();
    EXPECT_NE((*s)->Port(), 0);
    EXPECT_EQ((*s)->Addr(), good == "[::1]:0" ? "[::1]:" + std::to_string((*s)->Port())
                                             : "127.0.0.1:" + std::to_string((*s)->Port()));
    // A health call over each listener shows that it serves and takes its own token.
    auto a = httpDo({.url = "http://" + (*s)->Addr() + "/v1/health",
                     .headers = {"Authorization: Bearer " + (*s)->Token()}});
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_TRUE((*s)->Close());
  }
  // A port that is taken fails with the listener's own error.
  auto first = Server::Start(bg, **e, {});
  ASSERT_TRUE(first);
  // Binding the first server's own address, port included, must fail, and the message carries the
  // system's bind error text.
  auto second = Server::Start(bg, **e, {.Listen = (*first)->Addr()});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind: Address already in use"), std::string::npos)
      << second.error().message();
  (void)(*e)->Close();
}

// Empty entries in EndpointFiles are skipped, since Files() lists only the two real paths, and the
// second path's missing parent directories are made. Each file is mode 0600 and has no trailing
// newline. It lists port, token, pid and build in that order, and pid is this test process because
// the server runs in it.
TEST(Server, EndpointFiles) {
  TempDir dir;
  auto e = engine::Engine::Open(bg, {.DataDir = dir / "data"});
  ASSERT_TRUE(e);
  auto first = dir / "data/engine.json", second = dir / "group/deeper/engine.json";
  auto s = Server::Start(bg, **e, {.EndpointFiles = {first, "", second}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Files(), (std::vector<std::string>{first, second}));
  for (const auto& path : {first, second}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = readFile(path);
    EXPECT_NE(text.back(), '\n');
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "pid", "build"}));
    EXPECT_EQ(j["port"], (*s)->Port());
    EXPECT_EQ(j["token"], (*s)->Token());
    EXPECT_EQ(j["pid"], ::getpid());
    auto build = j["build"].get<std::string>();
    EXPECT_FALSE(build.empty());
    EXPECT_TRUE(std::all_of(build.begin(), build.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'z'); }));
  }
  const auto& token = (*s)->Token();
  // The token is 48 lowercase hex digits, and a new one is made at each Start.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_TRUE((*s)->Close());

  auto again = Server::Start(bg, **e, {.EndpointFiles = {first}});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->Token(), token) << "a fresh token every start";
  (void)(*again)->Close();

  // An unwritable second path fails; the first file stays.
  writeFile(dir / "plain", "x");
  // "plain" is a regular file, so a path under it fails with "Not a directory". Files are written
  // in order, and the first one, already written, is left in place rather than removed.
  auto bad = Server::Start(bg, **e, {.EndpointFiles = {first, dir / "plain/engine.json"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "write endpoint file " + dir / "plain/engine.json" + ": Not a directory");
  EXPECT_TRUE(std::filesystem::exists(first));
  (void)(*e)->Close();
}

// A request without a token is refused with 401 even on an unknown route, so authentication comes
// before routing. The token alone, without "Bearer", is accepted too.
TEST(Server, AuthenticationAndRoutingOverSockets) {
  Daemon d;
  auto anon = httpDo({.url = d.url("/v1/health")});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error":"unauthorized","code":"unauthorized"})" "\n");
  EXPECT_EQ(httpDo({.url = d.url("/v1/no-such-route")}).status, 401);

  auto health = d.call("GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"device_id":"device-local","ok":true,"product":"Corvane"})" "\n");
  EXPECT_EQ(health.header("content-type"), "application/json");

  auto bare = httpDo({.url = d.url("/v1/health"), .headers = {"Authorization: " + d.s->Token()}});
  EXPECT_EQ(bare.status, 200);
  // Headers that browsers add, Origin or Sec-Fetch-Mode, make a request 403 even with a valid
  // token.
  auto browser = d.call("GET", "/v1/health", "", {"Origin: http://localhost"});
  EXPECT_EQ(browser.status, 403);
  EXPECT_EQ(browser.body, R"({"error":"browser requests are not accepted","code":"forbidden"})" "\n");
  EXPECT_EQ(d.call("GET", "/v1/health", "", {"Sec-Fetch-Mode: navigate"}).status, 403);

  // HEAD answers with the length the GET body would have, here that of the health JSON, and sends
  // no body.
  auto head = d.call("HEAD", "/v1/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(health.body.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(d.call("GET", "/v1/nothing").status, 404);
  // An existing route asked with a method it lacks gets 405 and an Allow header naming its
  // methods.
  auto wrong = d.call("DELETE", "/v1/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD");

  // With nothing attached, sources are an empty array and work is JSON null.
  auto sources = d.call("GET", "/v1/sources");
  EXPECT_EQ(sources.body, "[]\n");
  EXPECT_EQ(d.call("GET", "/v1/work").body, "null\n");

  auto notFound = d.call("GET", "/v1/entries/ent-missing");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(json::parse(notFound.body)["code"], "not_found");

  // A body that does not decode is a 500 with code "internal", not a 400.
  auto syntax = d.call("POST", "/v1/sources", "{bad");
  EXPECT_EQ(syntax.status, 500);
  EXPECT_EQ(json::parse(syntax.body)["code"], "internal");
  EXPECT_EQ(d.call("POST", "/v1/sources", "").status, 500) << "an empty body does not decode";

  // A body over 4 MiB is refused through the error mapping.
  std::string huge = R"({"text":")" + std::string(4 << 20, 'a') + R"("})";
  // The JSON frame around the text is 11 bytes ({"text":" is 9 and "} is 2), so this body is 4 MiB
  // + 11 bytes, past the 4 MiB limit.
  auto big = d.call("POST", "/v1/sources/parse", huge);
  EXPECT_EQ(big.status, 500) << big.error;
  EXPECT_EQ(json::parse(big.body)["code"], "internal");
  // And the daemon carries on.
  EXPECT_EQ(d.call("GET", "/v1/health").status, 200);
  // Exactly at the limit is read (and fails only as a paste over its own limit).
  std::string atLimit = R"({"text":")" + std::string((4 << 20) - 11, 'a') + R"("})";
  // Here the text is 4 MiB − 11 bytes, so frame and text come to exactly 4,194,304 bytes. The body
  // limit lets that through, and the parser then answers 400 "paste_limit".
  ASSERT_EQ(atLimit.size(), 4u << 20);
  auto limit = d.call("POST", "/v1/sources/parse", atLimit);
  EXPECT_EQ(limit.status, 400) << limit.body;
  EXPECT_EQ(json::parse(limit.body)["code"], "paste_limit");
}

// Opens a plain IPv4 TCP connection to the loopback port, for tests that send a request by hand; a
// refused connect gives -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed the connection within the time.
bool closedWithin(int fd, std::chrono::milliseconds t) {
  // A readable socket followed by a recv of 0 is an orderly close. Data arriving instead, such as
  // an answer, or no event within t gives false.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(t.count())) <= 0) return false;
  char buf[256];
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

// Sends a request head without its closing blank line. The daemon must hang up within 3 s, yet not
// well before the 300 ms header timeout; 250 ms leaves room for timer slack. Afterwards the daemon
// still serves a full request.
TEST(Server, HeaderReadTimeout) {
  Daemon d({.HeaderTimeout = 300ms});
  int slow = connectTo(d.s->Port());
  ASSERT_GE(slow, 0);
  std::string part = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(slow, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ::close(slow);
  EXPECT_EQ(d.call("GET", "/v1/health").status, 200);
}

// Two shutdown posts in a row both get 200 and Quit is signalled, yet the listener stays up until
// Close. After Close the call gets status 0, which the test reads as nothing listening.
TEST(Server, ShutdownRouteClosesQuitOnceAndAnswersBoth) {
  Daemon d;
  EXPECT_FALSE(d.s->Quit().done());
  auto a = d.call("POST", "/v1/shutdown");
  auto b = d.call("POST", "/v1/shutdown");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"stopping":"true","warning":""})" "\n");
  EXPECT_EQ(b.status, 200);
  EXPECT_TRUE(d.s->Quit().waitFor(5s));
  EXPECT_EQ(d.call("GET", "/v1/health").status, 200) << "serving goes on until Close";
  EXPECT_TRUE(d.s->Close());
  EXPECT_EQ(d.call("GET", "/v1/health").status, 0) << "nothing listens after Close";
}

TEST(Catalogue, RoutesOverAManifestCollection) {
  Collection col({{"a.bin", randomBytes(100000, 1)}, {"b <&>.txt", "hello"}, {"sub/c.dat", randomBytes(5000, 2)}});
  Daemon d;
  auto src = d.attach(col.link());
  auto sid = src["source_id"].get<std::string>();
  EXPECT_EQ(src["label"], "Shelf") << "a label stands in for an empty description";

  // Attaching the same link again gives 409 with the saved source, and an ftp link is 400
  // "unsupported".
  auto dup = d.call("POST", "/v1/sources", json{{"input", col.link()}}.dump());
  EXPECT_EQ(dup.status, 409);
  auto dj = json::parse(dup.body);
  EXPECT_EQ(dj["code"], "duplicate");
  EXPECT_EQ(dj["error"], "This source is already saved.");
  EXPECT_EQ(dj["existing"]["source_id"], sid);
  auto unsupported = d.call("POST", "/v1/sources", json{{"input", "ftp://x.test/m.json"}}.dump());
  EXPECT_EQ(unsupported.status, 400) << unsupported.body;
  EXPECT_EQ(json::parse(unsupported.body)["code"], "unsupported");

  // The projection root holds one folder for the one source. Its children come files first by
  // name, then the folder "sub".
  auto root = d.callJSON("GET", "/v1/projection/root");
  ASSERT_EQ(root.size(), 1u);
  auto kids = d.callJSON("GET", "/v1/entries/" + src["root_entry_id"].get<std::string>() + "/children");
  std::vector<std::string> names;
  for (const auto& k : kids) names.push_back(k["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b <&>.txt", "sub"}));
  auto raw = d.call("GET", "/v1/entries/" + src["root_entry_id"].get<std::string>() + "/children");
  EXPECT_NE(raw.body.find(R"(b \u003c\u0026\u003e.txt)"), std::string::npos);


  // "c+dat" decodes to the two words "c dat" and finds only sub/c.dat. A non-numeric limit is not
  // an error: the query still answers, with no hits.
  auto hits = d.callJSON("GET", "/v1/search?source=" + sid + "&q=c+dat");
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_EQ(hits["hits"][0]["original_path"], "sub/c.dat");
  auto none = d.call("GET", "/v1/search?q=zzz&limit=x");
  EXPECT_NE(none.body.find(R"("hits":[])"), std::string::npos) << none.body;

  auto manifest = d.callJSON("GET", "/v1/entries/" + src["root_entry_id"].get<std::string>() + "/manifest?limit=10");
  EXPECT_EQ(manifest.size(), 3u);

  auto rev = d.callJSON("GET", "/v1/projection/revision");
  EXPECT_GT(rev["revision"].get<std::int64_t>(), 0);
  // A missing, negative or non-numeric cursor is a 400 with an empty code. after=0 reads changes
  // from the start, which attaching has already made.
  for (auto bad : {"", "?after=-1", "?after=x"}) {
    auto c = d.call("GET", std::string("/v1/projection/changes") + bad);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.body, R"({"error":"invalid projection cursor","code":""})" "\n");
  }
  auto page = d.callJSON("GET", "/v1/projection/changes?after=0");
  EXPECT_FALSE(page["updated"].empty());

  auto folder = root[0]["projected_name"].get<std::string>();
  // Resolving takes the folder's projected name followed by the original names inside it.
  auto resolved = d.callJSON("POST", "/v1/projection/resolve", json{{"path", {folder, "sub", "c.dat"}}}.dump());
  EXPECT_EQ(resolved["entry"]["original_path"], "sub/c.dat") << resolved.dump();

  auto prep = d.call("POST", "/v1/entries/" + src["root_entry_id"].get<std::string>() + "/prepare");
  EXPECT_EQ(prep.status, 202);
  EXPECT_EQ(prep.body, R"({"state":"queued"})" "\n");

  auto status = d.call("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);

  auto csv = d.call("GET", "/v1/sources/export");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv.body.find(col.link()), std::string::npos) << csv.body;

  // There are three lines: the saved link, a new https link, and text that is no link. Each counts
  // once, and records keep input order, so the first is marked already_saved. Parsing saves
  // nothing.
  auto report = d.callJSON("POST", "/v1/sources/parse",
                           json{{"text", col.link() + "\nhttps://new.test/m.json\nnot a link\n"}}.dump());
  EXPECT_EQ(report["already_saved"], 1) << report.dump();
  EXPECT_EQ(report["new"], 1);
  EXPECT_EQ(report["invalid"], 1);
  ASSERT_EQ(report["records"].size(), 3u);
  EXPECT_EQ(report["records"][0]["already_saved"], true);
  EXPECT_EQ(d.callJSON("GET", "/v1/sources").size(), 1u) << "parsing changes nothing";

  // An empty patch is accepted as is, and a description set by patch is returned in the answer.
  // Deleting an unknown source ID is 404.
  auto patched = d.call("PATCH", "/v1/sources/" + sid, "{}");
  EXPECT_EQ(patched.status, 200);
  auto described = d.callJSON("PATCH", "/v1/sources/" + sid, R"({"description":"Mine"})");
  EXPECT_EQ(described["description"], "Mine");

  auto removed = d.call("DELETE", "/v1/sources/" + sid);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(d.call("DELETE", "/v1/sources/src-none").status, 404);
}

// A folder's children are sent in chunks as they are read, a page at a
// time: every child once, files first, each kind by name, whatever the
// number of pages; an empty folder is [], and an unknown ID or a file is
// answered with its error before anything is sent.
TEST(Catalogue, ChildrenOfALargeFolderInChunks) {
  Collection col(std::map<std::string, std::string>{{"a.bin", "0123456789"}, {"sub/c.dat", "c"}});
  Daemon d;
  auto src = d.attach(col.link());
  const auto rootID = src["root_entry_id"].get<std::string>();
  const auto sub = d.entryID(src["source_id"], "sub");
  constexpr int kMore = 2500;  // past two pages
  {
    // All 2500 inserts share one batch and one commit.
    auto batch = d.e->db().batch();
    ASSERT_TRUE(batch);
    for (int i = 0; i < kMore; ++i) {
      // 7919 shares no factor with 2500, so i·7919 mod 2500 covers 0..2499 once each, in a
      // scrambled order; i = 1 gives 419, so "f10419". The 10000 offset gives every name five
      // digits. That makes string order equal number order, so sorted output cannot come from
      // insertion order.
      const auto name = "f" + std::to_string(10000 + (i * 7919) % kMore);
      auto c = d.e->db().lock();
      // Each row copies source_id and snapshot_id from the root entry and takes the root as its
      // parent. The name serves as name, projected name, path and norm_name.
      ASSERT_TRUE(c->exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, "
                          "size, locator, version_id, norm_name) SELECT ?, source_id, snapshot_id, id, ?, ?, ?, 'file', "
                          "1, 'l', 'v', ? FROM entries WHERE id = ?",
                          "ent-many-" + name, name, name, name, name, rootID));
    }
    ASSERT_TRUE(batch->commit());
  }
  auto a = d.call("GET", "/v1/entries/" + rootID + "/children");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.header("transfer-encoding"), "chunked");
  EXPECT_EQ(a.header("content-type"), "application/json");
  ASSERT_FALSE(a.body.empty());
  EXPECT_EQ(a.body.back(), '\n');
  auto kids = json::parse(a.body);
  // The 2500 added rows plus a.bin and the folder sub make 2502. a.bin sorts before every "f"
  // name, sub must come last as the only folder, and all the rest must be sorted.
  ASSERT_EQ(kids.size(), static_cast<std::size_t>(kMore + 2));
  std::vector<std::string> names;
  for (const auto& k : kids) names.push_back(k["name"]);
  EXPECT_EQ(names.front(), "a.bin");
  EXPECT_EQ(names.back(), "sub") << "folders after files";
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 1));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "each child once";

  // HEAD on the streamed route sends no body.
  EXPECT_EQ(d.call("HEAD", "/v1/entries/" + rootID + "/children").body, "");

  // Removing sub's one child leaves an empty folder, answered as "[]" and a newline.
  const auto empty = d.e->db().lock()->exec("DELETE FROM entries WHERE parent_id = ?", sub);
  ASSERT_TRUE(empty);
  auto none = d.call("GET", "/v1/entries/" + sub + "/children");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  auto missing = d.call("GET", "/v1/entries/ent-missing/children");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["code"], "not_found");
  // A file's ID is answered 404 with a message that says it is a file, not a folder.
  auto file = d.call("GET", "/v1/entries/" + d.entryID(src["source_id"], "a.bin") + "/children");
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(json::parse(file.body)["error"], "not found: that is a file, not a folder");
}

TEST(Ranges, ExactBytesValidatorsAndChangedOrigin) {
  std::string data = randomBytes(3 << 20, 7);
  Collection col({{"big.bin", data}});
  Daemon d;
  auto src = d.attach(col.link());
  auto id = d.entryID(src["source_id"], "big.bin");
  auto entry = d.callJSON("GET", "/v1/entries/" + id);
  auto version = entry["entry_version"].get<std::string>();

  // The five reads are the first byte, an odd offset, a whole MiB, one running past the end, and
  // the whole file. The fourth starts 10 bytes before the end of 3 MiB with length 100. Both
  // substr and the answer therefore hold only those 10 bytes, and Content-Length says 10.
  for (auto [off, len] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 1}, {12345, 4096}, {1 << 20, 1 << 20}, {(3 << 20) - 10, 100}, {0, 3 << 20}}) {
    auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", id, off, len));
    ASSERT_EQ(a.status, 200) << a.body;
    auto want = data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
    EXPECT_TRUE(a.body == want) << off << "+" << len;
    EXPECT_EQ(a.header("content-type"), "application/octet-stream");
    EXPECT_EQ(a.header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(a.header("x-corvane-range-offset"), std::to_string(off));
    EXPECT_EQ(a.header("x-corvane-version"), version);
  }

  // Refused: zero length, 67,108,865 bytes (64 MiB + 1), a negative or non-numeric offset, and a
  // missing offset. 64 MiB itself is allowed and returns the whole 3 MiB file, cut at its end.
  for (auto bad : {"offset=0&length=0", "offset=0&length=67108865", "offset=-1&length=5", "offset=x&length=5",
                   "length=5"}) {
    auto a = d.call("GET", "/v1/entries/" + id + "/range?" + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, R"({"error":"invalid byte range"})" "\n");
  }
  auto max = d.call("GET", "/v1/entries/" + id + "/range?offset=0&length=67108864");
  EXPECT_EQ(max.status, 200);
  EXPECT_EQ(max.body.size(), data.size());

  // A version that is not the entry's is 409. A folder has no ranges and gets a 400 that carries a
  // code, where the range errors above have none.
  auto old = d.call("GET", "/v1/entries/" + id + "/range?offset=0&length=5&version=other");
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, R"({"error":"file version is no longer available"})" "\n");
  auto dir = d.call("GET", "/v1/entries/" + src["root_entry_id"].get<std::string>() + "/range?offset=0&length=5");
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.body, R"({"error":"only files have ranges","code":"invalid_input"})" "\n");

  // The first reads recorded the validators; a replaced file is refused,
  // even though the catalogue still lists the old version.
  std::string replaced = randomBytes(data.size(), 8);
  // The replacement is written beside big.bin and renamed over it, so nginx never serves a
  // half-written file. It has the same size, so its modification time is what makes the origin's
  // validators differ from those recorded. That time is moved 100 s ahead, and the access time is
  // left as is. Both reads are refused, with no version and with the old one.
  writeFile(col.root / "big.tmp", replaced);
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (col.root / "big.tmp").c_str(), times, 0), 0);
  std::filesystem::rename(col.root / "big.tmp", col.root / "big.bin");
  auto changed = d.call("GET", "/v1/entries/" + id + "/range?offset=100&length=1000");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, R"({"error":"file version is no longer available"})" "\n");
  auto changedToo = d.call("GET", "/v1/entries/" + id + "/range?offset=0&length=10&version=" + version);
  EXPECT_EQ(changedToo.status, 409);
}

// A streamed answer to a client that stops reading waits for room and goes
// on when it reads again: every byte arrives, and the connection then
// serves its next request (a HEAD, whose head announces the same length).
// One kept-alive connection to the daemon spoken over a plain socket, for
// what an HTTP library hides: when each answer arrives and how the client
// reads it.
struct RawClient {
  // The one connection, used for every request and closed by the destructor.
  int fd = -1;
  std::string token;

  // A small receive buffer, set before connect, makes the client's side fill after a few KiB, so
  // the daemon meets a full socket. 0 keeps the system default.
  RawClient(const Daemon& d, int receiveBuffer = 0) : token(d.s->Token()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(d.s->Port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd); }

  // Sends a bodiless HTTP/1.1 request, so the connection stays open for the next one; a short send
  // fails the test.
  void request(std::string_view method, std::string_view target) {
    std::string r =
        fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", method, target, token);
    ASSERT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
  }

  // Reads one answer's head and then bodySize bytes, waiting at most
  // `patience` for each arrival; what came is returned as head and body.
  std::pair<std::string, std::string> answer(std::size_t bodySize, std::chrono::milliseconds patience = 10s) {
    std::string got;
    std::size_t headEnd = std::string::npos;
    for (;;) {
      if (headEnd == std::string::npos) headEnd = got.find("\r\n\r\n");
      // Once the head's blank line is found, the loop stops when at least bodySize bytes follow
      // it. It also stops when one wait exceeds patience, or when the peer closes or fails. With
      // bodySize 0, as for HEAD, it returns as soon as the head is in.
      if (headEnd != std::string::npos && got.size() - headEnd - 4 >= bodySize) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Without a blank line, everything received is returned as the head and the body is empty.
    if (headEnd == std::string::npos) return {got, ""};
    return {got.substr(0, headEnd), got.substr(headEnd + 4)};
  }
};

// The range of the whole of the collection's big.bin, read once: the first
// read records the origin's validators, later ones are streamed.
// A manifest listing one file, as a scripted origin serves it at /m.json.
std::string oneFileManifest(const std::string& name, std::size_t size) {
  // One entry whose url equals its name, so the file is fetched relative to /m.json. size is what
  // the catalogue records, whatever the origin then sends.
  return json{{"version", "1"}, {"entries", {{{"name", name}, {"type", "file"}, {"url", name}, {"size", size}}}}}.dump();
}

std::string streamedTarget(const Daemon& d, const Collection& col, std::size_t size) {
  // Expects col to hold big.bin. A whole read through call() is made before target is returned, so
  // the caller's own read of target is a later, streamed one.
  auto src = d.attach(col.link());
  auto id = d.entryID(src["source_id"], "big.bin");
  auto target = fmt::format("/v1/entries/{}/range?offset=0&length={}", id, size);
  EXPECT_EQ(d.call("GET", target).status, 200) << "the first read records the validators; later ones stream";
  return target;
}

// A read that reaches past the end of a file gets what a local copy gives
// there, whether the file is read from the origin or from its copy: the
// bytes up to the end, or none, and never an error.
TEST(Ranges, PastTheEndAnswersAlikeFromOriginAndLocalCopy) {
  const std::string f = randomBytes(100000, 12), g = randomBytes(5000, 13);
  Collection col({{"f.bin", f}, {"g.bin", g}});
  struct Read {
    std::string path;
    std::int64_t offset, length;
    std::string want;
  };
  // The first read of g.bin starts exactly at its 5000-byte end. The f.bin reads are: from 99995
  // its last 5 bytes, from 100000 none, and from 100500 with 1 MiB none.
  const Read reads[] = {
      {"g.bin", 5000, 10, ""},  // the first read of g.bin
      {"f.bin", 99995, 10, f.substr(99995)},
      {"f.bin", 100000, 10, ""},
      {"f.bin", 100500, 1 << 20, ""},
  };
  // Both daemons are declared after col, so they are destroyed, and closed, before its nginx
  // stops.
  Daemon remote;        // reads by range from the origin
  Daemon local({}, 0);  // downloads small files whole on their first read
  for (const Daemon* d : {&remote, &local}) {
    SCOPED_TRACE(d == &remote ? "from the origin" : "from a local copy");
    auto src = d->attach(col.link());
    for (const auto& r : reads) {
      auto id = d->entryID(src["source_id"], r.path);
      auto a = d->call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", id, r.offset, r.length));
      EXPECT_EQ(a.status, 200) << r.path << " at " << r.offset << ": " << a.body;
      EXPECT_EQ(a.body, r.want) << r.path << " at " << r.offset;
      EXPECT_EQ(a.header("content-length"), std::to_string(r.want.size()));
    }
    // Only the local daemon, with limit 0, holds f.bin whole after these reads.
    auto entry = d->callJSON("GET", "/v1/entries/" + d->entryID(src["source_id"], "f.bin"));
    EXPECT_EQ(entry["residency"]["complete"], d == &local);
  }
}

// An entry fetched for a file about to be read (open=1, as the mount asks
// at open) warms the files after it, as a first read from the origin would;
// a plain entry lookup warms nothing.
TEST(Catalogue, AnEntryOpenedForReadingWarmsTheFilesAfterIt) {
  Collection col({{"a.bin", "aaaa"}, {"b.bin", "bbbb"}, {"c.bin", "cccc"}});
  // Limit 0 makes a warmed file download whole. complete reads an entry's residency. idle waits up
  // to 60 s until readAhead reports no active work, so completion is judged only after warming has
  // settled.
  Daemon d({}, 0);
  const std::string sid = d.attach(col.link())["source_id"];
  auto complete = [&](const std::string& path) {
    return d.callJSON("GET", "/v1/entries/" + d.entryID(sid, path))["residency"]["complete"] == true;
  };
  auto idle = [&] {
    auto [ctx, cancel] = withTimeout(bg, 60s);
    EXPECT_TRUE(d.e->readAhead().waitUntil(ctx, [](const auto& active) { return active.empty(); }));
    cancel();
  };
  // A plain lookup of b.bin leaves every file after it incomplete.
  EXPECT_EQ(d.call("GET", "/v1/entries/" + d.entryID(sid, "b.bin")).status, 200);
  idle();
  EXPECT_FALSE(complete("c.bin"));

  // With open=1 on a.bin, the files after it, b.bin and c.bin, are complete once warming ends;
  // a.bin itself is not.
  EXPECT_EQ(d.call("GET", "/v1/entries/" + d.entryID(sid, "a.bin") + "?open=1").status, 200);
  idle();
  EXPECT_FALSE(complete("a.bin")) << "the opened file itself is left to its reads";
  EXPECT_TRUE(complete("b.bin"));
  EXPECT_TRUE(complete("c.bin"));
}

TEST(Ranges, StreamedAnswerWaitsForAClientThatStopsReading) {
  // This is 8 MiB against a 4096-byte receive buffer. Seeing 4096 bytes waiting unread shows the
  // daemon has filled the client's buffer. Reading then resumes and every byte must arrive, and a
  // HEAD on the same connection must follow with the same Content-Length and no body.
  std::string data = randomBytes(8 << 20, 9);
  Collection col({{"big.bin", data}});
  Daemon d;
  const auto target = streamedTarget(d, col, data.size());

  RawClient c(d, 4096);
  c.request("GET", target);
  // The daemon meets a full socket buffer: the bytes waiting here stop
  // growing short of the whole answer.
  EXPECT_TRUE(waitUntil("the client's buffer to fill", [&] {
    int queued = 0;
    return ::ioctl(c.fd, FIONREAD, &queued) == 0 && queued >= 4096;
  }));
  auto [head, body] = c.answer(data.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find(fmt::format("Content-Length: {}", data.size())), std::string::npos) << head;
  EXPECT_TRUE(body == data) << "got " << body.size() << " of " << data.size() << " bytes";

  c.request("HEAD", target);
  auto [head2, body2] = c.answer(0);
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 OK\r\n")) << head2;
  EXPECT_NE(head2.find(fmt::format("Content-Length: {}", data.size())), std::string::npos) << head2;
  EXPECT_EQ(body2, "");
}

// A range read writes its event after the client has every byte. While
// another program holds the database's write lock that write waits, and the
// next request on the same connection must not wait with it.
TEST(Ranges, NextRequestIsServedWhileTheLastAnswersHandlerFinishes) {
  // A small file's first read is answered from its verified download; the
  // download's bookkeeping follows. Another connection takes the database's
  // write lock while the origin serves the file, once the transfer has made
  // its staging file (its last write before the answer), so that the
  // bookkeeping waits out the busy timeout (5 s) behind the answer.
  auto origin = ScriptedOrigin::Start();
  // Without a scripted origin the test fails at once.
  ASSERT_TRUE(origin);
  auto& o = **origin;
  const std::string data = randomBytes(64 << 10, 10);
  // The 64 KiB file is under this daemon's 1 MiB whole-file limit, so its first read is downloaded
  // whole. other is a second SQLite connection to the engine's database file.
  Daemon d({}, 1 << 20);
  sqlite3* other = nullptr;
  std::atomic<bool> locked{false};
  o.set_handler([&](const RecordedRequest& r) {
    ScriptedResponse res;
    if (r.target == "/m.json") {
      res.body = oneFileManifest("small.bin", data.size());
      return res;
    }
    // Only the first file request takes the lock. It waits up to 3 s for the staging directory to
    // fill, then takes the write lock on other with BEGIN IMMEDIATE.
    if (!locked) {
      const auto staging = d.dir / "data/cache/staging";
      (void)waitUntil("the staged download", [&] { return !std::filesystem::is_empty(staging); }, 3s);
      locked = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The origin answers with the whole file as a 206, a strong ETag and a Content-Range covering
    // every byte: bytes 0-65535/65536.
    res.status = 206;
    res.headers = {{"ETag", "\"e\""}, {"Content-Range", fmt::format("bytes 0-{}/{}", data.size() - 1, data.size())}};
    res.body = data;
    return res;
  });
  // other is opened before attach, so before any file request reaches the handler. Its 5000 ms
  // busy timeout lets BEGIN IMMEDIATE wait out the engine's own writes.
  ASSERT_EQ(sqlite3_open((d.dir / "data/corvane.db").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  auto src = d.attach(o.url("/m.json"));
  auto id = d.entryID(src["source_id"], "small.bin");

  RawClient c(d);
  c.request("GET", fmt::format("/v1/entries/{}/range?offset=0&length={}", id, data.size()));
  auto [head, body] = c.answer(data.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(body == data) << "got " << body.size() << " of " << data.size() << " bytes";
  ASSERT_TRUE(locked) << "the origin's handler did not get the write lock";
  // The health check needs no write.
  c.request("GET", "/v1/health");
  // The health answer must start within 3 s, under the 5 s busy timeout the blocked bookkeeping
  // waits out; answer(1, …) waits for its first body byte.
  auto [head2, body2] = c.answer(1, 3s);
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 OK\r\n")) << "no answer while the lock was held: " << head2;

  // Rolling back frees the lock, so the engine's waiting write can finish before the daemon
  // closes.
  EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

TEST(Ranges, WeakEntityTagWithoutLastModifiedIsRefused) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  auto& o = **origin;
  std::string data = "0123456789abcdefghij";
  std::atomic<bool> lastModified{false};
  // The origin always answers bytes 2-5 of 20 with a weak ETag, adding a Last-Modified only once
  // the flag is set. A weak tag alone is refused with 500, and with a date the read succeeds.
  o.set_handler([&](const RecordedRequest& r) {
    ScriptedResponse res;
    if (r.target == "/m.json") {
      res.body = oneFileManifest("f", 20);
      return res;
    }
    res.status = 206;
    res.headers = {{"ETag", "W/\"weak\""}, {"Content-Range", "bytes 2-5/20"}};
    if (lastModified) res.headers.push_back({"Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT"});
    res.body = data.substr(2, 4);
    return res;
  });
  Daemon d;
  auto src = d.attach(o.url("/m.json"));
  auto id = d.entryID(src["source_id"], "f");
  auto a = d.call("GET", "/v1/entries/" + id + "/range?offset=2&length=4");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"({"error":"origin provides no stable range validator; download or keep this file before opening it","code":"internal"})"
            "\n");
  lastModified = true;
  auto b = d.call("GET", "/v1/entries/" + id + "/range?offset=2&length=4");
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.body, "2345");
  // The Last-Modified was recorded (the weak tag was not) and is sent back.
  auto reqs = o.requests();
  EXPECT_EQ(reqs.back().header("If-Range"), std::nullopt) << "the first pinned read has nothing to send";
  // The next read sends the recorded date as If-Range. The weak tag is not sent there, since HTTP
  // allows only strong validators in If-Range.
  auto c = d.call("GET", "/v1/entries/" + id + "/range?offset=2&length=4");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(o.requests().back().header("If-Range"), "Wed, 01 Jan 2025 00:00:00 GMT");
}

// Reads after the first go out as the origin sends them; an origin body that
// ends early must then end the client's answer early too, never pass for a
// whole one.
TEST(Ranges, AnOriginBodyCutShortIsNeverAWholeAnswer) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  auto& o = **origin;
  const std::string data = randomBytes(1 << 20, 11);
  std::atomic<bool> cut{false};
  // When cut is set, the origin sends half the file under a Content-Length for all of it, so the
  // body ends early.
  o.set_handler([&](const RecordedRequest& r) {
    ScriptedResponse res;
    if (r.target == "/m.json") {
      res.body = oneFileManifest("f", data.size());
      return res;
    }
    res.status = 206;
    res.headers = {{"ETag", "\"e\""}, {"Content-Range", fmt::format("bytes 0-{}/{}", data.size() - 1, data.size())}};
    res.body = data;
    if (cut) {
      res.body = data.substr(0, data.size() / 2);
      res.content_length = data.size();
    }
    return res;
  });
  Daemon d;
  auto src = d.attach(o.url("/m.json"));
  auto id = d.entryID(src["source_id"], "f");
  const auto path = fmt::format("/v1/entries/{}/range?offset=0&length={}", id, data.size());
  // A first whole read records the validators, so the next read streams what the origin sends.
  auto first = d.call("GET", path);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(first.body == data);

  cut = true;
  // Either a transport error or a status other than 200 is accepted. A 200 with the full body and
  // no error would be a cut answer passing as whole.
  auto cutShort = d.call("GET", path);
  EXPECT_FALSE(cutShort.status == 200 && cutShort.error.empty() && cutShort.body == data)
      << cutShort.status << " " << cutShort.body.size();
  EXPECT_TRUE(!cutShort.error.empty() || cutShort.status != 200) << cutShort.body.size();

  // Clearing cut shows that a broken transfer leaves later reads of the file working.
  cut = false;
  auto again = d.call("GET", path);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == data);
}

// An origin that sends a file's bytes slowly to everyone, and notes when a
// client hangs up in the middle.
class SlowOrigin {
 public:
  // Binding port 0 lets the system choose a port, and getsockname reads it back. One thread
  // accepts connections and starts a thread for each.
  explicit SlowOrigin(std::string manifestFile) : manifest_(std::move(manifestFile)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowOrigin() {
    // Setting stop_ ends each serving loop within one 50 ms step, and shutdown wakes the blocked
    // accept4 so run returns. The accept thread is joined before served_ is walked, since only it
    // appends to served_.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Counts transfers ended by the client; started counts file requests that were sent a head.
  std::atomic<int> hungUp{0};
  std::atomic<int> started{0};

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // Reads until the head's blank line. A manifest request gets the manifest and a close.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto send = [c](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); };
    if (head.starts_with("GET /m.json")) {
      send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", manifest_.size(),
                       manifest_));
      ::close(c);
      return;
    }
    ++started;
    // Announces 1,000,000 bytes but sends at most 600 pieces of 100, one per poll of up to 50 ms:
    // 60,000 bytes over about 30 s, never the whole body. A closed peer ends the loop and counts
    // as a hang-up, whether it shows as readable with nothing to read or as a failed send. Running
    // out of pieces does not count.
    send("HTTP/1.1 206 Partial Content\r\nETag: \"s\"\r\nContent-Range: bytes 0-999999/1000000\r\n"
         "Content-Length: 1000000\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 600 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      // A readable socket with nothing to read is a closed one.
      if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        ++hungUp;
        break;
      }
      if (!send(std::string(100, 'x'))) {
        ++hungUp;
        break;
      }
    }
    ::close(c);
  }

  std::string manifest_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;
};

TEST(Ranges, ClientHangupCancelsTheOriginTransferAndOthersGoOn) {
  // The origin never finishes its body, so each read of slow.bin waits on it.
  SlowOrigin slow(oneFileManifest("slow.bin", 1000000));
  std::string data = randomBytes(1 << 20, 3);
  Collection col({{"fast.bin", data}});
  Daemon d;
  auto slowSrc = d.attach(slow.url("/m.json"));
  auto fastSrc = d.attach(col.link());
  auto slowID = d.entryID(slowSrc["source_id"], "slow.bin");
  auto fastID = d.entryID(fastSrc["source_id"], "fast.bin");

  // A client that gives up after 300 ms.
  auto t0 = std::chrono::steady_clock::now();
  // This client gives up after 300 ms. The origin must see the hang-up within 2 s, and all of it
  // must happen within 1400 ms, long before the origin's 30 s body would end.
  HTTPCall impatient{.url = d.url("/v1/entries/" + slowID + "/range?offset=0&length=1000000"),
                     .headers = {"Authorization: Bearer " + d.s->Token()},
                     .timeoutMs = 300};
  // A second client on the same range gives up after 1500 ms.
  std::thread hanging([&] {
    // A second client keeps waiting on the slow origin meanwhile.
    HTTPCall patient = impatient;
    patient.timeoutMs = 1500;
    (void)httpDo(patient);
  });
  auto gaveUp = httpDo(impatient);
  EXPECT_EQ(gaveUp.status, 0);
  EXPECT_TRUE(waitUntil("the origin to see the transfer end", [&] { return slow.hungUp >= 1; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms) << "well before the slow body would have ended";

  // Reads of another source are not held up by the hanging origin.
  auto fast = d.call("GET", "/v1/entries/" + fastID + "/range?offset=10&length=1000");
  EXPECT_EQ(fast.status, 200);
  EXPECT_TRUE(fast.body == data.substr(10, 1000));
  hanging.join();
  // After both clients gave up there are exactly two hang-ups. One origin transfer per client was
  // cut, and no further transfer was opened and cut.
  EXPECT_TRUE(waitUntil("the origin to see both transfers end", [&] { return slow.hungUp >= 2; }, 2s));
  EXPECT_EQ(slow.hungUp.load(), 2);
}

TEST(Ranges, FiftyConcurrentClients) {
  std::map<std::string, std::string> files;
  // Four 2 MiB files. Fifty threads make 4 reads each, 200 in all. Offsets and lengths come from a
  // generator seeded by the thread's index, so the reads repeat from run to run.
  for (int i = 0; i < 4; ++i) files["f" + std::to_string(i) + ".bin"] = randomBytes(2 << 20, 100 + i);
  Collection col(files);
  Daemon d;
  auto src = d.attach(col.link());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(d.entryID(src["source_id"], "f" + std::to_string(i) + ".bin"));

  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 gen(static_cast<unsigned>(c));
      for (int r = 0; r < 4; ++r) {
        int f = static_cast<int>(gen() % 4);
        std::int64_t off = gen() % (2 << 20), len = 1 + gen() % 300000;
        auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", ids[f], off, len));
        // A read running past the end expects only the bytes up to it, just as substr cuts there.
        // A read counts as good only with status 200 and the exact bytes.
        auto want = files["f" + std::to_string(f) + ".bin"].substr(static_cast<std::size_t>(off),
                                                                 static_cast<std::size_t>(len));
        (a.status == 200 && a.body == want ? good : bad)++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(bad.load(), 0);
}

// Handlers run on pooled workers. Many clients at once, some of them hanging
// up in the middle of a slow read: every hung-up read is running at the same
// moment (the pool grows rather than queueing them), each hang-up ends its
// origin transfer, every other client gets its own bytes, and Close still
// ends in time.
TEST(Ranges, PooledWorkersUnderConcurrentClientsAndHangups) {
  // In each case, readers make rounds range reads of fast.bin, and quitters make one read of
  // slow.bin and give up after 3 s. The expected good reads are 12×6 = 72, 12×4 = 48 and 3×2 = 6.
  struct Case {
    const char* name;
    int readers;
    int quitters;
    int rounds;
  };
  const std::string data = randomBytes(1 << 20, 7);
  const std::string manifest = oneFileManifest("slow.bin", 1000000);
  for (const Case& c : {Case{"readers only", 12, 0, 6}, Case{"readers and quitters", 12, 8, 4},
                        Case{"mostly quitters", 3, 24, 2}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh origin, collection and daemon; d, declared last, is destroyed first.
    SlowOrigin slow(manifest);
    Collection col({{"fast.bin", data}});
    Daemon d;
    auto slowID = d.entryID(d.attach(slow.url("/m.json"))["source_id"], "slow.bin");
    auto fastID = d.entryID(d.attach(col.link())["source_id"], "fast.bin");

    std::atomic<int> good{0}, bad{0}, quitterAnswers{0};
    std::vector<std::thread> clients;
    for (int q = 0; q < c.quitters; ++q) {
      clients.emplace_back([&] {
        HTTPCall call{.url = d.url("/v1/entries/" + slowID + "/range?offset=0&length=1000000"),
                      .headers = {"Authorization: Bearer " + d.s->Token()},
                      .timeoutMs = 3000};
        // A quitter must get no answer: its read never ends before the 3 s client timeout.
        if (httpDo(call).status != 0) ++quitterAnswers;
      });
    }
    for (int r = 0; r < c.readers; ++r) {
      clients.emplace_back([&, r] {
        std::mt19937 gen(static_cast<unsigned>(r));
        for (int i = 0; i < c.rounds; ++i) {
          std::int64_t off = gen() % (1 << 20), len = 1 + gen() % 200000;
          auto a = d.call("GET", fmt::format("/v1/entries/{}/range?offset={}&length={}", fastID, off, len));
          bool same = a.status == 200 &&
                      a.body == data.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
          (same ? good : bad)++;
        }
      });
    }
    // Slow reads hang for 30 s unless cancelled; their clients give up after
    // 3 s, which leaves a loaded machine time to start them all.
    (void)waitUntil("every slow read to start", [&] { return slow.started >= c.quitters; }, 2500ms);
    // Every quitter's read must reach the origin within 2.5 s, all at once, so none waited in a
    // queue behind another.
    EXPECT_EQ(slow.started.load(), c.quitters) << "every slow read runs at once";
    // After all clients finish, each quitter's hang-up must reach the origin within 3 s more, and
    // every reader must have received exact bytes.
    for (auto& t : clients) t.join();
    (void)waitUntil("each hang-up to end its origin transfer", [&] { return slow.hungUp >= c.quitters; }, 3s);
    EXPECT_EQ(slow.hungUp.load(), c.quitters) << "each hang-up ended its origin transfer";
    EXPECT_EQ(quitterAnswers.load(), 0);
    EXPECT_EQ(good.load(), c.readers * c.rounds);
    EXPECT_EQ(bad.load(), 0);

    // With the slow transfers ended, Close must return within 2.5 s, after which nothing answers.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(d.s->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(d.call("GET", "/v1/health").status, 0);
  }
}

}  // namespace
}  // namespace corvane::api
