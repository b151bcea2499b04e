// IPFS collections through the whole program: corvaned managing the test
// peer as its node (linked as `ipfs` beside a copy of corvaned), a real
// corvane-mount over it, content added to the node through its RPC. A
// folder attached in every written form of its content ID, listed through
// the directory cache, read byte for byte through the mount and downloaded
// verified by its content; the same content completed from the first copy
// without asking the node; and a node that hangs, holds no blocks of the
// content, or is down: plain errors at the mount within the node's limit,
// the source's status in words, and preparation again once the node is back.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/programs.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DaemonProcess;
using testing::IPFSPeer;
using testing::MountProcess;
using testing::PeerFolder;

// How long the daemon here lets a node answer go without a byte (and a
// listing take) before the content counts as provided by nobody, and room
// for a busy machine. The daemon's own default is far longer; what is
// tested is that a read ends at the limit it is given.
constexpr auto kProviderWait = 5s;
constexpr auto kSlack = 30s;
constexpr std::size_t kBig = 10 << 20;  // above the whole-file limit: read by ranges

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A read through the mount: the bytes, or the errno of open or pread.
struct MountRead {
  std::string bytes;
  int err = 0;
};

MountRead preadAt(const std::string& path, std::int64_t offset, std::size_t length) {
  MountRead r;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {"", errno};
  r.bytes.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const auto n = ::pread(fd, r.bytes.data() + got, length - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  r.bytes.resize(got);
  return r;
}

std::string fuseMissing() {
  auto why = testing::fuseMissing();
  return why.empty() ? why : why + "; the mount tests are skipped";
}

class IPFSMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
    fs::copy_file(testing::binDir() + "/corvaned", install / "corvaned");
    ASSERT_TRUE(IPFSPeer::LinkInto(install.path()));
    auto d = DaemonProcess::Start({.data = data.path(),
                                   .args = {"-ai=false", "-provider-routers", "", "-provider-wait",
                                            std::to_string(std::chrono::seconds(kProviderWait).count())},
                                   .startLimit = 120s,
                                   .program = install / "corvaned"});
    ASSERT_TRUE(d) << d.error().message();
    daemon = std::move(*d);
    const auto ma = readFile(repo() + "/api");
    nodeAPI = "http://127.0.0.1:" + ma.substr(ma.rfind('/') + 1);
    fs::create_directories(tmp / "mnt");
    auto m = MountProcess::Start(tmp / "mnt", daemon->endpoint());
    ASSERT_TRUE(m) << m.error().message();
    mount = std::move(*m);
  }

  void TearDown() override {
    mount.reset();
    if (daemon) {
      EXPECT_TRUE(daemon->stop(30s)) << daemon->err();
    }
  }

  std::string repo() const { return data / "ipfs"; }

  PeerFolder add(const std::string& name, const std::map<std::string, std::string>& files) {
    source::NodeRPC rpc(nodeAPI, std::make_shared<source::HTTPClient>(Clock::duration::zero()));
    auto f = testing::AddFolder(rpc, name, files);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : PeerFolder{};
  }

  // Requests the node took for a command since it started.
  int count(const std::string& command) const {
    auto a = testing::httpDo({.method = "GET", .url = nodeAPI + "/test/v0/counts"});
    auto j = json::parse(a.body, nullptr, false);
    if (j.is_discarded()) return -1;
    return j.contains(command) ? j[command].get<int>() : 0;
  }

  void faults(const json& f) const {
    auto a = testing::httpDo({.method = "POST", .url = nodeAPI + "/test/v0/faults", .body = f.dump(), .sendBody = true});
    ASSERT_EQ(a.status, 200) << a.error << a.body;
  }

  std::string entryID(const std::string& sourceID, const std::string& path) const {
    auto e = daemon->get("/v1/entries/by-path?source=" + sourceID + "&path=" + path);
    EXPECT_TRUE(e) << e.error().message();
    return e ? e->value("entry_id", "") : "";
  }

  json entry(const std::string& id) const {
    auto e = daemon->get("/v1/entries/" + id);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : json();
  }

  // The source's line of the status summary.
  json status(const std::string& sourceID) const {
    auto st = daemon->get("/v1/status");
    EXPECT_TRUE(st) << st.error().message();
    if (st) {
      for (const auto& s : (*st)["sources"]) {
        if (s.value("source_id", "") == sourceID) return s;
      }
    }
    return json::object();
  }

  // The source's folder in the mount.
  std::string folder(const std::string& sourceID) const {
    return mount->at(status(sourceID).value("folder_name", "(no folder)"));
  }

  // Attaches a link without waiting for its preparation.
  std::string attachNow(const std::string& link) const {
    auto s = daemon->callJSON("POST", "/v1/sources", {{"input", link}}, 201);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->value("source_id", "") : "";
  }

  TempDir tmp;
  TempDir install;
  TempDir data;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<MountProcess> mount;
  std::string nodeAPI;
};

