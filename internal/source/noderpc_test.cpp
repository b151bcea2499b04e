// The node RPC client against the test IPFS peer (a real peer on loopback):
// every command Corvane sends, streamed multipart bodies, streamed answers
// and trailers, deadlines, stream errors and cancellation.
#include "source/noderpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace corvane::source {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::IPFSPeer;

// The publishing profile's add query, as the importer sends it.
NodeQuery addQuery(bool wrap, bool store) {
  // store false turns pin off and only-hash on, so the node computes hashes without keeping the
  // data.
  return {{"cid-version", "1"},      {"raw-leaves", "true"},
          {"chunker", "size-262144"}, {"hash", "sha2-256"},
          {"wrap-with-directory", wrap ? "true" : "false"},
          {"quieter", "false"},       {"progress", "false"},
          {"pin", store ? "true" : "false"},
          {"only-hash", store ? "false" : "true"}};
}

// rpc starts with an empty base and is replaced once the peer runs. If start-up fails, peer stays
// null, and each test asserts on it before use.
struct Peer {
  std::unique_ptr<IPFSPeer> peer;
  std::shared_ptr<const HTTPClient> client = std::make_shared<HTTPClient>(Clock::duration::zero());
  NodeRPC rpc{"", client};

  // A start-up failure is recorded with ADD_FAILURE but Start still returns, so the test itself
  // decides to stop.
  static Peer Start() {
    auto p = IPFSPeer::Start();
    if (!p) ADD_FAILURE() << p.error().message();
    Peer out;
    if (p) {
      out.rpc = NodeRPC((*p)->api(), out.client, "Corvane/0.1 (test)");
      out.peer = std::move(*p);
    }
    return out;
  }
};

// Every WithCancel goes into a thread-local list that only grows, so each returned context's
// cancel handle outlives the call it bounds.
Context limit(Clock::duration d = 60s) {
  static thread_local std::vector<WithCancel> keep;
  keep.push_back(withTimeout(Context::background(), d));
  return keep.back().ctx;
}

