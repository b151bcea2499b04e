// The importer against the test IPFS peer (content IDs as the Go node makes
// them, blocks stored or not, pins, announcements) and against a scripted
// node for answers a real node does not give.
#include "share/importer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "source/http.h"
#include "source/noderpc.h"
#include "tests/support/files.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::IPFSPeer;

// One HTTP client, built on first use and shared by every importer and direct RPC in these tests.
std::shared_ptr<const source::HTTPClient> client() {
  static const auto kClient = std::make_shared<const source::HTTPClient>(Clock::duration::zero());
  return kClient;
}

// An importer aimed at api with the shared client and a fixed User-Agent; ChecksTheNodesAnswer
// expects exactly this agent on the node's side, while noCopy, onBytes and the profile keep their
// defaults.
Importer importerAt(const std::string& api) {
  Importer im;
  im.api = api;
  im.client = client();
  im.userAgent = "Corvane/0.1 (test)";
  return im;
}

// Each call adds a deadline of d (two minutes unless given) under the background context and keeps
// its WithCancel in a per-thread list that is never emptied, so the returned Context's owner lives
// for the rest of the thread instead of ending with this call.
Context limit(Clock::duration d = 120s) {
  static thread_local std::vector<WithCancel> keep;
  keep.push_back(withTimeout(Context::background(), d));
  return keep.back().ctx;
}

// Counts regular files anywhere under the repo's blocks folder; tests compare the count before and
// after an import to see whether the node stored anything.
std::size_t blockCount(const std::string& repo) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(repo) / "blocks")) n += e.is_regular_file() ? 1 : 0;
  return n;
}

ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// How many times the peer has served command, by its own counters; 0 when the counters can't be
// read or the command hasn't been seen, so a before/after pair shows whether a call reached the
// node at all.
std::int64_t addCount(const IPFSPeer& p, const std::string& command) {
  auto c = p.counts();
  if (!c || !c->contains(command)) return 0;
  return (*c)[command].get<std::int64_t>();
}

// Two connected peers; the importer speaks to the first. Started once for
// the suite (each takes seconds).
class ImporterTest : public ::testing::Test {
 protected:
  // The second peer starts on another thread while the first starts here, so the suite waits for
  // about one start instead of two. a_ and b_ are set only after both have started, so if either
  // fails a_ stays null and SetUp skips every test. The peers are then connected so that
  // announcements from the first have a peer to reach.
  static void SetUpTestSuite() {
    auto second = std::async(std::launch::async, [] { return IPFSPeer::Start(); });
    auto first = IPFSPeer::Start();
    auto other = second.get();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(other) << other.error().message();
    // release hands over the raw peers, which TearDownTestSuite deletes.
    a_ = std::move(*first).release();
    b_ = std::move(*other).release();
    auto addr = b_->swarmAddress();
    ASSERT_TRUE(addr) << addr.error().message();
    source::NodeRPC rpc(a_->api(), client());
    auto conn = rpc.Call(limit(), "swarm/connect", {{"arg", *addr}});
    ASSERT_TRUE(conn && conn->status == 200) << (conn ? conn->body : conn.error().message());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  // Without started peers each test is skipped rather than run against nothing.
  void SetUp() override {
    if (!a_) GTEST_SKIP() << "no peers";
  }

  static IPFSPeer* a_;
  static IPFSPeer* b_;
};
IPFSPeer* ImporterTest::a_ = nullptr;
IPFSPeer* ImporterTest::b_ = nullptr;

// The content IDs the Go node gives (recorded from it) for the publishing
// profile; identification stores no block.
TEST_F(ImporterTest, IdentifiesAsTheGoNodeWithoutStoring) {
  // files maps a relative path to its text; the key "" marks a single-file case, read back with
  // at("").
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // a single file when the name has no folder
    bool folder;
    std::string cid;  // the file's own ID, or the folder's
    std::map<std::string, std::string> children{};
  };
  const std::vector<Case> cases = {
      {"empty.txt", {{"", ""}}, false, "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      {"hello.txt", {{"", "hello\n"}}, false, "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am"},
      {"hw.txt", {{"", "hello world"}}, false, "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e"},
      {"hwn.txt", {{"", "hello world\n"}}, false, "bafkreifjjcie6lypi6ny7amxnfftagclbuxndqonfipmb64f2km2devei4"},
      {"planets",
       {{"mars.txt", "Hello Mars!\n"}, {"venus.txt", "Hello Venus!\n"}},
       true,
       "bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi"},
      {"empty", {}, true, "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"},
  };
  // Taken once before all cases, since none of them may add a block.
  const std::size_t blocksBefore = blockCount(a_->repo());
  for (const auto& c : cases) {
    TempDir d;
    const fs::path path = fs::path(d.path()) / c.name;
    if (c.folder) {
      fs::create_directories(path);
      for (const auto& [rel, text] : c.files) writeFile(path / rel, text);
    } else {
      writeFile(path, c.files.at(""));
    }
    auto im = importerAt(a_->api());
    // With an empty name the published name is the path's last element, which the name check below
    // confirms.
    auto r = im.ImportNamed(limit(), path.string(), "", false);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->fileCID, c.cid) << c.name;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->isDir, c.folder);
    EXPECT_FALSE(r->stored);
    // files counts regular files sent: 1 for each single file, 2 for planets, 0 for the empty
    // folder.
    EXPECT_EQ(r->files, static_cast<std::int64_t>(c.files.size())) << c.name;
    if (c.folder) {
      EXPECT_EQ(r->rootCID, c.cid) << "a folder's link is the folder";
    } else {
      EXPECT_NE(r->rootCID, r->fileCID) << "a file's link is the folder that wraps it";
    }
  }
  EXPECT_EQ(blockCount(a_->repo()), blocksBefore) << "identification stores nothing";
}