TEST_F(IPFSMount, AttachedInEveryFormReadThroughTheMountAndDownloadedVerified) {
  const auto big = randomBytes(kBig, 30);
  const std::map<std::string, std::string> files{{"small.txt", "small file\n"}, {"docs/a b.txt", "bee\n"}, {"big.bin", big}};
  auto f = add("shelf", files);
  ASSERT_FALSE(f.root.empty());
  const int listings = count("ls");

  // Each written form attaches the folder; every other form is then the
  // same source. The folder is listed by the node once, for the first.
  struct Form {
    std::string name, link;
  };
  const std::vector<Form> forms{{"v1", f.root},
                                {"v0", testing::V0(f.root)},
                                {"ipfs://", "ipfs://" + f.root},
                                {"/ipfs/", "/ipfs/" + testing::V0(f.root)},
                                {"gateway path", "https://gateway.test/ipfs/" + f.root + "/"},
                                {"gateway subdomain", "https://" + f.root + ".ipfs.gateway.test/"}};
  std::string sid;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].name);
    if (!sid.empty()) {
      ASSERT_TRUE(daemon->callJSON("DELETE", "/v1/sources/" + sid, nullptr, 200));
    }
    auto attached = daemon->attach(forms[i].link);
    ASSERT_TRUE(attached) << attached.error().message();
    sid = *attached;
    auto src = daemon->get("/v1/sources/" + sid);
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)["kind"], "ipfs");
    EXPECT_EQ((*src)["coverage"]["files_known"], 3);
    for (std::size_t j = 0; j < forms.size(); ++j) {
      if (j == i) continue;
      auto again = daemon->call("POST", "/v1/sources", json{{"input", forms[j].link}}.dump());
      EXPECT_EQ(again.status, 409) << forms[j].name << ": " << again.body;
    }
    std::set<std::string> names;
    const auto dir = folder(sid);
    ASSERT_TRUE(waitUntil("the mount to show " + dir, [&] { return fs::is_directory(dir + "/docs"); }, 10s));
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"big.bin", "docs", "small.txt"}));
  }
  EXPECT_EQ(count("ls"), listings + 2) << "the folder and docs, each listed by the node once";

  // Files read byte for byte through the mount: small ones whole, the
  // large one by ranges across the node's blocks and to its end.
  const auto dir = folder(sid);
  EXPECT_EQ(readFile(dir + "/small.txt"), files.at("small.txt"));
  EXPECT_EQ(readFile(dir + "/docs/a b.txt"), files.at("docs/a b.txt"));
  struct Range {
    std::int64_t offset;
    std::size_t length;
  };
  const auto size = static_cast<std::int64_t>(kBig);
  for (const auto& r : {Range{0, 4096}, Range{262144 - 10, 20}, Range{(1 << 20) - 100, 200}, Range{(5 << 20) + 7, 3 << 20},
                        Range{size - 5, 100}, Range{size, 10}}) {
    auto got = preadAt(dir + "/big.bin", r.offset, r.length);
    ASSERT_EQ(got.err, 0) << r.offset << ": " << std::strerror(got.err);
    EXPECT_TRUE(got.bytes == big.substr(static_cast<std::size_t>(std::min(r.offset, size)), r.length)) << r.offset;
  }
  EXPECT_TRUE(readFile(dir + "/big.bin") == big) << "the whole large file, read in order";
  EXPECT_FALSE(entry(entryID(sid, "big.bin"))["residency"]["complete"].get<bool>()) << "large files are read by range";

  // A download of the large file is verified by its content.
  const auto bigID = entryID(sid, "big.bin");
  auto goal = daemon->submitDownload({bigID}, "big");
  ASSERT_TRUE(goal) << goal.error().message();
  auto done = daemon->waitGoal(*goal);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["state"], "completed") << done->dump();
  auto got = entry(bigID)["residency"];
  EXPECT_EQ(got["complete"], true);
  EXPECT_EQ(got["integrity"], "content_addressed_graph");
  EXPECT_TRUE(readFile(got.value("local_path", "")) == big);
  EXPECT_TRUE(readFile(dir + "/big.bin") == big) << "read from the local copy";
}