// Runs one add from a fixed list of parts and collects every event. answer and sent are filled
// only when given, and sent is read from the body after the call.
std::vector<AddEvent> addAll(const NodeRPC& rpc, const NodeQuery& q, std::vector<AddPart> parts, NodeAnswer* answer,
                             std::int64_t* sent = nullptr) {
  std::vector<AddEvent> events;
  MultipartBody body(MultipartBody::Parts(std::move(parts)));
  auto r = rpc.Add(limit(), q, body, [&](const AddEvent& e) -> Status {
    events.push_back(e);
    return {};
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (r && answer) *answer = *r;
  if (sent) *sent = body.Sent();
  return events;
}

TEST(NodeRPC, EveryCommandOfOnePeer) {
  auto p = Peer::Start();
  ASSERT_TRUE(p.peer);
  const NodeRPC& rpc = p.rpc;

  auto id = rpc.Call(limit(), "id", {});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->status, 200);
  // The id answer's ID must match the peer the test started.
  EXPECT_EQ(json::parse(id->body)["ID"], *p.peer->peerID());

  auto get = [&](const std::string& key) {
    auto r = rpc.Call(limit(), "config", {{"arg", key}});
    EXPECT_TRUE(r);
    return r ? json::parse(r->body, nullptr, false)["Value"] : json();
  };
  // The value the test peer's repo starts with for this key.
  EXPECT_EQ(get("Datastore.StorageMax"), "10GB");
  // bool=true makes the node store "false" as a JSON boolean, which get then returns as false
  // rather than as a string.
  auto setBool = rpc.Call(limit(), "config", {{"arg", "Provide.Enabled"}, {"arg", "false"}, {"bool", "true"}});
  ASSERT_TRUE(setBool);
  EXPECT_EQ(setBool->status, 200);
  EXPECT_EQ(get("Provide.Enabled"), false);
  ASSERT_EQ(rpc.Call(limit(), "config", {{"arg", "Datastore.StorageMax"}, {"arg", "20GB"}})->status, 200);
  EXPECT_EQ(get("Datastore.StorageMax"), "20GB");
  // An unknown key is a 500 answer that Call returns successfully, not an error.
  auto missing = rpc.Call(limit(), "config", {{"arg", "No.Such.Key"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);

  // A folder the Go node gives bafybeih7e5…: files first, then the folder.
  TempDir dir;
  std::filesystem::create_directory(dir / "planets");
  writeFile(dir / "planets/mars.txt", "Hello Mars!\n");
  writeFile(dir / "planets/venus.txt", "Hello Venus!\n");
  NodeAnswer answer;
  std::int64_t sent = 0;
  auto events = addAll(rpc, addQuery(false, true),
                       {{.name = "planets", .dir = true},
                        {.name = "planets/mars.txt", .path = dir / "planets/mars.txt"},
                        {.name = "planets/venus.txt", .path = dir / "planets/venus.txt"}},
                       &answer, &sent);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.streamError, "");
  // Only file bytes count toward sent: 12 for mars.txt plus 13 for venus.txt.
  EXPECT_EQ(sent, 25);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "planets/mars.txt");
  EXPECT_EQ(events[0].hash, "bafkreibmlvvgdyihetgocpof6xk64kjjzdeq2e4c7hqs3krdheosk4tgj4");
  EXPECT_EQ(events[0].size, "12");
  EXPECT_EQ(events[2].name, "planets");
  const std::string planets = "bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi";
  EXPECT_EQ(events[2].hash, planets);

  // A single file wrapped, only hashed: the file, then the wrapper (empty name).
  writeFile(dir / "notes txt", "hello\n");
  // The local file is named differently from the part, so the node sees only the escaped part name
  // with its é.
  auto wrapped = addAll(rpc, addQuery(true, false), {{.name = "notes é.txt", .path = dir / "notes txt"}}, nullptr);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped[0].name, "notes é.txt");
  EXPECT_EQ(wrapped[0].hash, "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am");
  EXPECT_EQ(wrapped[1].name, "");

  // size and resolve-type ask for each link's size and type; the two files are the folder's only
  // links.
  auto ls = rpc.Call(limit(), "ls", {{"arg", planets}, {"size", "true"}, {"resolve-type", "true"}});
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->status, 200);
  auto links = json::parse(ls->body)["Objects"][0]["Links"];
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["Name"], "mars.txt");
  EXPECT_EQ(links[0]["Size"], 12);
  EXPECT_EQ(links[0]["Type"], 2);
  // A path into the folder that names no entry is a 500, and the node's text is kept in body.
  auto nolink = rpc.Call(limit(), "ls", {{"arg", planets + "/pluto.txt"}, {"size", "true"}, {"resolve-type", "true"}});
  ASSERT_TRUE(nolink);
  EXPECT_EQ(nolink->status, 500);
  EXPECT_NE(nolink->body.find("no link named"), std::string::npos) << nolink->body;

  std::string got;
  // Offset 6 and length 5 cut "Venus" out of "Hello Venus!\n".
  auto cat = rpc.Cat(limit(), planets + "/venus.txt", 6, 5, [&](const char* d, std::size_t n) -> Status {
    got.append(d, n);
    return {};
  });
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->status, 200);
  EXPECT_EQ(got, "Venus");

  const std::string mars = events[0].hash;
  EXPECT_EQ(rpc.Call(limit(), "pin/add", {{"arg", mars}, {"recursive", "true"}})->status, 200);
  EXPECT_EQ(rpc.Call(limit(), "pin/rm", {{"arg", mars}, {"recursive", "true"}})->status, 200);
  // Removing the same pin a second time is a 500 whose text says the content is not pinned.
  auto again = rpc.Call(limit(), "pin/rm", {{"arg", mars}, {"recursive", "true"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_NE(again->body.find("not pinned"), std::string::npos) << again->body;

  // Announcing needs announcements on, and peers: the node says which.
  auto message = [&](const char* command) {
    auto r = rpc.Call(limit(), command, {{"arg", planets}, {"recursive", "false"}});
    EXPECT_TRUE(r && r->status == 500);
    return r ? json::parse(r->body, nullptr, false)["Message"] : json();
  };
  // Provide.Enabled was set to false earlier in this test, so the refusal names that setting. Once
  // it is back on, the refusal is about peers instead.
  EXPECT_EQ(message("routing/provide"), "invalid configuration: Provide.Enabled is set to 'false'");
  ASSERT_EQ(rpc.Call(limit(), "config", {{"arg", "Provide.Enabled"}, {"arg", "true"}, {"bool", "true"}})->status, 200);
  EXPECT_EQ(message("routing/provide"), "cannot provide, no connected peers");
  EXPECT_EQ(message("provide/once"), "cannot provide: no connected peers");
  auto counts = p.peer->counts();
  ASSERT_TRUE(counts);
  // The peer counts the commands it served; this test made two add calls.
  EXPECT_EQ((*counts)["add"], 2);
}

TEST(NodeRPC, TwoPeersConnectReadAnnounceAndFind) {
  // The second peer starts on another thread, so the two start-ups overlap.
  auto second = std::async(std::launch::async, [] { return Peer::Start(); });
  auto a = Peer::Start();
  auto b = second.get();
  ASSERT_TRUE(a.peer && b.peer);
  TempDir dir;
  // 3 MiB of varying bytes, which spans twelve chunks of the 262144-byte chunker in the add query.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(dir / "shared.bin", data);
  auto events = addAll(a.rpc, addQuery(false, true), {{.name = "shared.bin", .path = dir / "shared.bin"}}, nullptr);
  ASSERT_EQ(events.size(), 1u);
  const std::string cid = events[0].hash;

  auto addr = a.peer->swarmAddress();
  ASSERT_TRUE(addr) << addr.error().message();
  // b dials a's swarm address, so the cat below has to fetch blocks from a.
  auto conn = b.rpc.Call(limit(), "swarm/connect", {{"arg", *addr}});
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->status, 200) << conn->body;
  auto peers = b.rpc.Call(limit(), "swarm/peers", {});
  ASSERT_TRUE(peers);
  EXPECT_EQ(json::parse(peers->body)["Peers"][0]["Peer"], *a.peer->peerID());

  std::string got;
  // -1 for both offset and length sends neither, so the whole file comes back.
  auto cat = b.rpc.Cat(limit(), cid, -1, -1, [&](const char* d, std::size_t n) -> Status {
    got.append(d, n);
    return {};
  });
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->status, 200);
  EXPECT_TRUE(got == data) << "bytes differ; got " << got.size();

  auto provide = a.rpc.Call(limit(), "routing/provide", {{"arg", cid}, {"recursive", "false"}});
  ASSERT_TRUE(provide);
  EXPECT_EQ(provide->status, 200) << provide->body;

  std::vector<std::string> queued;
  // provide/once answers with a stream of JSON values, each naming a queued CID under Queued.
  auto once = a.rpc.Stream(limit(), "provide/once", {{"arg", cid}, {"recursive", "false"}},
                           [&](std::string_view v) -> Result<HTTPResponseHandler::Next> {
                             queued.push_back(json::parse(v)["Queued"]);
                             return HTTPResponseHandler::Next::Continue;
                           }, 1 << 20);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(once->status, 200);
  EXPECT_EQ(once->streamError, "");
  EXPECT_EQ(queued, std::vector<std::string>{cid});

  std::vector<std::string> providers;
  // At most 128 values are read. Only values whose Type is 4 have their Responses IDs collected.
  auto find = b.rpc.Stream(limit(), "routing/findprovs", {{"arg", cid}, {"num-providers", "8"}},
                           [&](std::string_view v) -> Result<HTTPResponseHandler::Next> {
                             auto e = json::parse(v);
                             if (e["Type"] == 4) {
                               for (const auto& r : e["Responses"]) providers.push_back(r["ID"]);
                             }
                             return HTTPResponseHandler::Next::Continue;
                           }, 1 << 20, 128);
  ASSERT_TRUE(find) << find.error().message();
  EXPECT_EQ(find->status, 200);
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(providers[0], *a.peer->peerID());

  // Peer a is shut down over RPC; the answer must still be a 200.
  auto down = a.rpc.Call(limit(), "shutdown", {});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
}

