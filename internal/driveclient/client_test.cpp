/*
 * Tests the engine client against a scripted HTTP origin. Each test queues canned answers with
 * push, calls the client, then reads the requests the origin recorded to check targets, methods
 * and headers. The origin hands out queued answers in the order they were pushed, so the number
 * and order of client calls must match the queue. The daemon helper builds clients with New, which
 * never reread an endpoint file; only the restart test opens a client from a file. Endpoint
 * parsing, Entry::Bytes and the two escapers are checked without any request.
 */
#include "driveclient/client.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::driveclient {
namespace {

using namespace std::chrono_literals;

// The client sends "Bearer " followed by this text, and the tests compare the Authorization header
// against exactly that string.
const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Keeps the origin and its client apart so that a test can reset the origin alone, which closes
// its port.
struct Daemon {
  std::unique_ptr<ScriptedOrigin> origin;
  std::unique_ptr<Client> client;
};

// A scripted origin standing in for the daemon, and a client pointed at it.
Daemon daemon() {
  // EXPECT_TRUE is used here because gtest's ASSERT macros return void and cannot appear in a
  // function that returns a Daemon.
  auto o = ScriptedOrigin::Start();
  EXPECT_TRUE(o) << o.error().message();
  auto url = (*o)->url("");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  return {std::move(*o), Client::New(port, kToken)};
}

// Headers default to none, so a plain answer carries no Content-Type unless the caller adds one.
ScriptedResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

ScriptedResponse json200(std::string body) {
  return answer(200, std::move(body), {{"Content-Type", "application/json"}});
}

// Sets only kind and size, which are the two fields the Bytes cases below vary.
Entry entry(std::string kind, std::optional<std::string> size) {
  Entry e;
  e.kind = std::move(kind);
  e.size = std::move(size);
  return e;
}

// Keys the client does not use, such as build, must not fail the read. Open on the same file then
// targets port 4321 on the loopback address.
TEST(Endpoint, ReadsPortAndTokenAndIgnoresTheRest) {
  TempDir tmp;
  std::ofstream(tmp / "engine.json") << R"({"port":4321,"token":"abc","pid":7,"build":"x"})";
  auto ep = ReadEndpoint(tmp / "engine.json");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->port, 4321);
  EXPECT_EQ(ep->token, "abc");
  EXPECT_EQ(ep->pid, 7);
  auto c = Client::Open(tmp / "engine.json");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->base(), "http://127.0.0.1:4321");
}