TEST_F(IPFSMount, TheSameContentCompletesFromTheFirstCopyWithoutTheNode) {
  const auto big = randomBytes(kBig, 31);
  const std::string small(300000, 's');
  auto a = daemon->attach(add("copy-a", {{"same.bin", small}, {"same-big.bin", big}}).root);
  auto b = daemon->attach(add("copy-b", {{"x/same.bin", small}, {"x/same-big.bin", big}}).root);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();

  auto goal = daemon->submitDownload({entryID(*a, "same.bin"), entryID(*a, "same-big.bin")}, "first");
  ASSERT_TRUE(goal) << goal.error().message();
  auto done = daemon->waitGoal(*goal);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ((*done)["state"], "completed") << done->dump();
  const int cats = count("cat");
  ASSERT_GT(cats, 0);

  // The second folder's files read through the mount: the small one is
  // completed by its first read, the large one served by ranges, both from
  // the first folder's copies.
  const auto dir = folder(*b);
  EXPECT_TRUE(readFile(dir + "/x/same.bin") == small);
  auto range = preadAt(dir + "/x/same-big.bin", (3 << 20) + 11, 1 << 20);
  ASSERT_EQ(range.err, 0) << std::strerror(range.err);
  EXPECT_TRUE(range.bytes == big.substr((3 << 20) + 11, 1 << 20));
  auto smallB = entry(entryID(*b, "x/same.bin"))["residency"];
  EXPECT_EQ(smallB["complete"], true);
  EXPECT_EQ(smallB["integrity"], "content_addressed_graph");

  // A download of the second large file completes by reuse.
  const auto bigB = entryID(*b, "x/same-big.bin");
  auto second = daemon->submitDownload({bigB}, "second");
  ASSERT_TRUE(second) << second.error().message();
  auto closed = daemon->waitGoal(*second);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ((*closed)["state"], "completed") << closed->dump();
  auto bigRes = entry(bigB)["residency"];
  EXPECT_EQ(bigRes["integrity"], "content_addressed_graph");
  EXPECT_NE(bigRes.value("local_path", ""), entry(entryID(*a, "same-big.bin"))["residency"].value("local_path", ""));
  EXPECT_TRUE(readFile(bigRes.value("local_path", "")) == big);
  EXPECT_EQ(count("cat"), cats) << "no cat at the node for the second folder";
}

