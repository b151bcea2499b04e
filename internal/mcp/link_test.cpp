/*
 * Tests LoadEngine and the link it returns. Endpoint files are written into a temporary directory
 * with a fixed token and a chosen port and pid. A scripted origin supplies queued answers and
 * records the requests it got. Together the cases cover a missing or undecodable file, how
 * statuses map to bodies or errors, an answer over kMaxAnswer, and a dead or silent daemon.
 */
#include "mcp/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::mcp {
namespace {

// Fixed so the Authorization header can be checked for "Bearer " followed by it.
const std::string kToken = "00112233445566778899aabbccddeeff0011223344556677";

void writeEndpoint(const TempDir& dir, int port, long pid) {
  // Doubled braces are fmt's literal braces: this writes {"port":P,"token":"...","pid":N}.
  std::ofstream(dir / "engine.json") << fmt::format(R"({{"port":{},"token":"{}","pid":{}}})", port, kToken, pid);
}

int portOf(const ScriptedOrigin& o) {
  auto url = o.url("");
  // The port is the digits after the last colon; stoi stops at the first non-digit, so anything
  // after them is ignored.
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port, read back by getsockname;
  // closing the socket leaves that port with no listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The ID of a process that has ended.
long deadPID() {
  pid_t pid = ::fork();
  // The child exits at once and waitpid reaps it, so kill(pid, 0) then reports ESRCH.
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(LoadEngine, AMissingEndpointFileMeansNotRunning) {
  TempDir tmp;
  auto e = LoadEngine(tmp.path());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Corvane is not running (" + tmp.path() + "/engine.json). Open the app and try again");
  // A record that cannot be decoded says so instead.
  std::ofstream(tmp / "engine.json") << "{\"port\":";
  e = LoadEngine(tmp.path());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "decode " + tmp.path() + "/engine.json: invalid JSON");
}

TEST(LoadEngine, AnswersBelow400AreBodiesTheRestErrors) {
  auto o = ScriptedOrigin::Start();
  ASSERT_TRUE(o) << o.error().message();
  TempDir tmp;
  // The test's own pid is recorded, so the process counts as alive and errors come from statuses
  // only.
  writeEndpoint(tmp, portOf(**o), ::getpid());
  auto e = LoadEngine(tmp.path());
  ASSERT_TRUE(e) << e.error().message();

  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, "[]\n", true, "[]\n"},
      {202, "{\"state\":\"queued\"}\n", true, "{\"state\":\"queued\"}\n"},
      {404, "\n  {\"error\":\"entry x: not found\",\"code\":\"not_found\"}\n\t", false,
       R"({"error":"entry x: not found","code":"not_found"})"},
      {507, R"({"error":"not enough free space","code":"storage_full"})", false,
       R"({"error":"not enough free space","code":"storage_full"})"},
  };
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.status = c.status;
    r.body = c.body;
    r.headers = {{"Content-Type", "application/json"}};
    (*o)->push(r);
    // {"selection_id":"s"} is 20 bytes, the Content-Length checked below.
    auto got = (*e)->Call(Context::background(), "POST", "/v1/plans", std::string(R"({"selection_id":"s"})"));
    ASSERT_EQ(got.has_value(), c.ok) << c.status;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.text) << c.status;
  }
  auto reqs = (*o)->requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/plans");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Length"), "20");
}

TEST(LoadEngine, AnAnswerTooLargeToPassOnIsAnError) {
  // Cut short, the answer would no longer be JSON; it is refused whole.
  auto o = ScriptedOrigin::Start();
  ASSERT_TRUE(o) << o.error().message();
  TempDir tmp;
  writeEndpoint(tmp, portOf(**o), ::getpid());
  ScriptedResponse r;
  // The body is kMaxAnswer plus 4 bytes for the brackets and quotes, just over the bound of 32 <<
  // 20 = 33554432.
  r.body = "[\"" + std::string(kMaxAnswer, 'x') + "\"]";
  (*o)->push(r);
  auto e = LoadEngine(tmp.path());
  ASSERT_TRUE(e);
  auto got = (*e)->Call(Context::background(), "GET", "/v1/search?q=&source=", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET /v1/search?q=&source=: the engine's answer is larger than 33554432 bytes");
}

TEST(LoadEngine, AnEndpointLeftBehindByADeadDaemonMeansNotRunning) {
  TempDir tmp;
  // A dead pid with nothing listening: the connection fails and processGone holds, giving the "not
  // running" text.
  int port = closedPort();
  writeEndpoint(tmp, port, deadPID());
  auto e = LoadEngine(tmp.path());
  ASSERT_TRUE(e);
  auto got = (*e)->Call(Context::background(), "GET", "/v1/sources", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Corvane is not running (" + tmp.path() + "/engine.json). Open the app and try again");
  // A daemon whose process lives but does not answer is a transport error.
  writeEndpoint(tmp, port, ::getpid());
  e = LoadEngine(tmp.path());
  ASSERT_TRUE(e);
  got = (*e)->Call(Context::background(), "GET", "/v1/sources", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(fmt::format("GET http://127.0.0.1:{}/v1/sources: ", port)))
      << got.error().message();
}

}  // namespace
}  // namespace corvane::mcp