// Each case writes its own file named after the case, except the missing-file case. Only a part of
// the error text is matched, so any prefix added in front of it does not matter. Ports 70000, 0
// and -1 fall outside 1..65535.
TEST(Endpoint, RefusesBadRecords) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* body;  // null: no file
    const char* want;  // a part of the error text
  };
  for (const Case& c : std::initializer_list<Case>{
           {"port too large", R"({"port":70000,"token":"t"})", "invalid engine endpoint"},
           {"port zero", R"({"port":0,"token":"t"})", "invalid engine endpoint"},
           {"negative port", R"({"port":-1,"token":"t"})", "invalid engine endpoint"},
           {"empty token", R"({"port":8080,"token":""})", "invalid engine endpoint"},
           {"no token", R"({"port":8080})", "invalid engine endpoint"},
           {"not JSON", "port=8080", "invalid JSON"},
           {"port as text", R"({"port":"8080","token":"t"})", "port is not an integer"},
           {"missing file", nullptr, "No such file or directory"},
       }) {
    auto path = tmp / (std::string(c.name) + ".json");
    if (c.body) std::ofstream(path) << c.body;
    auto got = Client::Open(path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
}

// A folder reports 0 even with a size of "-5", so size text is ignored for dirs. For files, a
// missing size gets its own message. Negatives, letters, empty text, fractions, a leading space
// and a value above int64's maximum (about 9.22e18) are all "invalid file size".
TEST(Entry, Bytes) {
  Entry dir = entry("dir", "-5");
  EXPECT_EQ(dir.Bytes().value(), 0);
  Entry unknown = entry("file", std::nullopt);
  EXPECT_EQ(unknown.Bytes().error().message(), "file size is not known yet");
  for (const char* bad : {"-1", "x", "", "1.5", "99999999999999999999", " 1"}) {
    Entry e = entry("file", bad);
    ASSERT_FALSE(e.Bytes()) << bad;
    EXPECT_EQ(e.Bytes().error().message(), "invalid file size") << bad;
  }
  Entry ok = entry("file", "300000");
  EXPECT_EQ(ok.Bytes().value(), 300000);
}

// The record also carries keys the mount ignores, such as source_id and name; the Entry's name
// comes from projected_name. A null dir_coverage leaves coverage unset, and with no residency,
// localPath stays empty. The call sends exactly one authenticated GET.
TEST(Client, EntryDecodesTheKeysItNeeds) {
  auto d = daemon();
  d.origin->push(json200(R"({"entry_id":"ent-1","source_id":"src-1","parent_id":"ent-0","name":"a b","projected_name":"a b",)"
                         R"("kind":"file","logical_size_bytes":"12","entry_version":"listing:1","dir_coverage":null})"
                         "\n"));
  auto e = d.client->Entry(Context::background(), "ent-1");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->parent, "ent-0");
  EXPECT_EQ(e->id, "ent-1");
  EXPECT_EQ(e->name, "a b");
  EXPECT_EQ(e->kind, "file");
  EXPECT_EQ(e->size, "12");
  EXPECT_EQ(e->version, "listing:1");
  EXPECT_FALSE(e->coverage);
  EXPECT_EQ(e->localPath, "");
  auto reqs = d.origin->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/entries/ent-1");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
}

// The local copy's path is kept only for a complete copy.
TEST(Client, EntryKeepsTheLocalPathOfACompleteCopy) {
  // All answers are queued first, then read back one per case in the same order. Only complete set
  // to boolean true together with a local_path keeps the path. The string "yes", false, a missing
  // path and a null residency all leave localPath empty.
  auto d = daemon();
  struct Case {
    std::string residency, want;
  };
  const std::vector<Case> cases{
      {R"({"complete":true,"bytes_local":"3","integrity":"whole_file_verified","local_path":"/c/o/a"})", "/c/o/a"},
      {R"({"local_path":"/c/o/a","complete":true})", "/c/o/a"},
      {R"({"complete":false,"bytes_local":"1","integrity":"none","local_path":"/c/o/a"})", ""},
      {R"({"complete":true,"bytes_local":"3","integrity":"none"})", ""},
      {R"({"complete":"yes","local_path":"/c/o/a"})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    d.origin->push(json200(R"({"entry_id":"e","kind":"file","residency":)" + c.residency + R"(,"entry_version":"v"})"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.residency);
    auto e = d.client->Entry(Context::background(), "e");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->localPath, c.want);
    EXPECT_EQ(e->version, "v") << "the keys after the residency are read";
  }
}

// Every proxy variable points at a second origin, so a client that honoured them would send its
// bearer token there. The variables are cleared right after the call, before any ASSERT can return
// early and leave them set for later tests.
TEST(Client, AProxyInTheEnvironmentIsNotUsed) {
  auto d = daemon();
  auto proxy = ScriptedOrigin::Start();
  ASSERT_TRUE(proxy);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, (*proxy)->url("").c_str(), 1);
  }
  ::unsetenv("no_proxy");  // one that names the loopback address would hide the fault
  ::unsetenv("NO_PROXY");
  d.origin->push(json200(R"({"entry_id":"ent-1","kind":"file","entry_version":"v1"})"
                         "\n"));
  auto e = d.client->Entry(Context::background(), "ent-1");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(d.origin->requests().size(), 1u);
  EXPECT_TRUE((*proxy)->requests().empty()) << "the token went to the proxy";
}