// A node that hangs, then holds none of the content's blocks, then is
// down: reads end with EIO within the node's limit while the rest of the
// mount and the API answer at once; preparation says why it waits, and
// goes on once the node answers again.
TEST_F(IPFSMount, ANodeThatHangsHoldsNothingOrIsDownFailsWithinItsLimit) {
  const auto big = randomBytes(kBig, 32);
  const auto cold = randomBytes(kBig, 33);  // read only while the node cannot answer
  auto f = add("faults", {{"big.bin", big}, {"cold.bin", cold}, {"small.txt", "small\n"}});
  auto later = add("later", {{"sub/late.txt", "late\n"}});
  auto afterDown = add("after-down", {{"d.txt", "d\n"}});
  auto sid = daemon->attach(f.root);
  ASSERT_TRUE(sid) << sid.error().message();
  const auto dir = folder(*sid);
  ASSERT_TRUE(waitUntil("the mount to show " + dir, [&] { return fs::exists(dir + "/big.bin"); }, 10s));

  // The node hangs: it takes requests and never answers.
  faults({{"ls", {{"hang", true}}}, {"cat", {{"hang", true}}}});
  const auto hung = attachNow(later.root);
  const int cats = count("cat");
  auto started = Clock::now();
  auto bigRead = std::async(std::launch::async, [&] { return preadAt(dir + "/big.bin", 1 << 20, 4096); });
  auto smallRead = std::async(std::launch::async, [&] { return preadAt(dir + "/small.txt", 0, 100); });
  ASSERT_TRUE(waitUntil("both reads at the node", [&] { return count("cat") >= cats + 2; }, 30s));
  // Meanwhile the mount and the API answer.
  EXPECT_TRUE(fs::exists(dir + "/small.txt"));
  EXPECT_EQ(status(hung).value("sentence", ""), "Preparing folders\u2026");
  for (auto* r : {&bigRead, &smallRead}) {
    ASSERT_EQ(r->wait_for(kProviderWait + kSlack), std::future_status::ready) << "a read still waits";
    auto got = r->get();
    EXPECT_EQ(got.err, EIO) << std::strerror(got.err) << " " << got.bytes;
  }
  EXPECT_GE(Clock::now() - started, kProviderWait - 1s) << "the node had its limit";

  // The node holds none of the content's blocks: a read gives up as well.
  faults({{"ls", {{"hang", true}}}});
  fs::rename(repo() + "/blocks", repo() + "/blocks.away");
  fs::create_directory(repo() + "/blocks");
  started = Clock::now();
  auto absent = preadAt(dir + "/cold.bin", 2 << 20, 4096);
  EXPECT_EQ(absent.err, EIO) << std::strerror(absent.err);
  EXPECT_LT(Clock::now() - started, kProviderWait + kSlack);
  fs::remove_all(repo() + "/blocks");
  fs::rename(repo() + "/blocks.away", repo() + "/blocks");

  // The listing that hung three times leaves the source waiting for a
  // provider, in words.
  ASSERT_TRUE(waitUntil("the hung listing to give up", [&] { return status(hung).value("needs_attention", false); },
                        3 * kProviderWait + kSlack));
  auto st = status(hung);
  EXPECT_EQ(st.value("sentence", ""), "Waiting for a source. Nobody is providing these files right now.");

  // The node answers again: a retry prepares the source, and the mount
  // reads its files.
  faults(json::object());
  ASSERT_TRUE(daemon->callJSON("POST", "/v1/entries/" + st.value("retry_dir_id", "") + "/prepare", nullptr, 202));
  ASSERT_TRUE(waitUntil("the retried source to be prepared", [&] {
    auto s = daemon->get("/v1/sources/" + hung);
    return s && s->value("state", "") == "prepared";
  }, 60s));
  EXPECT_EQ(status(hung).value("sentence", "x"), "");
  EXPECT_EQ(readFile(folder(hung) + "/sub/late.txt"), "late\n");
  auto back = preadAt(dir + "/big.bin", 1 << 20, 4096);
  ASSERT_EQ(back.err, 0) << std::strerror(back.err);
  EXPECT_TRUE(back.bytes == big.substr(1 << 20, 4096));

  // The node is down: reads fail at once, and the folder waits for a retry.
  const auto pidText = readFile(data / "ipfs.pid");
  const pid_t node = static_cast<pid_t>(std::stol(pidText));
  ASSERT_GT(node, 0);
  ::kill(node, SIGKILL);
  ASSERT_TRUE(waitUntil("the node to be gone", [&] { return ::kill(node, 0) != 0 && errno == ESRCH; }, 30s));
  started = Clock::now();
  auto down = preadAt(dir + "/cold.bin", 7 << 20, 4096);
  EXPECT_EQ(down.err, EIO) << std::strerror(down.err);
  EXPECT_LT(Clock::now() - started, kSlack);
  const auto unreached = attachNow(afterDown.root);
  ASSERT_TRUE(waitUntil("the listing to fail", [&] { return status(unreached).value("needs_attention", false); }, 60s));
  auto words = status(unreached).value("sentence", "");
  EXPECT_TRUE(words.starts_with("The folder \u201c")) << words;
  EXPECT_TRUE(words.ends_with("\u201d could not be loaded. The source did not answer for it; retry when it is reachable."))
      << words;

  // The node is started again on its repository (the same address): the
  // retry prepares the folder.
  ChildProcess again(ChildProcess::Options{{IPFSPeer::Program(), "--repo-dir", repo(), "daemon"}});
  ASSERT_TRUE(testing::waitForOutput(again, "Daemon is ready", 120s)) << again.err();
  ASSERT_TRUE(daemon->callJSON("POST", "/v1/entries/" + status(unreached).value("retry_dir_id", "") + "/prepare",
                               nullptr, 202));
  ASSERT_TRUE(waitUntil("the source to be prepared after the node came back", [&] {
    auto s = daemon->get("/v1/sources/" + unreached);
    return s && s->value("state", "") == "prepared";
  }, 60s));
  EXPECT_EQ(readFile(folder(unreached) + "/d.txt"), "d\n");
  mount.reset();
  EXPECT_TRUE(daemon->stop(30s)) << daemon->err();
  daemon.reset();
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait(30s));
}

}  // namespace
}  // namespace corvane
