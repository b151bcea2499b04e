/*
 * Exercises the HTTP session that NewHTTPSession builds: ranged and whole-file fetches, validator
 * pinning, how statuses map to error kinds, time limits and connection reuse. NginxSession serves
 * real files from two nginx origins shared by the whole suite, one with entity tags and one with
 * them turned off. ScriptedSession pushes canned answers to a ScriptedOrigin and then inspects the
 * requests it recorded. KeepAliveOrigin is a small raw-socket server that counts connections. Each
 * session is built from a shared HTTPClient, a user agent, a URL and a version string; FetchRange
 * and FetchWhole write into a StringWriter and return a byte count with an optional error.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "source/http.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/wait.h"
#include "tests/support/tempdir.h"

namespace corvane::source {
namespace {

using namespace std::chrono_literals;

// Built once for every session here; RequestsCarryRangeValidatorAndUserAgent checks that each
// request carries exactly the string it produces.
const std::string kUA = ProductUserAgent("https://site.test");

// Deterministic filler whose sequence shifts by one letter every 26 bytes, so it repeats only
// every 676 bytes. For example, i=0 gives 'a', i=1 gives (7+0)%26=7, so 'h', and i=26 gives
// (182+1)%26=1, so 'b'. A window read from the wrong offset therefore does not match the expected
// bytes by accident.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Truncating, so a test that rewrites a name starts from exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Moves a file's modification time, which changes nginx's ETag and
// Last-Modified as a new upload would.
void set_mtime(const std::string& path, std::time_t t) {
  // Sets both the access and the modification time to t.
  utimbuf times{t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

ScriptedResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Sessions against a real nginx, which gives genuine Range, If-Range and
// validator behaviour.
class NginxSession : public ::testing::Test {
 protected:
  // Starts two origins once for the whole suite. Each is released into a raw static pointer so it
  // outlives every test, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // One folder per origin, so the same file name can exist under both without either origin
    // seeing the other's copy.
    for (const char* name : {"plain", "lastmod"}) std::filesystem::create_directory(*dir_ / name);
    auto o = NginxOrigin::Start({.root = *dir_ / "plain", .server_extra = ""});
    ASSERT_TRUE(o) << o.error().message();
    nginx_ = o->release();
    // The same files without entity tags, so only Last-Modified can pin.
    auto l = NginxOrigin::Start({.root = *dir_ / "lastmod", .server_extra = "etag off;"});
    ASSERT_TRUE(l) << l.error().message();
    lastmod_ = l->release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete lastmod_;
    delete dir_;
  }

  // A file of n pattern bytes in the folder that origin serves.
  std::string put(const NginxOrigin* origin, const std::string& name, std::size_t n) {
    // Writes the file and then pins its modification time to a fixed value, so its validators are
    // known before a test moves the time.
    std::string bytes = pattern(n);
    write_file(path(origin, name), bytes);
    set_mtime(path(origin, name), 1700000000);
    return bytes;
  }
  std::string path(const NginxOrigin* origin, const std::string& name) {
    // Picks the folder by comparing the origin pointer: lastmod_ maps to "lastmod/", and any other
    // origin maps to "plain/".
    return *dir_ / ((origin == lastmod_ ? "lastmod/" : "plain/") + name);
  }
  std::unique_ptr<Session> open(const NginxOrigin* origin, const std::string& name) {
    // A fresh session with version "v1". Before its first fetch it holds no pinned entity tag, as
    // FirstAnswerPinsTheValidators checks.
    return NewHTTPSession(client_, kUA, origin->url("/" + name), "v1");
  }

  static TempDir* dir_;
  static NginxOrigin* nginx_;
  static NginxOrigin* lastmod_;
  // A 60s limit, far above anything these tests wait for, shared by all the sessions a test opens.
  std::shared_ptr<const HTTPClient> client_ = std::make_shared<HTTPClient>(60s);
  Context ctx_ = Context::background();
};

TempDir* NginxSession::dir_ = nullptr;
NginxOrigin* NginxSession::nginx_ = nullptr;
NginxOrigin* NginxSession::lastmod_ = nullptr;

TEST_F(NginxSession, RangesAndWholeFileAreTheOriginsBytes) {
  std::string bytes = put(nginx_, "f.bin", 300000);
  auto s = open(nginx_, "f.bin");

  struct Case {
    std::int64_t offset, length, want;
  };
  // The last case runs past the end: the origin sends what there is.
  for (Case c : {Case{0, 100, 100}, Case{123456, 70000, 70000}, Case{299990, 100, 10}}) {
    StringWriter w;
    auto f = s->FetchRange(ctx_, c.offset, c.length, w);
    ASSERT_FALSE(f.err) << f.err->message();
    EXPECT_EQ(f.n, c.want);
    EXPECT_EQ(w.bytes, bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.want)));
  }

  StringWriter whole;
  auto f = s->FetchWhole(ctx_, whole);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(f.n, 300000);
  EXPECT_TRUE(whole.bytes == bytes);
  // Close reports success after both kinds of fetch have completed.
  EXPECT_TRUE(s->Close());
}

TEST_F(NginxSession, FirstAnswerPinsTheValidators) {
  put(nginx_, "pin.bin", 1000);
  auto s = open(nginx_, "pin.bin");
  ASSERT_NE(s->Pinning(), nullptr);
  EXPECT_EQ(s->Pinning()->PinState().ETag, "");

  StringWriter w;
  auto f = s->FetchRange(ctx_, 10, 10, w);
  ASSERT_FALSE(f.err) << f.err->message();
  Validators v = s->Pinning()->PinState();
  // nginx sends strong tags, which start with a quote; a weak one would start with W/.
  EXPECT_TRUE(v.ETag.starts_with("\"")) << v.ETag;
  EXPECT_EQ(v.LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");

  // A second session pinned to those validators reads the same file.
  auto again = open(nginx_, "pin.bin");
  // Pinning before any fetch makes the first request conditional on these validators, and since
  // the file is unchanged the range comes back normally.
  again->Pinning()->Pin(v.ETag, v.LastModified);
  f = again->FetchRange(ctx_, 500, 10, w);
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.n, 10);
}

TEST_F(NginxSession, ChangedFileIsRefusedNotMixed) {
  // nginx answers a stale If-Range with the whole new file; at offset 0 as
  // elsewhere the new entity tag gives the change away.
  for (std::int64_t offset : {0, 50}) {
    // Rewriting the file each round resets its time, so both rounds start from the original
    // validators; the first FetchRange then pins them.
    put(nginx_, "change.bin", 1000);
    auto s = open(nginx_, "change.bin");
    StringWriter w;
    ASSERT_FALSE(s->FetchRange(ctx_, 0, 10, w).err);
    // Only the time moves, not the bytes, so the refusal can come only from the changed
    // validators.
    set_mtime(path(nginx_, "change.bin"), 1800000000);

    auto f = s->FetchRange(ctx_, offset, 10, w);
    ASSERT_TRUE(f.err) << "offset " << offset;
    EXPECT_TRUE(is(*f.err, ErrRepresentationChanged)) << f.err->message();
    // A refused answer writes nothing and counts nothing.
    EXPECT_EQ(f.n, 0);

    // The pin outlives the failed call, so a whole-file fetch is refused as well rather than
    // quietly taking the new file.
    f = s->FetchWhole(ctx_, w);
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(is(*f.err, ErrRepresentationChanged)) << f.err->message();
  }
}

TEST_F(NginxSession, LastModifiedPinsWhenThereIsNoEntityTag) {
  put(lastmod_, "lm.bin", 1000);
  auto s = open(lastmod_, "lm.bin");
  StringWriter w;
  auto f = s->FetchRange(ctx_, 100, 10, w);
  ASSERT_FALSE(f.err) << f.err->message();
  // This origin sends no ETag, so the pin holds only the date.
  EXPECT_EQ(s->Pinning()->PinState().ETag, "");
  EXPECT_EQ(s->Pinning()->PinState().LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");

  set_mtime(path(lastmod_, "lm.bin"), 1800000000);
  f = s->FetchRange(ctx_, 100, 10, w);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrRepresentationChanged)) << f.err->message();
}

TEST_F(NginxSession, MissingFileAndUnsatisfiableRange) {
  put(nginx_, "small.bin", 100);
  StringWriter w;
  auto missing = open(nginx_, "nothing-here.bin");
  auto f = missing->FetchRange(ctx_, 0, 10, w);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrObjectNotFound));
  f = missing->FetchWhole(ctx_, w);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrObjectNotFound));

  // Offset 100 of a 100-byte file starts past the end; the error names the range as offset+length.
  f = open(nginx_, "small.bin")->FetchRange(ctx_, 100, 5, w);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err->message(), "range 100+5 not satisfiable");
}

// One client serves every task at once; each reader gets its own bytes.
TEST_F(NginxSession, ConcurrentReadersShareOneClient) {
  std::string bytes = put(nginx_, "shared.bin", 200000);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  // Four threads each make 25 reads of 1500 bytes at a 1000-byte stride, so neighbouring reads
  // overlap. The last, thread 3 with i=24, starts at (75+24)*1000=99000, well inside the 200000
  // bytes.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      auto s = open(nginx_, "shared.bin");
      for (int i = 0; i < 25; ++i) {
        std::int64_t offset = (t * 25 + i) * 1000;
        StringWriter w;
        auto f = s->FetchRange(ctx_, offset, 1500, w);
        // Failures are counted here and checked only after every thread has joined.
        if (f.err || w.bytes != bytes.substr(static_cast<std::size_t>(offset), 1500)) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NginxSession, RedirectsAreFollowed) {
  std::string bytes = put(nginx_, "moved.bin", 500);
  auto scripted = ScriptedOrigin::Start();
  ASSERT_TRUE(scripted) << scripted.error().message();
  (*scripted)->push(answer(302, {{"Location", nginx_->url("/moved.bin")}}, ""));

  auto s = NewHTTPSession(client_, kUA, (*scripted)->url("/old.bin"), "v1");
  StringWriter w;
  auto f = s->FetchRange(ctx_, 10, 20, w);
  ASSERT_FALSE(f.err) << f.err->message();
  // Bytes 10..29 of nginx's file show that the Range request was carried through the redirect.
  EXPECT_EQ(w.bytes, bytes.substr(10, 20));
}

// Sessions against an origin that answers as each test scripts it.
class ScriptedSession : public ::testing::Test {
 protected:
  // Each test gets its own origin with an empty answer queue and a session on /file.bin.
  void SetUp() override {
    auto o = ScriptedOrigin::Start();
    ASSERT_TRUE(o) << o.error().message();
    origin_ = std::move(*o);
    session_ = NewHTTPSession(client_, kUA, origin_->url("/file.bin"), "v1");
  }

  // Clears out_ first, so after each call it holds only that answer's bytes.
  Fetched range(std::int64_t offset, std::int64_t length) {
    out_.bytes.clear();
    return session_->FetchRange(ctx_, offset, length, out_);
  }

  std::shared_ptr<const HTTPClient> client_ = std::make_shared<HTTPClient>(60s);
  std::unique_ptr<ScriptedOrigin> origin_;
  std::unique_ptr<Session> session_;
  StringWriter out_;
  Context ctx_ = Context::background();
};

TEST_F(ScriptedSession, RequestsCarryRangeValidatorAndUserAgent) {
  // The first two answers carry only Last-Modified. The first request goes out unconditionally,
  // and the second uses the date pinned from the first answer.
  origin_->push(answer(206, {{"Content-Range", "bytes 100-109/1000"}, {"Last-Modified", "Mon, 01 Jan 2024"}},
                       std::string(10, 'x')));
  origin_->push(answer(206, {{"Content-Range", "bytes 0-0/1000"}, {"Last-Modified", "Mon, 01 Jan 2024"}}, "y"));
  ASSERT_FALSE(range(100, 10).err);
  ASSERT_FALSE(range(0, 1).err);

  // An explicit Pin with a strong tag makes the next If-Range carry the tag instead of the date.
  session_->Pinning()->Pin("\"e1\"", "Mon, 01 Jan 2024");
  origin_->push(answer(206, {{"Content-Range", "bytes 5-6/1000"}, {"ETag", "\"e1\""}}, "zz"));
  ASSERT_FALSE(range(5, 2).err);

  StringWriter w;
  // The whole-file request carries neither Range nor If-Range, as the checks on reqs[3] below
  // show.
  origin_->push(answer(200, {{"ETag", "\"e1\""}}, std::string(1000, 'w')));
  ASSERT_FALSE(session_->FetchWhole(ctx_, w).err);

  auto reqs = origin_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/file.bin");
    EXPECT_EQ(r.header("User-Agent"), "Corvane/0.1 (+https://site.test)");
  }
  EXPECT_EQ(reqs[0].header("Range"), "bytes=100-109");
  EXPECT_EQ(reqs[0].header("If-Range"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Range"), "bytes=0-0");
  EXPECT_EQ(reqs[1].header("If-Range"), "Mon, 01 Jan 2024");
  EXPECT_EQ(reqs[2].header("If-Range"), "\"e1\"");
  EXPECT_EQ(reqs[3].header("Range"), std::nullopt);
  EXPECT_EQ(reqs[3].header("If-Range"), std::nullopt);
}

TEST_F(ScriptedSession, NoRequestForAnEmptyRange) {
  // Zero and negative lengths both succeed with nothing read, and the origin sees no request at
  // all.
  for (std::int64_t length : {0, -5}) {
    auto f = range(10, length);
    EXPECT_FALSE(f.err);
    EXPECT_EQ(f.n, 0);
  }
  EXPECT_TRUE(origin_->requests().empty());
}

TEST_F(ScriptedSession, WholeFileAnswerToARangeRequest) {
  // A 200 answer to a range request at offset 0 is accepted by keeping just the first 100 bytes.
  origin_->push(answer(200, {}, pattern(1000)));
  auto f = range(0, 100);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(f.n, 100);
  EXPECT_EQ(out_.bytes, pattern(100));

  // A short body at offset 0 is all there is, not an error.
  origin_->push(answer(200, {}, "tiny"));
  f = range(0, 100);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(out_.bytes, "tiny");

  // At offset 10 a whole-file answer would start at the wrong byte, so it is refused as
  // ErrRangeIgnored and nothing is written.
  origin_->push(answer(200, {}, pattern(1000)));
  f = range(10, 100);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrRangeIgnored));
  EXPECT_EQ(f.n, 0);
}

TEST_F(ScriptedSession, PartialAnswersAreHeldToTheRequest) {
  struct Case {
    std::int64_t offset, length;
    std::string content_range;
    std::string body;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0, 100, "bytes 0-99/*", std::string(100, 'a'), nullptr},
      {0, 100, "bytes 0-49/1000", std::string(50, 'a'), nullptr},
      {0, 100, "bytes 10-19/100", std::string(10, 'a'), "origin returned range starting at 10, requested 0"},
      {0, 100, "bytes 0-199/1000", std::string(200, 'a'), "origin returned 200 bytes, requested 100"},
      {0, 100, "", std::string(100, 'a'), "invalid Content-Range \"\": not a bytes range"},
      {0, 100, "bytes 0-99", std::string(100, 'a'), "invalid Content-Range \"bytes 0-99\": missing total"},
      {0, 100, "bytes 0-99/50", std::string(100, 'a'), "invalid Content-Range \"bytes 0-99/50\": end beyond total"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content_range stands for a 206 answer with no Content-Range header at all.
    if (!c.content_range.empty()) headers.emplace_back("Content-Range", c.content_range);
    origin_->push(answer(206, headers, c.body));
    auto f = range(c.offset, c.length);
    if (!c.error) {
      ASSERT_FALSE(f.err) << c.content_range << ": " << f.err->message();
      EXPECT_EQ(out_.bytes, c.body);
      continue;
    }
    ASSERT_TRUE(f.err) << c.content_range;
    EXPECT_EQ(f.err->message(), c.error);
    EXPECT_EQ(f.n, 0);
  }
}

TEST_F(ScriptedSession, ShortPartialBodyIsUnexpectedEOFAfterItsBytes) {
  // First a body that simply ends early, then a connection that closes
  // before the announced length.
  ScriptedResponse clean = answer(206, {{"Content-Range", "bytes 0-99/100"}}, std::string(60, 'a'));
  // Same 60-byte body, but announcing 100 bytes, so the connection closes early instead of the
  // body simply ending short.
  ScriptedResponse cut = clean;
  cut.content_length = 100;
  for (const auto& r : {clean, cut}) {
    origin_->push(r);
    auto f = range(0, 100);
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(is(*f.err, ErrUnexpectedEOF)) << f.err->message();
    EXPECT_EQ(f.err->message(), "unexpected EOF");
    // The 60 bytes that did arrive are counted and kept before the error.
    EXPECT_EQ(f.n, 60);
    EXPECT_EQ(out_.bytes, std::string(60, 'a'));
  }
}

TEST_F(ScriptedSession, StatusesOfARangeRequest) {
  struct Case {
    int status;
    const ErrorKind* kind;
    const char* message;
  };
  // Unless a row names a kind, its error must not be classed as ErrSourceUnavailable; 403 and a
  // bare 302 are plain errors for a range request.
  const Case cases[] = {
      {404, &ErrObjectNotFound, "source object not found"},
      {412, &ErrRepresentationChanged, "source representation changed"},
      {416, nullptr, "range 5+10 not satisfiable"},
      {429, &ErrSourceUnavailable, "source unavailable: status 429"},
      {503, &ErrSourceUnavailable, "source unavailable: status 503"},
      {403, nullptr, "unexpected status 403"},
      {302, nullptr, "unexpected status 302"},  // a redirect without a Location
  };
  for (const auto& c : cases) {
    origin_->push(answer(c.status, {}, "body"));
    auto f = range(5, 10);
    ASSERT_TRUE(f.err) << c.status;
    EXPECT_EQ(f.err->message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(is(*f.err, *c.kind)) << c.status;
    } else {
      EXPECT_FALSE(is(*f.err, ErrSourceUnavailable)) << c.status;
    }
    EXPECT_EQ(f.n, 0);
  }
}

TEST_F(ScriptedSession, StatusesOfAWholeFileRequest) {
  struct Case {
    int status;
    const ErrorKind* kind;
    const char* message;
  };
  // In contrast to a range request, a 206 or a 403 answer to a whole-file request counts as
  // unavailable.
  const Case cases[] = {
      {404, &ErrObjectNotFound, "source object not found"},
      {206, &ErrSourceUnavailable, "source unavailable: status 206"},
      {403, &ErrSourceUnavailable, "source unavailable: status 403"},
      {500, &ErrSourceUnavailable, "source unavailable: status 500"},
  };
  for (const auto& c : cases) {
    origin_->push(answer(c.status, {}, "body"));
    StringWriter w;
    auto f = session_->FetchWhole(ctx_, w);
    ASSERT_TRUE(f.err) << c.status;
    EXPECT_EQ(f.err->message(), c.message);
    EXPECT_TRUE(is(*f.err, *c.kind));
    EXPECT_TRUE(w.bytes.empty());
  }
}

TEST_F(ScriptedSession, EntityTagDecidesBeforeLastModified) {
  // The first answer pins its strong tag "a", even though it also carries a date.
  origin_->push(answer(206, {{"Content-Range", "bytes 0-0/10"}, {"ETag", "\"a\""}, {"Last-Modified", "old"}}, "x"));
  ASSERT_FALSE(range(0, 1).err);
  EXPECT_EQ(session_->Pinning()->PinState().ETag, "\"a\"");

  // Same tag, other date: still the same representation.
  origin_->push(answer(206, {{"Content-Range", "bytes 1-1/10"}, {"ETag", "\"a\""}, {"Last-Modified", "new"}}, "y"));
  EXPECT_FALSE(range(1, 1).err);

  // A different strong tag, the weak form of the same tag, and no tag at all are each a changed
  // representation. The pinned tag stays "a" throughout.
  for (const char* etag : {"\"b\"", "W/\"a\"", ""}) {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Range", "bytes 2-2/10"}, {"Last-Modified", "old"}};
    if (*etag) h.emplace_back("ETag", etag);
    origin_->push(answer(206, h, "z"));
    auto f = range(2, 1);
    ASSERT_TRUE(f.err) << etag;
    EXPECT_TRUE(is(*f.err, ErrRepresentationChanged)) << etag;
    EXPECT_TRUE(out_.bytes.empty());
  }
  EXPECT_EQ(session_->Pinning()->PinState().ETag, "\"a\"");
}

// A weak entity tag proves no byte of a representation, so HTTP forbids it
// in If-Range: it is never pinned (nor handed on to be pinned elsewhere),
// and ranges go out under Last-Modified or unconditionally. Answers are
// still held to it, so a session never mixes two representations.
TEST_F(ScriptedSession, WeakEntityTagsAreNeverPinned) {
  const std::string kDate = "Wed, 01 Jan 2025 00:00:00 GMT";
  struct Case {
    std::string name;
    std::string pinned;        // ETag given to Pin(), empty: the first answer pins
    std::string etag;          // the origin's ETag
    std::string lastModified;  // the origin's Last-Modified
    Validators state;          // what the session holds after the first range
    std::optional<std::string> ifRange;  // of the second range
  };
  // Rows show that a weak tag, whether it comes from the origin or from Pin, is never kept. The
  // date pins instead, and with no date the second range goes out without an If-Range.
  const Case cases[] = {
      {"weak tag and date", "", "W/\"w1\"", kDate, {"", kDate}, kDate},
      {"weak tag alone", "", "W/\"w1\"", "", {"", ""}, std::nullopt},
      {"strong tag", "", "\"s1\"", kDate, {"\"s1\"", kDate}, "\"s1\""},
      {"weak tag pinned from a resume record", "W/\"w1\"", "W/\"w1\"", kDate, {"", kDate}, kDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = ScriptedOrigin::Start();
    ASSERT_TRUE(origin) << origin.error().message();
    (*origin)->set_handler([&](const RecordedRequest& r) {
      std::int64_t from = 0, to = 0;
      // Echoes the requested range exactly. For "bytes=500-509" it answers Content-Range "bytes
      // 500-509/1000" with pattern bytes 500..509.
      std::sscanf(r.header("Range").value_or("").c_str(), "bytes=%ld-%ld", &from, &to);
      std::vector<std::pair<std::string, std::string>> h{{"Content-Range", fmt::format("bytes {}-{}/1000", from, to)},
                                                         {"ETag", c.etag}};
      if (!c.lastModified.empty()) h.emplace_back("Last-Modified", c.lastModified);
      return answer(206, h, pattern(1000).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1)));
    });
    auto s = NewHTTPSession(client_, kUA, (*origin)->url("/f"), "v1");
    if (!c.pinned.empty()) s->Pinning()->Pin(c.pinned, c.lastModified);
    StringWriter w;
    auto f = s->FetchRange(ctx_, 0, 10, w);
    ASSERT_FALSE(f.err) << f.err->message();
    EXPECT_EQ(s->Pinning()->PinState().ETag, c.state.ETag);
    EXPECT_EQ(s->Pinning()->PinState().LastModified, c.state.LastModified);
    f = s->FetchRange(ctx_, 500, 10, w);
    ASSERT_FALSE(f.err) << f.err->message();
    auto reqs = (*origin)->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("If-Range"), c.ifRange);

    // The same origin with another weak tag is another representation.
    if (c.etag.starts_with("W/")) {
      (*origin)->set_handler([&](const RecordedRequest&) {
        return answer(206, {{"Content-Range", "bytes 20-29/1000"}, {"ETag", "W/\"w2\""}, {"Last-Modified", c.lastModified}},
                      pattern(1000).substr(20, 10));
      });
      f = s->FetchRange(ctx_, 20, 10, w);
      ASSERT_TRUE(f.err);
      EXPECT_TRUE(is(*f.err, ErrRepresentationChanged)) << f.err->message();
    }
  }
}

TEST_F(ScriptedSession, WholeFileShorterThanTheKnownTotal) {
  // The total comes from an earlier range answer of the same representation;
  // then from the whole answer's own announced length, cut short.
  origin_->push(answer(206, {{"Content-Range", "bytes 0-9/100"}, {"ETag", "\"a\""}}, std::string(10, 'a')));
  ASSERT_FALSE(range(0, 10).err);
  ScriptedResponse short_body = answer(200, {{"ETag", "\"a\""}}, std::string(50, 'b'));
  ScriptedResponse cut = short_body;
  cut.content_length = 100;

  for (const auto& r : {short_body, cut}) {
    origin_->push(r);
    StringWriter w;
    auto f = session_->FetchWhole(ctx_, w);
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(is(*f.err, ErrUnexpectedEOF)) << f.err->message();
    // Both answers stop at 50 of 100 bytes; the 50 bytes are kept and counted.
    EXPECT_EQ(f.n, 50);
    EXPECT_EQ(w.bytes, std::string(50, 'b'));
  }
}

TEST_F(ScriptedSession, WholeFileOfUnknownTotalIsWhatArrives) {
  // The total "*" is unknown, so the whole-file fetch below has no length to hold the 50 bytes
  // against.
  origin_->push(answer(206, {{"Content-Range", "bytes 0-9/*"}}, std::string(10, 'a')));
  ASSERT_FALSE(range(0, 10).err);
  origin_->push(answer(200, {}, std::string(50, 'b')));
  StringWriter w;
  auto f = session_->FetchWhole(ctx_, w);
  ASSERT_FALSE(f.err) << f.err->message();
  EXPECT_EQ(f.n, 50);
}

TEST_F(ScriptedSession, WriterErrorEndsTheFetch) {
  struct Refusing : ByteWriter {
    // Every write fails, and the writer's own message comes back unchanged as the fetch error.
    Status write(const char*, std::size_t) override { return fail(Error("disk full")); }
  } w;
  origin_->push(answer(200, {}, "abc"));
  auto f = session_->FetchWhole(ctx_, w);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err->message(), "disk full");
  EXPECT_EQ(f.n, 0);
}

// A body that would take ten seconds; the context ends the transfer long
// before that, and the error says why.
TEST_F(ScriptedSession, CancelAndDeadlineEndATransferAtOnce) {
  ScriptedResponse slow = answer(200, {}, std::string(100, 's'));
  slow.stall_after = 10;

  auto [cctx, cancel] = withCancel(Context::background());
  // Both contexts are made before the loop. The canceller below calls cancel in each round; in the
  // deadline round that cancels only cctx, which is no longer in use.
  auto [dctx, unused] = withTimeout(Context::background(), 300ms);
  struct Case {
    Context ctx;
    const char* why;
  };
  for (const Case& c : {Case{cctx, "context canceled"}, Case{dctx, "context deadline exceeded"}}) {
    // The count before pushing lets the canceller wait for this round's request rather than the
    // last round's.
    const auto before = origin_->requests().size();
    origin_->push(slow);
    // Canceled once the origin has the request (the deadline ends the other).
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(waitUntil("the request at the origin", [&] { return origin_->requests().size() > before; }));
      cancel();
    });
    StringWriter w;
    auto start = std::chrono::steady_clock::now();
    auto f = session_->FetchWhole(c.ctx, w);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(is(*f.err, ErrSourceUnavailable)) << f.err->message();
    EXPECT_NE(f.err->message().find(c.why), std::string::npos) << f.err->message();
    // Far below the ten seconds the body would take.
    EXPECT_LT(took, 5s);
    // The count matches what the writer received, so the bytes that arrived before the stop are
    // reported.
    EXPECT_EQ(f.n, static_cast<std::int64_t>(w.bytes.size()));
    EXPECT_LT(f.n, 100);
  }
  (void)unused;
}

// The client's time limit bounds a range request as a whole, but a whole
// file only while no bytes arrive: a large file that keeps coming is fine.
TEST_F(ScriptedSession, ClientTimeLimit) {
  // With one-byte pieces and 100ms pauses, the steady answer lasts about two seconds, past the 1s
  // limit, yet never goes a second without bytes. The stalled one pauses 3s between pieces of ten
  // bytes.
  ScriptedResponse steady = answer(200, {}, std::string(20, 's'));
  steady.piece = 1;
  steady.pause = 100ms;
  ScriptedResponse stalled = answer(200, {}, std::string(20, 's'));
  stalled.piece = 10;
  stalled.pause = 3s;
  // A client with a 1s limit, so the steady answer outlasts it as a whole.
  auto s = NewHTTPSession(std::make_shared<HTTPClient>(1s), kUA, origin_->url("/file.bin"), "v1");

  origin_->push(steady);
  StringWriter w;
  auto f = s->FetchRange(ctx_, 0, 20, w);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrSourceUnavailable)) << f.err->message();
  EXPECT_LT(f.n, 20);

  // The scripted origin serves one connection at a time and may still be
  // writing the answer given up above, so each later case has its own.
  for (auto [response, fails] : {std::pair{steady, false}, std::pair{stalled, true}}) {
    auto fresh = ScriptedOrigin::Start();
    ASSERT_TRUE(fresh);
    (*fresh)->push(response);
    auto whole = NewHTTPSession(std::make_shared<HTTPClient>(1s), kUA, (*fresh)->url("/file.bin"), "v1");
    StringWriter got;
    f = whole->FetchWhole(ctx_, got);
    if (!fails) {
      ASSERT_FALSE(f.err) << f.err->message();
      EXPECT_EQ(got.bytes, std::string(20, 's'));
    } else {
      ASSERT_TRUE(f.err);
      EXPECT_TRUE(is(*f.err, ErrSourceUnavailable)) << f.err->message();
    }
  }
}

TEST(HTTPSession, TransportFailureIsUnavailable) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  std::string url = (*origin)->url("/gone.bin");
  // Destroying the origin closes its listener, so the session's connect fails at the transport
  // level.
  origin->reset();  // nothing listens on the port any more

  auto s = NewHTTPSession(std::make_shared<HTTPClient>(60s), kUA, url, "v1");
  StringWriter w;
  auto f = s->FetchRange(Context::background(), 0, 10, w);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(is(*f.err, ErrSourceUnavailable));
  // A transport error names the method and quoted URL after the unavailable prefix.
  EXPECT_TRUE(f.err->message().starts_with("source unavailable: GET \"" + url + "\": ")) << f.err->message();
}

TEST(HTTPSession, OnlyHTTPIsFetched) {
  auto origin = ScriptedOrigin::Start();
  ASSERT_TRUE(origin);
  (*origin)->push(answer(302, {{"Location", "file:///etc/passwd"}}, ""));
  auto client = std::make_shared<HTTPClient>(60s);

  // A redirect to a file: URL and a direct file: URL both fail as unavailable, with nothing
  // written.
  for (const std::string& url : {(*origin)->url("/redirect"), std::string("file:///etc/passwd")}) {
    StringWriter w;
    auto f = NewHTTPSession(client, kUA, url, "v1")->FetchWhole(Context::background(), w);
    ASSERT_TRUE(f.err) << url;
    EXPECT_TRUE(is(*f.err, ErrSourceUnavailable)) << f.err->message();
    EXPECT_TRUE(w.bytes.empty());
  }
}

// An origin that keeps its connections open between answers and counts
// them: answers ranges exactly (206) or, when asked, with the whole file.
class KeepAliveOrigin {
 public:
  // Binds to loopback with port 0 from the zeroed address, then reads back the port the system
  // chose.
  KeepAliveOrigin(std::string file, bool wholeAnswers) : file_(std::move(file)), whole_(wholeAnswers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { run(); });
  }
  // Order matters. Shutting down the listener wakes accept, and joining the accepter stops served_
  // from growing. Shutting down the open connections under mu_ then wakes each recv, so the
  // serving threads can be joined before the listener is closed.
  ~KeepAliveOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }
  // Counts every accepted connection, which the reuse test compares with its expected number.
  std::atomic<int> connections{0};

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor shuts the listener down, which ends this thread.
      if (c < 0) return;
      ++connections;
      std::lock_guard g(mu_);
      open_.push_back(c);
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  // Serves requests one after another on one connection. It buffers until a blank line ends a
  // head, answers it, and keeps any further bytes for the next request. For "Range: bytes=0-9" it
  // answers 206 with Content-Range "bytes 0-9/300000" and 10 bytes.
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      long long first = 0, last = 0;
      auto r = head.find("Range: bytes=");
      std::string answer;
      if (whole_ || r == std::string::npos ||
          std::sscanf(head.c_str() + r + 13, "%lld-%lld", &first, &last) != 2) {
        answer = fmt::format("HTTP/1.1 200 OK\r\nETag: \"k\"\r\nContent-Length: {}\r\n\r\n{}", file_.size(), file_);
      } else {
        auto part = file_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        answer = fmt::format("HTTP/1.1 206 Partial Content\r\nETag: \"k\"\r\nContent-Range: bytes {}-{}/{}\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             first, last, file_.size(), part.size(), part);
      }
      // A short send ends this connection.
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
    }
    ::close(c);
    std::lock_guard g(mu_);
    // Dropped from open_ after closing, so the destructor never shuts down a descriptor number
    // that this connection no longer owns.
    std::erase(open_, c);
  }

  std::string file_;
  bool whole_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> open_;  // guarded by mu_
  std::vector<std::thread> served_;
};

// A range read that takes its answer to the end leaves the connection to
// the origin open for the next one; one that stops in the middle of a
// longer answer cannot reuse it. Either way the bytes are the range's.
TEST(HTTPSession, ConnectionReuseAfterRangeReads) {
  struct Case {
    const char* name;
    bool wholeAnswers;
    int wantConnections;
  };
  const std::string file = pattern(300000);
  // With exact answers, all three reads share one connection. With whole-file answers, the 10-byte
  // and 70000-byte reads each stop partway through a 300000-byte body, so each of the three reads
  // uses a connection of its own.
  for (const Case& c : {Case{"exact partial answers", false, 1}, Case{"whole-file answers", true, 3}}) {
    KeepAliveOrigin origin(file, c.wholeAnswers);
    auto client = std::make_shared<HTTPClient>(60s);
    for (std::int64_t length : {10, 70000, 300000}) {
      // Each read gets a new session, but all of them share client, which is what lets a
      // connection pass from one session to the next.
      auto s = NewHTTPSession(client, kUA, origin.url(), "v1");
      StringWriter w;
      auto f = s->FetchRange(Context::background(), 0, length, w);
      ASSERT_FALSE(f.err) << c.name << ": " << f.err->message();
      EXPECT_EQ(f.n, length) << c.name;
      EXPECT_TRUE(w.bytes == file.substr(0, static_cast<std::size_t>(length))) << c.name;
    }
    // The last read takes the whole file either way, so it ends cleanly.
    EXPECT_EQ(origin.connections.load(), c.wantConnections) << c.name;
  }
}

}  // namespace
}  // namespace corvane::source