// A folder with an empty sub-folder, a name with a space and a non-ASCII
// name: the importer's content ID is the one the node gives for the same
// parts sent directly.
TEST_F(ImporterTest, OddNamesAndEmptyFoldersAsThePeerGives) {
  TempDir d;
  const fs::path root = fs::path(d.path()) / "odd";
  // The tree holds an empty folder, a name with a space, a UTF-8 name and a nested file of 300000
  // bytes, which at 262144 bytes a chunk is one full chunk plus 37856 bytes.
  fs::create_directories(root / "empty sub");
  writeFile(root / "a file.txt", "spaced\n");
  writeFile(root / "r\xC3\xA9sum\xC3\xA9.txt", "accented\n");
  writeFile(root / "deeper/x.bin", std::string(300000, 'x'));  // two chunks

  auto im = importerAt(a_->api());
  auto r = im.ImportNamed(limit(), root.string(), "", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->files, 3);
  // 7 bytes for "spaced\n", 9 for "accented\n" and 300000 for the nested file; the empty folder
  // adds nothing.
  EXPECT_EQ(r->bytes, 7 + 9 + 300000);

  // The same tree as explicit multipart parts: each folder as a dir part and each file by its
  // path, every name prefixed with the root folder, parents listed before their children and
  // siblings in name order.
  std::vector<source::AddPart> parts;
  parts.push_back({.name = "odd", .dir = true});
  parts.push_back({.name = "odd/a file.txt", .path = root / "a file.txt"});
  parts.push_back({.name = "odd/deeper", .dir = true});
  parts.push_back({.name = "odd/deeper/x.bin", .path = root / "deeper/x.bin"});
  parts.push_back({.name = "odd/empty sub", .dir = true});
  parts.push_back({.name = "odd/r\xC3\xA9sum\xC3\xA9.txt", .path = root / "r\xC3\xA9sum\xC3\xA9.txt"});
  // Only-hash without a pin matches identification with store false; cid-version, raw leaves and
  // chunker match PublishingProfile.
  source::NodeQuery q{{"cid-version", "1"}, {"raw-leaves", "true"}, {"chunker", "size-262144"},
                      {"only-hash", "true"}, {"pin", "false"}};
  source::MultipartBody body(source::MultipartBody::Parts(std::move(parts)));
  std::string direct;
  source::NodeRPC rpc(a_->api(), client());
  // The add stream reports one event per entry; the one named for the root folder carries the ID
  // to compare against.
  auto a = rpc.Add(limit(), q, body, [&](const source::AddEvent& e) -> Status {
    if (e.name == "odd") direct = e.hash;
    return ok();
  });
  ASSERT_TRUE(a && a->status == 200);
  EXPECT_EQ(r->rootCID, direct);
}