TEST(NodeRPC, FaultsHangStreamErrorAndCancel) {
  auto p = Peer::Start();
  ASSERT_TRUE(p.peer);
  const NodeRPC& rpc = p.rpc;
  TempDir dir;
  writeFile(dir / "f", std::string(100000, 'x'));
  auto events = addAll(rpc, addQuery(true, true), {{.name = "f", .path = dir / "f"}}, nullptr);
  ASSERT_EQ(events.size(), 2u);
  // Per-command faults on the peer: id never answers, cat stops after 10 bytes and add after one
  // event, each ending with an X-Stream-Error trailer.
  ASSERT_TRUE(p.peer->setFaults({{"id", {{"hang", true}}},
                                 {"cat", {{"streamError", "block went away"}, {"after", 10}}},
                                 {"add", {{"streamError", "import broke"}, {"after", 1}}}}));

  // A node that never answers: the call ends with its context's deadline.
  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto hung = rpc.Call(ctx, "id", {});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(ctx.err() && is(*ctx.err(), ErrDeadlineExceeded));
  // The client reports the timeout as ErrSourceUnavailable, while the context itself holds
  // ErrDeadlineExceeded.
  EXPECT_TRUE(is(hung.error(), ErrSourceUnavailable)) << hung.error().message();

  // Failures after the answer started come as the X-Stream-Error trailer.
  std::string got;
  auto cat = rpc.Cat(limit(), events[0].hash, 0, -1, [&](const char* d, std::size_t n) -> Status {
    got.append(d, n);
    return {};
  });
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->status, 200);
  // Only the 10 bytes sent before the fault arrive, yet the call succeeds with a 200 status; the
  // failure shows up only in streamError.
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(cat->streamError, "block went away");
  NodeAnswer answer;
  // An only-hash add of the same file yields one event before the trailer, and Add still returns
  // the answer.
  auto broken = addAll(rpc, addQuery(true, false), {{.name = "f", .path = dir / "f"}}, &answer);
  EXPECT_EQ(broken.size(), 1u);
  EXPECT_EQ(answer.streamError, "import broke");
  // An empty object clears every fault for the checks that follow.
  ASSERT_TRUE(p.peer->setFaults(json::object()));

  // A cancelled add stops reading its file: the file is a FIFO fed by this
  // test, and the feeder learns that the reader is gone (EPIPE).
  std::signal(SIGPIPE, SIG_IGN);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<std::int64_t> fed{0};
  std::atomic<int> feeder_errno{0};
  // Writes 64 KiB chunks until a write fails. Because SIGPIPE is ignored, a reader that closes
  // turns the next write into EPIPE instead of killing the test.
  std::thread feeder([&] {
    // Opening a FIFO for writing blocks until a reader opens it.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      feeder_errno = errno;
      return;
    }
    std::string chunk(64 * 1024, 'y');
    for (;;) {
      // Bounded wait for room in the pipe, so that a reader that neither
      // reads nor closes fails the test instead of hanging it.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 30000) <= 0) {
        feeder_errno = ETIMEDOUT;
        break;
      }
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        feeder_errno = errno;
        break;
      }
      fed += n;
    }
    ::close(fd);
  });
  auto [actx, acancel] = withTimeout(Context::background(), 60s);
  auto body = std::make_unique<MultipartBody>(MultipartBody::Parts({{.name = "endless", .path = fifo}}));
  std::atomic<bool> cancelled{false};
  // Cancels once 4 MiB of file bytes have been sent. The exchange ensures cancel runs only once,
  // even though OnBytes keeps firing.
  body->OnBytes = [&, c = acancel](std::int64_t total) {
    if (total >= (4 << 20) && !cancelled.exchange(true)) c();
  };
  // Expected to fail because the context is cancelled partway through the upload.
  auto add = rpc.Add(actx, addQuery(false, false), *body, [](const AddEvent&) -> Status { return {}; });
  EXPECT_FALSE(add);
  EXPECT_TRUE(actx.err() && is(*actx.err(), ErrCanceled));
  // Read before the body is destroyed, as the total at the moment of cancellation.
  std::int64_t sentAtCancel = body->Sent();
  body.reset();  // the request's body ends with it, and so does the file
  // Should the client never have opened the FIFO, the feeder still waits in
  // open(): a reader that comes and goes releases it (and the checks on
  // what was sent below tell that case apart).
  if (int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); rfd >= 0) ::close(rfd);
  // The feeder ends only once its write fails or its poll times out, so the join waits for the
  // file to close.
  feeder.join();
  EXPECT_EQ(feeder_errno.load(), EPIPE);
  EXPECT_GE(sentAtCancel, 4 << 20);
  // At least 4 MiB was sent before the cancel, and less than 1 MiB more after it, so reading
  // stopped soon after.
  EXPECT_LT(sentAtCancel, (4 << 20) + (1 << 20));
}