// An empty ID lists the top through /v1/projection/root, and roots come back with null parents. A
// JSON null body means no children rather than an error, while a lone object instead of a list
// fails. "a/b c" is path-escaped to a%2Fb%20c, so the slash stays inside one segment.
TEST(Client, ChildrenOfTheTopAndOfAFolder) {
  auto d = daemon();
  d.origin->push(json200(R"([{"entry_id":"r1","parent_id":null,"projected_name":"One","kind":"dir","entry_version":"dir"},)"
                         R"({"entry_id":"r2","parent_id":null,"projected_name":"Two","kind":"dir","entry_version":"dir"}])"));
  d.origin->push(json200("null\n"));
  d.origin->push(json200(R"({"entry_id":"x"})"));
  auto top = d.client->Children(Context::background(), "");
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].name, "One");
  EXPECT_EQ((*top)[1].name, "Two");
  EXPECT_FALSE((*top)[0].parent);
  auto none = d.client->Children(Context::background(), "a/b c");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(d.client->Children(Context::background(), "r1"));
  auto reqs = d.origin->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/projection/root");
  EXPECT_EQ(reqs[1].target, "/v1/entries/a%2Fb%20c/children");
}

TEST(Client, RecordsAreReadForTheirKeysAndChecked) {
  auto d = daemon();
  // Every other key of the daemon's records, nested ones included, is skipped.
  d.origin->push(json200(R"([{"entry_id":"a","residency":{"complete":true,"kind":"x","entry_id":"no"},)"
                         R"("keep":[{"rule_id":"k"}],"kind":"file","logical_size_bytes":"5","n":1.5,"b":true,)"
                         R"("projected_name":"x\u00e9\"y","entry_version":"v","dir_coverage":"complete"},null])"));
  d.origin->push(json200(R"([{"entry_id":7}])"));
  d.origin->push(json200(R"([{"kind":{"x":1}}])"));
  d.origin->push(json200(R"(["a"])"));
  d.origin->push(json200(R"([{"entry_id":"a"})"));
  d.origin->push(json200(R"([{"entry_id":"a"}]])"));
  d.origin->push(json200("[] []\n"));
  d.origin->push(json200(R"([{"entry_id":"a\u00"}])"));
  d.origin->push(json200(""));
  const auto& ctx = Context::background();
  auto kids = d.client->Children(ctx, "p");
  ASSERT_TRUE(kids) << kids.error().message();
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].id, "a");
  EXPECT_EQ((*kids)[0].kind, "file");
  EXPECT_EQ((*kids)[0].size, "5");
  EXPECT_EQ((*kids)[0].name, "x\u00e9\"y");
  EXPECT_EQ((*kids)[0].version, "v");
  EXPECT_EQ((*kids)[0].coverage, "complete");
  EXPECT_EQ((*kids)[1].id, "");
  for (const char* want : {"json: cannot decode entry_id of type number as a string",
                           "json: cannot decode kind of type object as a string",
                           "json: cannot decode string as a list of entries", "invalid JSON from the engine",
                           "invalid JSON from the engine", "invalid JSON from the engine",
                           "invalid JSON from the engine", "EOF"}) {
    auto bad = d.client->Children(ctx, "p");
    ASSERT_FALSE(bad) << want;
    EXPECT_EQ(bad.error().message(), want);
  }
}

