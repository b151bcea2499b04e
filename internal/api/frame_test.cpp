// The frame without sockets: routing, authentication, JSON in and out and
// the error mapping.
#include "api/frame.h"

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "source/driver.h"

namespace corvane::api {
namespace {

// Builds a request of any method with no headers or body; despite its name it is also used for
// PUT, DELETE and HEAD.
Request get(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Each handler writes its route name and the id path value into hit, so a route without {id}
// records "name:", and a request that reaches no handler leaves hit as it was.
Router sample(std::string* hit) {
  Router r;
  auto mark = [hit](std::string name) {
    return [hit, name](Request& req, Response& res) {
      *hit = name + ":" + req.pathValue("id");
      res.status = 200;
    };
  };
  r.handle("GET", "/v1/sources/{id}", mark("source"));
  r.handle("DELETE", "/v1/sources/{id}", mark("delete"));
  // Registered after the wildcard route on the same path, as the by-path route is, so winning here
  // depends on the literal rule and not on order.
  r.handle("GET", "/v1/sources/export", mark("export"));
  r.handle("GET", "/v1/entries/{id}", mark("entry"));
  r.handle("GET", "/v1/entries/by-path", mark("by-path"));
  r.handle("GET", "/v1/entries/{id}/range", mark("range"));
  // Only POST is registered, so a GET on this path gets 405 and no handler runs.
  r.handle("POST", "/v1/shutdown", mark("shutdown"));
  return r;
}

TEST(Router, LiteralSegmentsBeatWildcards) {
  std::string hit;
  Router r = sample(&hit);
  struct Case {
    std::string method, target, want;
  };
  // HEAD is served by the GET route, and "a%2Fb" stays one segment that decodes to "a/b", matching
  // the four-segment range route.
  const Case cases[] = {
      {"GET", "/v1/sources/export", "export:"},
      {"GET", "/v1/sources/src-1", "source:src-1"},
      {"DELETE", "/v1/sources/export", "delete:export"},
      {"GET", "/v1/entries/by-path?source=s&path=a", "by-path:"},
      {"GET", "/v1/entries/ent-1", "entry:ent-1"},
      {"GET", "/v1/entries/a%2Fb/range", "range:a/b"},
      {"HEAD", "/v1/entries/ent-2", "entry:ent-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    hit.clear();
    Response res;
    Request req = get(c.method, c.target);
    r.serve(req, res);
    EXPECT_EQ(hit, c.want);
  }
}

TEST(Router, UnknownPathsAndMethods) {
  std::string hit;
  Router r = sample(&hit);
  Response nf;
  Request a = get("GET", "/v1/nothing");
  r.serve(a, nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  Response empty;
  // The trailing slash gives an empty third segment; {id} refuses it and "export" differs, so no
  // route matches and the answer is 404, not 405.
  Request b = get("GET", "/v1/sources/");
  r.serve(b, empty);
  EXPECT_EQ(empty.status, 404) << "a wildcard needs a non-empty segment";

  Response na;
  Request c = get("PUT", "/v1/sources/src-1");
  r.serve(c, na);
  EXPECT_EQ(na.status, 405);
  std::string allow;
  for (const auto& [k, v] : na.headers) {
    if (k == "Allow") allow = v;
  }
  // The GET and DELETE {id} routes both match, HEAD comes from GET, and the list is sorted.
  EXPECT_EQ(allow, "DELETE, GET, HEAD");

  Response post;
  Request d = get("GET", "/v1/shutdown");
  r.serve(d, post);
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(hit.empty());
}

TEST(Router, MalformedQueryStringsAreRefused) {
  std::string hit;
  Router r = sample(&hit);
  struct Case {
    std::string target;
    int status;
    std::string error;  // the message of a refusal
  };
  // A lone "%", a non-hex escape, a short escape and a bad key all fail; "%25" and "+" decode, and
  // empty pairs and a bare key are accepted.
  const Case cases[] = {
      {"/v1/entries/by-path?source=s&path=100%", 400,
       "malformed query string: invalid percent-escape in \"path=100%\""},
      {"/v1/entries/by-path?path=%zz", 400, "malformed query string: invalid percent-escape in \"path=%zz\""},
      {"/v1/entries/by-path?path=%4", 400, "malformed query string: invalid percent-escape in \"path=%4\""},
      {"/v1/entries/by-path?%=x", 400, "malformed query string: invalid percent-escape in \"%=x\""},
      {"/v1/entries/by-path?path=100%25&x=a+b", 200, ""},
      {"/v1/entries/by-path?&&flag", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    hit.clear();
    Response res;
    Request req = get("GET", c.target);
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(hit.empty()) << "the handler is not run";
      // The expected body uses a plain dump, which matches writeJSON here only because the
      // messages hold no < > or &.
      EXPECT_EQ(res.body, nlohmann::ordered_json({{"error", c.error}, {"code", "invalid_input"}}).dump() + "\n");
    } else {
      EXPECT_EQ(hit, "by-path:");
    }
  }
}

TEST(Auth, BrowsersTokensAndPrefix) {
  const std::string token(48, 'a');
  std::string hit;
  Router r = sample(&hit);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string unauthorized = R"({"error":"unauthorized","code":"unauthorized"})" "\n";
  const std::string forbidden = R"({"error":"browser requests are not accepted","code":"forbidden"})" "\n";
  // The rows cover case-insensitive header names, a token without "Bearer " being accepted, a
  // lowercase "bearer " compared as part of the token, tokens one byte too long or too short, and
  // an empty Origin that reads as absent.
  const Case cases[] = {
      {{}, 401, unauthorized},
      {{{"Authorization", "Bearer " + token}}, 200, ""},
      {{{"authorization", token}}, 200, ""},
      {{{"Authorization", "bearer " + token}}, 401, unauthorized},
      {{{"Authorization", "Bearer " + token + "a"}}, 401, unauthorized},
      {{{"Authorization", "Bearer " + token.substr(1)}}, 401, unauthorized},
      {{{"Authorization", "Bearer " + token}, {"Origin", "https://evil.test"}}, 403, forbidden},
      {{{"Authorization", "Bearer " + token}, {"Sec-Fetch-Mode", "navigate"}}, 403, forbidden},
      {{{"Sec-Fetch-Mode", "cors"}}, 403, forbidden},
      {{{"Authorization", "Bearer " + token}, {"Origin", ""}}, 200, ""},
  };
  for (const auto& c : cases) {
    Request req = get("GET", "/v1/sources/x");
    req.headers = c.headers;
    Response res;
    authenticate(token, req, res, r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  Request missing = get("GET", "/v1/nowhere");
  Response res;
  authenticate(token, missing, res, r);
  // The path matches no route, yet the answer is 401, because authentication runs before the
  // router sees the request.
  EXPECT_EQ(res.status, 401) << "authentication comes before routing";
}

TEST(WriteJSON, CompactEscapedOneNewline) {
  Response res;
  writeJSON(res, 201, {{"a", "<b>&"}, {"n", 1}, {"list", nlohmann::ordered_json::array()}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":1,\"list\":[]}\n");
  // writeJSON sets only Content-Type, unlike the plain-text answers, which also send nosniff.
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second, "application/json");
}

TEST(WriteErr, MappingInOrder) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // Wrapping puts its text before the kind's message; a kind missing from the table, such as
  // unsupported link, falls through to 500 internal.
  const Case cases[] = {
      {wrap(Error(engine::ErrNotFound), "entry ent-1"), 404, R"({"error":"entry ent-1: not found","code":"not_found"})"},
      {Error(engine::ErrNotEnoughFreeSpace), 507, R"({"error":"not enough free space","code":"storage_full"})"},
      {wrap(Error(engine::ErrConflict), "stale"), 409, R"({"error":"stale: conflict","code":"conflict"})"},
      {wrap(Error(source::ErrRepresentationChanged), "read"), 409,
       R"({"error":"file version is no longer available","code":""})"},
      // Representation changes are decided first, even inside a not-found.
      {wrap(wrap(Error(source::ErrRepresentationChanged), "x"), "y"), 409,
       R"({"error":"file version is no longer available","code":""})"},
      {wrap(Error(engine::ErrToolBudgetExhausted), "search"), 429,
       R"({"error":"search: tool budget exhausted","code":"budget"})"},
      // A caller's mistake is answered in the engine's own words.
      {wrap(engine::invalidInput("a destination path is required"), "materialize"), 400,
       R"({"error":"materialize: a destination path is required","code":"invalid_input"})"},
      {Error(engine::ErrUnsupportedLink), 500, R"({"error":"unsupported link","code":"internal"})"},
      {Error("boom"), 500, R"({"error":"boom","code":"internal"})"},
  };
  for (const auto& c : cases) {
    Response res;
    writeErr(res, c.err);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body + "\n");
  }
}

TEST(Decode, OneValueLenient) {
  Request r;
  // Text after the first value is ignored, and unknown keys are kept but unused.
  r.body = R"({"text":"a","extra":5} trailing)";
  auto j = decode(r);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*stringField(*j, "text"), "a");
  EXPECT_EQ(*stringField(*j, "missing"), "");

  r.body = "";
  EXPECT_FALSE(decode(r));
  r.body = "{bad";
  EXPECT_FALSE(decode(r));
  r.body = R"({"text":5})";
  EXPECT_FALSE(stringField(*decode(r), "text"));
  r.body = "[1]";
  EXPECT_FALSE(needObject(*decode(r)));
  r.body = "null";
  EXPECT_TRUE(needObject(*decode(r)));
  // The body still holds a valid "null" here; the flag alone makes decode fail.
  r.bodyTooLarge = true;
  EXPECT_FALSE(decode(r));
}

TEST(Query, ValuesAndNumbers) {
  // q appears twice and the first wins, "a+b%21" decodes to "a b!", and both "empty=" and the bare
  // "flag" count as present.
  Request r = get("GET", "/v1/search?q=a+b%21&limit=5&q=second&empty=&flag");
  EXPECT_EQ(r.query("q"), "a b!");
  EXPECT_EQ(r.query("limit"), "5");
  EXPECT_TRUE(r.hasQuery("empty"));
  EXPECT_TRUE(r.hasQuery("flag"));
  EXPECT_FALSE(r.hasQuery("none"));
  EXPECT_EQ(parseInt64("-5"), -5);
  EXPECT_EQ(parseInt64("+7"), 7);
  EXPECT_FALSE(parseInt64(""));
  EXPECT_FALSE(parseInt64("1x"));
  // One past the largest int64, so from_chars reports it out of range and nothing comes back.
  EXPECT_FALSE(parseInt64("9223372036854775808"));
}

}  // namespace
}  // namespace corvane::api