// Entries with secret-like names are published and listed; links and
// anything but files and folders are left out and listed, never followed or
// opened (a pipe nobody writes to would hold the import for good).
TEST_F(ImporterTest, ListsSensitiveAndExcludedEntries) {
  TempDir d;
  const fs::path root = fs::path(d.path()) / "project";
  const fs::path outside = fs::path(d.path()) / "outside";
  // The secret lies outside the folder, so following either link would pull it in; the fifo has no
  // writer, so opening it would block.
  writeFile(outside / "secret.txt", "not for sharing\n");
  writeFile(root / ".env", "TOKEN=1\n");
  writeFile(root / ".ssh/id_rsa", "key\n");
  writeFile(root / "notes.txt", "notes\n");
  fs::create_directory_symlink(outside, root / "latest");
  fs::create_symlink(outside / "secret.txt", root / "linked.txt");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  auto im = importerAt(a_->api());
  auto r = im.ImportNamed(limit(), root.string(), "", false);
  ASSERT_TRUE(r) << r.error().message();
  // Sensitive names are matched on each entry's last element, so both the .ssh folder and the
  // id_rsa inside it are listed, as relative paths.
  EXPECT_EQ(r->sensitive, (std::vector<std::string>{".env", ".ssh", ".ssh/id_rsa"}));
  EXPECT_EQ(r->excluded, (std::vector<std::string>{"fifo (not a regular file)", "latest (symbolic link)",
                                                   "linked.txt (symbolic link)"}));
  // Only the three regular files count; the two links and the fifo appear in excluded instead.
  EXPECT_EQ(r->files, 3);

  // The same folder without the left-out entries has the same content ID.
  TempDir clean;
  const fs::path same = fs::path(clean.path()) / "project";
  writeFile(same / ".env", "TOKEN=1\n");
  writeFile(same / ".ssh/id_rsa", "key\n");
  writeFile(same / "notes.txt", "notes\n");
  // The same importer identifies a copy built without the links and the fifo; equal root IDs show
  // that excluded entries leave no trace in the published folder.
  auto want = im.ImportNamed(limit(), same.string(), "", false);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(r->rootCID, want->rootCID);
}

