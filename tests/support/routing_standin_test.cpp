// The routing and gateway stand-ins answer as scripted, per content ID, and
// count what they were asked: the tests of the serving checks and of provider
// discovery rely on both.
#include "tests/support/routing_standin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"

namespace corvane::testing {
namespace {

// One blocking call; the hang test expects status 0 from a call that ran out its timeout.
HTTPAnswer get(const std::string& url, const std::string& method = "GET", long timeoutMs = 30000) {
  HTTPCall c;
  c.method = method;
  c.url = url;
  c.timeoutMs = timeoutMs;
  return httpDo(c);
}

TEST(RoutingStandin, AnswersAsScriptedPerCID) {
  auto r = RoutingStandin::Start();
  ASSERT_TRUE(r) << r.error().message();
  auto& s = **r;
  // Protocols and schema keep their defaults, so the Schema checked below is "peer".
  s.script("bafyfound", StandinAnswer::found({{.id = "12D3KooWPeer", .addrs = {"/ip4/127.0.0.1/tcp/4001"}}}));
  s.script("bafybusy", StandinAnswer::tooMany("120"));
  s.script("bafybroken", StandinAnswer::withStatus(502));
  // The body arrives 8 bytes at a time, 5 ms after each other, and must still parse as a whole.
  s.script("bafyslow",
           StandinAnswer::found({{.id = "12D3KooWSlow", .addrs = {}}}).slowly(8, std::chrono::milliseconds(5)));

  struct Case {
    std::string cid;
    long status;
    std::string retryAfter;
    std::string providerID;
  };
  // "bafyunknown" was never scripted, so it gets 404 without Retry-After.
  for (const Case& c : std::vector<Case>{{"bafyfound", 200, "", "12D3KooWPeer"},
                                         {"bafyunknown", 404, "", ""},
                                         {"bafybusy", 429, "120", ""},
                                         {"bafybroken", 502, "", ""},
                                         {"bafyslow", 200, "", "12D3KooWSlow"}}) {
    SCOPED_TRACE(c.cid);
    auto a = get(s.base() + "/providers/" + c.cid);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("retry-after"), c.retryAfter);
    if (!c.providerID.empty()) {
      auto j = nlohmann::json::parse(a.body);
      ASSERT_EQ(j["Providers"].size(), 1U);
      EXPECT_EQ(j["Providers"][0]["ID"], c.providerID);
      EXPECT_EQ(j["Providers"][0]["Schema"], "peer");
    }
    // Each CID is asked exactly once in the loop.
    EXPECT_EQ(s.count(c.cid), 1U);
  }
  // A doubled API path is no answer, and it is recorded but counted for no CID.
  EXPECT_EQ(get(s.base() + "/routing/v1/providers/bafyfound").status, 400);
  EXPECT_EQ(s.count("bafyfound"), 1U);
  // Five case requests plus the doubled path: six recorded requests.
  EXPECT_EQ(s.requests().size(), 6U);
}

TEST(RoutingStandin, QueuedAnswersGoFirstAndHangingOnesWaitForRelease) {
  auto r = RoutingStandin::Start();
  ASSERT_TRUE(r) << r.error().message();
  auto& s = **r;
  // The queued 500 goes before the standing 200 scripted next, whatever order the two calls come
  // in.
  s.push("bafyq", StandinAnswer::withStatus(500));
  s.script("bafyq", StandinAnswer::found({{.id = "P", .addrs = {}}}));
  EXPECT_EQ(get(s.base() + "/providers/bafyq").status, 500);
  EXPECT_EQ(get(s.base() + "/providers/bafyq").status, 200);
  // Both requests passed through answer(), so the answered count for this CID is 2.
  EXPECT_TRUE(s.waitCount("bafyq", 2));

  s.script("bafyhang", StandinAnswer::hang());
  // A client that gives up leaves the request behind.
  EXPECT_EQ(get(s.base() + "/providers/bafyhang", "GET", 300).status, 0);
  EXPECT_TRUE(s.waitAbandoned("bafyhang"));
  // On a thread because this call blocks until the gate opens.
  std::thread t([&] { EXPECT_EQ(get(s.base() + "/providers/bafyhang").status, 200); });
  // The gate keeps its arrived count across requests, so the abandoned first request plus this one
  // make 2.
  ASSERT_TRUE(s.waitHeld("bafyhang", 2));
  // Scripting a non-hang answer opens the gate, and the held request gets this 200.
  s.script("bafyhang", StandinAnswer::found({{.id = "P", .addrs = {}}}));
  t.join();
}

TEST(GatewayStandin, AnswersPathStyleRequests) {
  auto g = GatewayStandin::Start();
  ASSERT_TRUE(g) << g.error().message();
  auto& s = **g;
  s.script("bafyok", StandinAnswer::found());
  s.script("bafyplain", StandinAnswer::plain());
  s.script("bafyrefused", StandinAnswer::withStatus(403));
  s.script("bafybusy", StandinAnswer::tooMany("soon"));

  struct Case {
    std::string path;
    std::string method;
    long status;
    std::string ipfsPath;
    std::string retryAfter;
  };
  // HEAD on bafyok shows X-Ipfs-Path; the sub-path GET also counts for bafyok, making the 2 below;
  // bafyplain answers 200 without the proof header.
  for (const Case& c : std::vector<Case>{{"/ipfs/bafyok", "HEAD", 200, "/ipfs/bafyok", ""},
                                         {"/ipfs/bafyok/a%20b.txt", "GET", 200, "/ipfs/bafyok/a%20b.txt", ""},
                                         {"/ipfs/bafyplain", "HEAD", 200, "", ""},
                                         {"/ipfs/bafyrefused", "HEAD", 403, "", ""},
                                         {"/ipfs/bafybusy", "HEAD", 429, "", "soon"},
                                         {"/ipfs/bafynone", "HEAD", 404, "", ""}}) {
    SCOPED_TRACE(c.path);
    auto a = get(s.base() + c.path, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("x-ipfs-path"), c.ipfsPath);
    EXPECT_EQ(a.header("retry-after"), c.retryAfter);
  }
  EXPECT_EQ(s.count("bafyok"), 2U);
  EXPECT_EQ(s.host(), s.base().substr(7));
}

}  // namespace
}  // namespace corvane::testing