TEST(HTTPClient, HeadAndNoProxyForLoopback) {
  auto p = Peer::Start();
  ASSERT_TRUE(p.peer);
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  auto events = addAll(p.rpc, addQuery(false, true), {{.name = "f", .path = dir / "f"}}, nullptr);
  ASSERT_EQ(events.size(), 1u);
  // The gateway address is read from a file in the peer's repo.
  std::ifstream gw(p.peer->repo() + "/gateway");
  std::string gateway;
  gw >> gateway;
  // A proxy that does not exist: loopback requests must not go through it.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // Records the head and counts body bytes; a HEAD answer should bring none.
  struct Head : HTTPResponseHandler {
    HTTPResponseHead seen;
    std::size_t bytes = 0;
    Result<Next> head(const HTTPResponseHead& h) override {
      seen = h;
      return Next::Continue;
    }
    Result<Next> body(const char*, std::size_t n) override {
      bytes += n;
      return Next::Continue;
    }
  } h;
  HTTPRequest req;
  req.method = "HEAD";
  req.url = gateway + "/ipfs/" + events[0].hash;
  // The variables are unset right after this call, before any assertion can return early and leave
  // them set.
  auto st = p.client->Do(limit(), req, h);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(h.seen.status, 200);
  // Content-Length reports the 10-byte file even though no body bytes arrive.
  EXPECT_EQ(h.seen.value("Content-Length"), "10");
  EXPECT_EQ(h.bytes, 0u);
}