TEST_F(ImporterTest, RefusesBeforeSendingAnything) {
  TempDir d;
  writeFile(fs::path(d.path()) / "notes.txt", "x");
  fs::create_symlink(fs::path(d.path()) / "notes.txt", fs::path(d.path()) / "link");
  ASSERT_EQ(::mkfifo((fs::path(d.path()) / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, name, want;
  };
  // Two names the importer refuses, one with a slash and one with an embedded NUL (built with an
  // explicit length of 3 so the NUL survives), then a link and a pipe given as the item itself.
  const std::vector<Case> cases = {
      {d / "notes.txt", "a/b", "invalid publication name \"a/b\""},
      {d / "notes.txt", std::string("a\0b", 3), "invalid publication name \"a\\x00b\""},
      {d / "link", "", "symbolic links are not supported yet; select the item it points to"},
      {d / "pipe", "", "only regular files and folders can be shared"},
  };
  // An unchanged add count after the loop shows that no refusal sent an add request.
  const auto before = addCount(*a_, "add");
  for (const auto& c : cases) {
    auto im = importerAt(a_->api());
    auto r = im.ImportNamed(limit(), c.path, c.name, false);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(addCount(*a_, "add"), before);
}

// Storing keeps and pins the blocks; progress counts every byte sent;
// unpinning twice succeeds; the content is announced.
TEST_F(ImporterTest, StoresPinsAnnouncesAndCountsProgress) {
  TempDir d;
  const fs::path file = fs::path(d.path()) / "big.bin";
  // 1 MiB is four chunks of 262144 bytes. Byte i is i*7 + i/4096 cut to 8 bits; since 262144*7 is
  // a multiple of 256 and 262144/4096 is 64, chunk k is chunk 0 shifted by 64k, so no two chunks
  // are identical.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  writeFile(file, bytes);

  auto im = importerAt(a_->api());
  std::vector<std::int64_t> seen;
  // Records every running total the importer reports while it writes the body.
  im.onBytes = [&](std::int64_t total) { seen.push_back(total); };
  const std::size_t blocksBefore = blockCount(a_->repo());
  auto r = im.ImportNamed(limit(), file.string(), "", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stored);
  EXPECT_EQ(r->bytes, 1 << 20);
  ASSERT_FALSE(seen.empty());
  // The totals only ever grow, and the last one is the whole file.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1 << 20);
  // sent() accumulates over every import by this importer; this is its first import.
  EXPECT_EQ(im.sent(), 1 << 20);
  EXPECT_GT(blockCount(a_->repo()), blocksBefore);

  // The swarm connection made in SetUpTestSuite gives the announcement a peer to reach.
  EXPECT_TRUE(im.Provide(limit(), r->rootCID, true)) << "announced to the connected peer";
  ASSERT_TRUE(im.Pin(limit(), r->rootCID, false));
  // The second pin/rm gets a not-pinned answer, which Pin turns into success.
  auto again = im.Pin(limit(), r->rootCID, false);
  EXPECT_TRUE(again) << "unpinning what is not pinned succeeds: " << again.error().message();
  EXPECT_TRUE(im.Pin(limit(), r->rootCID, true));
  // The node rejects the argument, and the error puts the command name ahead of the node's text.
  auto bad = im.Pin(limit(), "not-a-cid", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("pin/add: ")) << bad.error().message();
  EXPECT_TRUE(im.Online(limit()));
}

TEST_F(ImporterTest, QueuesProviderBatches) {
  auto im = importerAt(a_->api());
  std::vector<std::string> cids;
  // Three files with different contents give three distinct CIDs, each stored so the node has
  // something to announce.
  for (const auto* text : {"one\n", "two\n", "three\n"}) {
    TempDir d;
    writeFile(fs::path(d.path()) / "f.txt", text);
    auto r = im.ImportNamed(limit(), (fs::path(d.path()) / "f.txt").string(), "", true);
    ASSERT_TRUE(r) << r.error().message();
    cids.push_back(r->fileCID);
  }
  // The test peer supports provide/once and acknowledges every CID, in the order they were sent.
  auto [done, err] = im.QueueProviders(limit(), cids);
  EXPECT_TRUE(err) << err.error().message();
  EXPECT_EQ(done, cids);

  // A stream cut after two acknowledgements.
  ASSERT_TRUE(a_->setFaults(json{{"provide/once", {{"streamError", "router went away"}, {"after", 2}}}}));
  auto [two, cut] = im.QueueProviders(limit(), cids);
  ASSERT_TRUE(a_->setFaults(json::object()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("provider batch incomplete: ")) << cut.error().message();
  EXPECT_EQ(two, (std::vector<std::string>{cids[0], cids[1]}));

  // 33 are refused without a word to the node.
  const auto before = addCount(*a_, "provide/once");
  std::vector<std::string> many(33, cids[0]);
  auto [none, refused] = im.QueueProviders(limit(), many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "provider batch exceeds 32 CIDs");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(addCount(*a_, "provide/once"), before);
  // An empty batch succeeds with nothing done.
  auto [empty, fine] = im.QueueProviders(limit(), {});
  EXPECT_TRUE(fine);
}

// A node without provide/once: one routing/provide per CID, stopping at
// the first failure; and acknowledgements of CIDs never asked for.
TEST(Importer, ProviderBatchOnOtherNodes) {
  // The scripted node answers requests in the order its answers were pushed.
  auto node = ScriptedOrigin::Start();
  ASSERT_TRUE(node);
  auto im = importerAt((*node)->url(""));
  (*node)->push(answer(404, "404 page not found"));
  (*node)->push(answer(200, "{}"));
  (*node)->push(answer(500, "{\"Message\":\"no connected peers\",\"Code\":0}"));
  // provide/once gets the 404, so the importer falls back to one routing/provide per CID: bafy-a
  // gets 200 and is done, bafy-b gets 500 and stops the loop, so bafy-c is never sent and exactly
  // three requests arrive.
  auto [done, err] = im.QueueProviders(limit(), {"bafy-a", "bafy-b", "bafy-c"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "announce: {\"Message\":\"no connected peers\",\"Code\":0}");
  EXPECT_EQ(done, std::vector<std::string>{"bafy-a"});
  auto reqs = (*node)->requests();
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[0].target, "/api/v0/provide/once?arg=bafy-a&arg=bafy-b&arg=bafy-c&recursive=false");
  EXPECT_EQ(reqs[1].target, "/api/v0/routing/provide?arg=bafy-a&recursive=false");

  (*node)->push(answer(200, "{\"Queued\":\"bafy-a\"}\n{\"Queued\":\"bafy-z\"}\n"));
  // bafy-z was never asked for, so the batch fails on that line but keeps bafy-a, which was
  // acknowledged first.
  auto [some, odd] = im.QueueProviders(limit(), {"bafy-a", "bafy-b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unexpected provider acknowledgement");
  EXPECT_EQ(some, std::vector<std::string>{"bafy-a"});

  (*node)->push(answer(503, "busy"));
  // A status other than 200 or 404 on provide/once is a refusal, with no fallback.
  auto [nothing, refused] = im.QueueProviders(limit(), {"bafy-a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node refused provider batch: HTTP 503");
}

// What the node answers is checked: content IDs of files of one chunk must
// be those of the bytes sent, names must be those sent, a folder must be
// reported, and errors come back in the node's words.
TEST(Importer, ChecksTheNodesAnswer) {
  TempDir d;
  writeFile(fs::path(d.path()) / "notes.txt", "hello\n");
  fs::create_directories(fs::path(d.path()) / "folder");
  writeFile(fs::path(d.path()) / "folder/a.txt", "hello\n");
  const std::string right = "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am";  // "hello\n"
  const std::string other = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";  // "hello world"
  const std::string dir = "bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi";
  // One NDJSON line of the add stream, as the node writes one per entry; the size is the same in
  // every case.
  auto line = [](const std::string& name, const std::string& hash) {
    return json{{"Name", name}, {"Hash", hash}, {"Size", "6"}}.dump() + "\n";
  };
  struct Case {
    std::string what, path;
    ScriptedResponse answer;
    std::string want;  // error text, or empty for success
  };
  // The line with an empty name stands for the wrapping folder that a single file's import reports
  // as rootCID; the folder case sends no line for "folder" itself, so no root is found.
  const std::vector<Case> cases = {
      {"the right answer", "notes.txt", answer(200, line("notes.txt", right) + line("", dir)), ""},
      {"another file's ID",
       "notes.txt",
       answer(200, line("notes.txt", other) + line("", dir)),
       "the local IPFS service answered " + other + " for \"notes.txt\", but the bytes sent make " + right},
      {"a name never sent",
       "notes.txt",
       answer(200, line("../etc/passwd", right) + line("", dir)),
       "the local IPFS service answered for \"../etc/passwd\", which was not sent"},
      {"not a content ID",
       "notes.txt",
       answer(200, line("notes.txt", "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn") + line("", dir)),
       "the local IPFS service answered \"QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn\" for \"notes.txt\", which "
       "is not a content ID of the profile asked for"},
      {"nothing", "notes.txt", answer(200, ""), "import produced no result"},
      {"no folder", "folder", answer(200, line("folder/a.txt", right)), std::string(ErrNoPublishedRoot.text)},
      {"an error", "notes.txt", answer(500, "  {\"Message\":\"disk full\"}\n"),
       "import failed: {\"Message\":\"disk full\"}"},
  };
  for (const auto& c : cases) {
    // A fresh node for each case, so its request list holds only this case's add.
    auto node = ScriptedOrigin::Start();
    ASSERT_TRUE(node);
    (*node)->push(c.answer);
    auto im = importerAt((*node)->url(""));
    auto r = im.ImportNamed(limit(), (fs::path(d.path()) / c.path).string(), "", false);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->fileCID, right);
      EXPECT_EQ(r->rootCID, dir);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
    auto reqs = (*node)->requests();
    ASSERT_EQ(reqs.size(), 1U);
    // Every import, whether it succeeds or not, sends exactly one add whose query starts with the
    // profile's four settings in this order.
    EXPECT_TRUE(reqs[0].target.starts_with("/api/v0/add?cid-version=1&raw-leaves=true&chunker=size-262144&hash=sha2-256"))
        << reqs[0].target;
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Corvane/0.1 (test)");
  }
}

// Sensitive names match exactly and by case: a different case, a missing dot, an added suffix or
// an empty name does not match.
TEST(Importer, ProfileKeyAndSensitiveNames) {
  EXPECT_EQ(ProfileKey(PublishingProfile()), "v1/sha2-256/size-262144/raw=true");
  for (const char* n : {".env", ".git", ".ssh", ".aws", ".npmrc", "id_rsa", "id_ed25519", ".netrc", "credentials"}) {
    EXPECT_TRUE(IsSensitiveName(n)) << n;
  }
  for (const char* n : {".ENV", "env", "id_rsa.pub", "credentials.txt", ""}) EXPECT_FALSE(IsSensitiveName(n)) << n;
}

}  // namespace
}  // namespace corvane::share