// Children are decoded record by record as the answer arrives, however its
// bytes are cut: commas, brackets, quotes and backslashes inside strings and
// nested values do not end a record.
TEST(Client, ChildrenArriveRecordByRecord) {
  // The same body is served in pieces of 1, 5 and 64 bytes with 1 ms pauses, then with piece 0 and
  // no pause. Strings hold commas, brackets and escaped quotes, so the record splitter must track
  // string and nesting state. "\\" in the JSON decodes to a single backslash.
  auto d = daemon();
  const std::string body =
      R"( [ {"entry_id":"a,b]","projected_name":"q\"],{x","kind":"file","keep":[{"rule_id":"k,}"}],)"
      R"("n":[1,[2,3]],"logical_size_bytes":"7"} , null ,{"entry_id":"c","projected_name":"\\","kind":"dir"} ])"
      "\n";
  const auto& ctx = Context::background();
  for (std::size_t piece : {1u, 5u, 64u, 0u}) {
    SCOPED_TRACE(piece);
    ScriptedResponse r = json200(body);
    r.piece = piece;
    r.pause = piece == 0 ? 0ms : 1ms;
    d.origin->push(r);
    std::vector<Entry> got;
    auto st = d.client->EachChild(ctx, "p", [&](Entry&& e) -> Status {
      got.push_back(std::move(e));
      return ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, "a,b]");
    EXPECT_EQ(got[0].name, "q\"],{x");
    EXPECT_EQ(got[0].size, "7");
    EXPECT_EQ(got[1].id, "");
    EXPECT_EQ(got[2].id, "c");
    EXPECT_EQ(got[2].name, "\\");
    EXPECT_EQ(got[2].kind, "dir");
  }

  // The first record is handed over while the rest of the answer has not
  // come: its caller can end the listing there.
  ScriptedResponse stalled = json200(body);
  // The offset is just past the comma that follows the first record. The origin sends the first
  // record and then stops, so the callback's error must end the call without waiting for the rest,
  // and seen stays 1.
  stalled.stall_after = body.find(", null") + 1;
  d.origin->push(stalled);
  int seen = 0;
  auto st = d.client->EachChild(ctx, "p", [&](Entry&& e) -> Status {
    ++seen;
    EXPECT_EQ(e.id, "a,b]");
    return fail(Error("enough"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(seen, 1);

  // An error answer is the engine's error, its body not read as a list.
  d.origin->push(answer(404, R"({"error":"not found","code":"not_found"})"));
  // A 404 returns the engine error with its status, and the callback is never asked to take the
  // error body as entries.
  st = d.client->EachChild(ctx, "p", [&](Entry&&) -> Status { return ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(EngineStatus(st.error()), 404);
}

// A 10000-byte error body is cut to its first 4096 bytes, both in the payload's message and in the
// error text after "engine HTTP 404: ". The queued 409 then shows that ReadRange reports engine
// statuses the same way.
TEST(Client, NonOKAnswersCarryTheirStatusAndTheStartOfTheBody) {
  auto d = daemon();
  d.origin->push(answer(404, std::string(10000, 'n')));
  d.origin->push(answer(409, R"({"error":"file version is no longer available"})"));
  auto e = d.client->Entry(Context::background(), "gone");
  ASSERT_FALSE(e);
  const auto* ee = e.error().payload<EngineError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->status, 404);
  EXPECT_EQ(ee->message, std::string(4096, 'n'));
  EXPECT_EQ(e.error().message(), "engine HTTP 404: " + std::string(4096, 'n'));
  EXPECT_EQ(EngineStatus(e.error()), 404);

  auto r = d.client->ReadRange(Context::background(), "f", "v1", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(EngineStatus(r.error()), 409);
  EXPECT_EQ(r.error().message(), R"(engine HTTP 409: {"error":"file version is no longer available"})");
}

// Statuses 503 and 204 come back as answers, not errors. Content-Length 19 is the byte length of
// {"description":"x"}, and an empty body still sends Content-Length 0. Every method carries the
// token and the JSON content type.
TEST(Client, CallSendsAnyMethodAndReturnsEveryStatus) {
  auto d = daemon();
  d.origin->push(answer(200, "{}\n"));
  d.origin->push(answer(503, R"({"error":"busy"})"));
  d.origin->push(answer(204, ""));
  const auto& ctx = Context::background();
  auto a = d.client->Call(ctx, "POST", "/v1/shutdown");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{}\n");
  auto b = d.client->Call(ctx, "PATCH", "/v1/sources/src-1", R"({"description":"x"})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(b->body, R"({"error":"busy"})");
  auto c = d.client->Call(ctx, "DELETE", "/v1/sources/src-1");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, 204);

  auto reqs = d.origin->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/shutdown");
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].header("Content-Length"), "19");
  EXPECT_EQ(reqs[2].method, "DELETE");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // A GET after them still goes out as a plain GET on a reused handle.
  d.origin->push(json200(R"({"entry_id":"e","kind":"dir","entry_version":"v"})"));
  // Before this GET the client sent a POST, a PATCH with a body and a DELETE; the GET must carry
  // neither their method nor the Content-Type header.
  ASSERT_TRUE(d.client->Entry(ctx, "e"));
  EXPECT_EQ(d.origin->requests().back().method, "GET");
  EXPECT_EQ(d.origin->requests().back().header("Content-Type"), std::nullopt);
}

TEST(Client, StreamHandsOverTheBodyAsItArrives) {
  auto d = daemon();
  const auto& ctx = Context::background();
  struct Seen {
    std::vector<int> statuses;
    std::string bytes;
    int pieces = 0;
  };
  // Records the status and bytes of every sink call. The sink returns false on the stopAfter-th
  // piece; with the default 0 it never stops, because the counter is already 1 when it is first
  // compared.
  auto collect = [](Seen& s, int stopAfter = 0) {
    return [&s, stopAfter](int status, std::string_view b) {
      s.statuses.push_back(status);
      s.bytes.append(b);
      return ++s.pieces != stopAfter;
    };
  };

  // A slow body arrives in several pieces, each handed over on arrival.
  ScriptedResponse slow = answer(200, std::string(3 * 4096, 'x'));
  // 12288 bytes sent as three 4096-byte pieces 30 ms apart, so the sink is expected to be called
  // at least three times.
  slow.piece = 4096;
  slow.pause = 30ms;
  d.origin->push(slow);
  Seen ok;
  auto st = d.client->Stream(ctx, "/v1/entries/e/content", collect(ok));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(ok.bytes, slow.body);
  EXPECT_GE(ok.pieces, 3);
  auto req = d.origin->requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);

  // An error answer's body goes to the sink with its status.
  d.origin->push(answer(404, R"({"error":"not found","code":"not_found"})"));
  Seen missing;
  st = d.client->Stream(ctx, "/v1/entries/x/content", collect(missing));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 404);
  EXPECT_EQ(missing.bytes, R"({"error":"not found","code":"not_found"})");
  // The status comes with every piece; the single 404 entry shows the short body arrived in one
  // call.
  EXPECT_EQ(missing.statuses, std::vector<int>{404});

  // A sink that says stop ends the transfer after that piece.
  d.origin->push(slow);
  Seen stopped;
  // Stopping early is not an error: the call still returns 200, and the sink saw exactly one
  // piece.
  st = d.client->Stream(ctx, "/v1/entries/e/content", collect(stopped, 1));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(stopped.pieces, 1);

  // A body that ends before its announced length is an error.
  ScriptedResponse cut = answer(200, "short");
  // The origin announces 100 bytes but sends only 5. The error names the method and the full URL.
  cut.content_length = 100;
  d.origin->push(cut);
  Seen partial;
  st = d.client->Stream(ctx, "/v1/entries/e/content", collect(partial));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GET " + d.origin->url("/v1/entries/e/content") + ": unexpected EOF");
}

// A zero length, an empty version, a negative offset and a length one byte over 64 MiB (67108865)
// are each refused, and the empty request log shows nothing was sent for any of them.
TEST(Client, ReadRangeRefusesBadArgumentsWithoutARequest) {
  auto d = daemon();
  const auto& ctx = Context::background();
  for (auto [version, offset, length] : std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>>{
           {"v", 0, 0}, {"", 0, 10}, {"v", -1, 10}, {"v", 0, (64 << 20) + 1}}) {
    auto r = d.client->ReadRange(ctx, "f", version, offset, length);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid versioned range");
  }
  EXPECT_TRUE(d.origin->requests().empty());
}

// Five answers for five reads, in order. The version is query-escaped, so "listing:1 +x" becomes
// listing%3A1+%2Bx, with the space as + and the plus as %2B. A missing or different
// X-Corvane-Version header fails, and so does a body shorter (5 bytes) or longer (12 bytes) than
// the 10 asked for.
TEST(Client, ReadRangeAsksForExactlyThatVersionAndChecksTheAnswer) {
  auto d = daemon();
  auto bytes = [](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    return answer(200, std::move(body), std::move(headers));
  };
  d.origin->push(bytes("0123456789", {{"X-Corvane-Version", "listing:1 +x"}}));
  d.origin->push(bytes("0123456789", {}));
  d.origin->push(bytes("0123456789", {{"X-Corvane-Version", "other"}}));
  d.origin->push(bytes("01234", {{"X-Corvane-Version", "listing:1 +x"}}));
  d.origin->push(bytes("0123456789AB", {{"X-Corvane-Version", "listing:1 +x"}}));
  const auto& ctx = Context::background();

  auto r = d.client->ReadRange(ctx, "ent-1", "listing:1 +x", 100, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "0123456789");
  EXPECT_EQ(d.origin->requests()[0].target, "/v1/entries/ent-1/range?length=10&offset=100&version=listing%3A1+%2Bx");

  auto noHeader = d.client->ReadRange(ctx, "ent-1", "listing:1 +x", 100, 10);
  ASSERT_FALSE(noHeader);
  EXPECT_EQ(noHeader.error().message(), "engine returned a different file version");
  auto other = d.client->ReadRange(ctx, "ent-1", "listing:1 +x", 100, 10);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "engine returned a different file version");
  auto shorter = d.client->ReadRange(ctx, "ent-1", "listing:1 +x", 100, 10);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "unexpected EOF");
  auto longer = d.client->ReadRange(ctx, "ent-1", "listing:1 +x", 100, 10);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "unexpected EOF");
}