TEST(IPFSPeer, LinkedBesideADaemonItRunsAsIpfs) {
  TempDir folder;
  ASSERT_TRUE(IPFSPeer::LinkInto(folder.path()));
  // Runs the linked program with a repo folder and init. Success means exit 0, a peer identity
  // line on stdout, and a config file in the repo.
  ChildProcess init(ChildProcess::Options{{folder / "ipfs", "--repo-dir", folder / "repo", "init", "--profile=lowpower"}});
  ASSERT_TRUE(init.started());
  auto status = init.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << init.err();
  EXPECT_NE(init.out().find("peer identity: "), std::string::npos) << init.out();
  EXPECT_TRUE(std::filesystem::exists(folder / "repo/config"));
}

TEST(JSONValueSplitter, ValuesInAnyPieces) {
  // The first value's string holds }{ and an escaped quote, so only a splitter that tracks strings
  // and escapes finds four values.
  const std::string stream = "{\"a\":\"}{\\\"\"}\n{\"b\":[1,{\"c\":2}]}{\"d\":3}\n\n[4]";
  const std::vector<std::string> want = {"{\"a\":\"}{\\\"\"}", "{\"b\":[1,{\"c\":2}]}", "{\"d\":3}", "[4]"};
  // Each piece size cuts the stream at different points; size 1 splits between every byte, and
  // 1000 feeds it all at once.
  for (std::size_t piece : {1u, 2u, 5u, 1000u}) {
    JSONValueSplitter s;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto st = s.feed(stream.data() + at, std::min(piece, stream.size() - at), [&](std::string_view v) -> Result<bool> {
        got.emplace_back(v);
        return true;
      });
      ASSERT_TRUE(st);
    }
    EXPECT_EQ(got, want) << "pieces of " << piece;
    EXPECT_TRUE(s.idle());
  }
  JSONValueSplitter bad;
  // x after a complete value is neither white space nor an opening bracket, so feed fails.
  EXPECT_FALSE(bad.feed("{}x", 3, [](std::string_view) -> Result<bool> { return true; }));
}

}  // namespace
}  // namespace corvane::source