// hold keeps the range request unanswered. The helper thread cancels only once the request is
// held, and the read must then return ErrCanceled within 2 s instead of waiting out the request
// timeout.
TEST(Client, AnEndedContextAbortsARequestAtOnce) {
  auto d = daemon();
  d.origin->push(answer(200, std::string(100, 'x'), {{"X-Corvane-Version", "v"}}));
  d.origin->hold("/v1/entries/f/range");
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread later([&, cancel = cancel] {
    EXPECT_TRUE(d.origin->waitHeld("/v1/entries/f/range"));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = d.client->ReadRange(ctx, "f", "v", 0, 100);
  auto took = std::chrono::steady_clock::now() - t0;
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(took, 2s);
}

// Destroying the origin closes its port, so a new client gets a transport error with no engine
// status. Its text starts with the GET and the loopback address.
TEST(Client, NoDaemonIsATransportError) {
  auto d = daemon();
  auto port = std::stoi(d.origin->url("").substr(d.origin->url("").rfind(':') + 1));
  d.origin.reset();  // nothing listens there any more
  auto c = Client::New(port, kToken);
  auto st = c->Health(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(EngineStatus(st.error()), 0);
  EXPECT_NE(st.error().message().find("GET http://127.0.0.1:"), std::string::npos) << st.error().message();
}

// A client opened from an endpoint file finds a daemon restarted on another
// port or with another token by reading the file again, and only then.
TEST(Client, AnOpenedClientFollowsARestartedDaemon) {
  // Each case opens a client from an endpoint file. Then either the daemon goes away and another
  // starts on a new port, or the same daemon refuses the token once with 401. When rewrite is set,
  // the file is rewritten to name the daemon now serving, with a new token, and that daemon gets a
  // good answer queued.
  const auto& ctx = Context::background();
  const std::string kNewToken(48, 'b');
  auto portOf = [](const ScriptedOrigin& o) { return std::stoi(o.url("").substr(o.url("").rfind(':') + 1)); };
  auto record = [](int port, const std::string& token) {
    return fmt::format(R"({{"port":{},"token":"{}","pid":1}})", port, token);
  };
  struct Case {
    const char* name;
    bool oldGone;   // the first daemon's port is closed (else it refuses the token)
    bool rewrite;   // the file names the new daemon
    bool call;      // Call (any status) instead of Entry
  };
  for (const Case& c : std::initializer_list<Case>{
           {"new port and token", true, true, false},
           {"same port, new token", false, true, false},
           {"Call after a refused token", false, true, true},
           {"port still closed", true, false, false},
           {"token still refused", false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp / "engine.json";
    auto first = ScriptedOrigin::Start();
    ASSERT_TRUE(first);
    std::ofstream(file) << record(portOf(**first), kToken);
    auto client = Client::Open(file);
    ASSERT_TRUE(client);

    std::unique_ptr<ScriptedOrigin> second;
    ScriptedOrigin* now = first->get();
    if (c.oldGone) {
      first->reset();
      auto o = ScriptedOrigin::Start();
      ASSERT_TRUE(o);
      second = std::move(*o);
      now = second.get();
    } else {
      (*first)->push(answer(401, R"({"error":"unauthorized","code":"unauthorized"})"));
    }
    if (c.rewrite) {
      std::ofstream(file, std::ios::trunc) << record(portOf(*now), kNewToken);
      now->push(json200(R"({"entry_id":"e","kind":"dir","entry_version":"v"})"));
    }

    if (c.call) {
      auto a = (*client)->Call(ctx, "GET", "/v1/entries/e");
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, R"({"entry_id":"e","kind":"dir","entry_version":"v"})");
    } else {
      auto e = (*client)->Entry(ctx, "e");
      // Without a rewrite, the file still names the closed or refusing daemon, so the first
      // failure is returned: status 0 for a closed port, 401 for a refused token.
      if (c.rewrite) {
        ASSERT_TRUE(e) << e.error().message();
        EXPECT_EQ(e->id, "e");
      } else {
        ASSERT_FALSE(e);
        EXPECT_EQ(EngineStatus(e.error()), c.oldGone ? 0 : 401) << e.error().message();
      }
    }
    auto reqs = now->requests();
    if (c.rewrite) {
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs.back().header("Authorization"), "Bearer " + kNewToken);
      EXPECT_EQ((*client)->base(), "http://127.0.0.1:" + std::to_string(portOf(*now)));
      EXPECT_EQ(reqs.size(), c.oldGone ? 1u : 2u);  // the refused request, then the one that went through
    } else if (!c.oldGone) {
      EXPECT_EQ(reqs.size(), 1u);  // not sent again to the daemon that refused it
    }
  }
}

// PathEscape keeps unreserved characters and $&+,:;=@ but escapes the slash, space, ? and %.
// QueryEscape writes a space as + and escapes the colon, + and slash, and it writes é as its two
// UTF-8 bytes, %C3%A9.
TEST(Escaping, PathAndQueryAsGoWritesThem) {
  EXPECT_EQ(PathEscape("ent-0a9f_~."), "ent-0a9f_~.");
  EXPECT_EQ(PathEscape("a/b c?d%"), "a%2Fb%20c%3Fd%25");
  EXPECT_EQ(PathEscape("$&+,:;=@"), "$&+,:;=@");
  EXPECT_EQ(QueryEscape("listing:1 +x/é"), "listing%3A1+%2Bx%2F%C3%A9");
}

}  // namespace
}  // namespace corvane::driveclient
