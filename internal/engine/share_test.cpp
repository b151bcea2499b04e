// Sharing through the engine against the test IPFS peer: links of local
// files and folders as the Go node makes them, the identification cache,
// hosting and its end, never-serve (also with the node down), removal,
// catalogue entries (one attached below a content ID too) and someone
// else's content fetched for serving.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/hashcache.h"
#include "source/noderpc.h"
#include "tests/support/files.h"
#include "tests/support/ipfs_content.h"
#include "tests/support/ipfs_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::IPFSPeer;

const Context bg = Context::background();

std::shared_ptr<const source::HTTPClient> client() {
  static const auto kClient = std::make_shared<const source::HTTPClient>(Clock::duration::zero());
  return kClient;
}

class Sharing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = IPFSPeer::Start();
    ASSERT_TRUE(p) << p.error().message();
    peer_ = p->release();
  }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override {
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->setFaults(json::object()));
    open();
  }
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // An engine on the peer (or on api), sharing allowed.
  void open(std::string api = {}) {
    if (e) (void)e->Close();
    e.reset();
    Config cfg;
    cfg.DataDir = data.path();
    cfg.IPFSAPI = api.empty() ? peer_->api() : api;
    cfg.ProviderRouters = std::vector<std::string>{};  // no outside routers
    cfg.ExternalIPFS = true;
    auto opened = Engine::Open(bg, cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "true"));
    ASSERT_TRUE(e->Start(bg));
  }

  static int count(const std::string& command) {
    auto c = peer_->counts();
    return c && c->contains(command) ? (*c)[command].get<int>() : 0;
  }
  static std::size_t blocks() {
    std::size_t n = 0;
    for (const auto& f : fs::recursive_directory_iterator(fs::path(peer_->repo()) / "blocks")) n += f.is_regular_file();
    return n;
  }
  static bool pinned(const std::string& cid) { return testing::PeerPins(peer_->repo(), cid); }

  CopyResult copy(CopyRequest req) {
    auto r = e->CopyLink(bg, req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CopyResult{};
  }
  CopyRequest local(const fs::path& p, bool host = false) {
    CopyRequest r;
    r.localPath = p.string();
    r.host = host;
    return r;
  }
  std::string one(const std::string& sql, const std::string& arg) {
    auto c = e->db().lock();
    auto r = c->texts(sql, arg);
    return r && !r->empty() ? r->front() : "";
  }

  static IPFSPeer* peer_;
  TempDir data;
  TempDir files;
  std::unique_ptr<Engine> e;
};
IPFSPeer* Sharing::peer_ = nullptr;

// The links of local files and folders name the content IDs the Go node
// gives; nothing is stored; a second copy of unchanged content is answered
// from the cache without the node; a touched file is read again and a
// changed one changes the link.
TEST_F(Sharing, LocalLinksAsTheGoNodeAndTheirCache) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // "" for a single file
    std::string cid;                            // the file's own ID, or the folder's
  };
  const std::vector<Case> cases = {
      {"hello.txt", {{"", "hello\n"}}, "bafkreicysg23kiwv34eg2d7qweipxwosdo2py4ldv42nbauguluen5v6am"},
      {"planets",
       {{"mars.txt", "Hello Mars!\n"}, {"venus.txt", "Hello Venus!\n"}},
       "bafybeih7e5dmkyk25up5vxug4q3hrg2fxbzf23dfrac2fns5h7z4aa7ioi"},
      {"empty", {}, "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"},
  };
  const auto blocksBefore = blocks();
  for (const auto& c : cases) {
    const fs::path p = files / c.name;
    if (c.files.count("")) {
      writeFile(p, c.files.at(""));
    } else {
      fs::create_directories(p);
      for (const auto& [rel, text] : c.files) writeFile(p / rel, text);
    }
    auto r = copy(local(p));
    EXPECT_TRUE(r.identified);
    EXPECT_EQ(r.state, "link_only");
    EXPECT_EQ(r.message, "Link copied. This computer is not sharing these files.");
    ASSERT_FALSE(r.sharedID.empty());
    if (c.files.count("")) {
      EXPECT_EQ(one("SELECT file_cid FROM content_hashes WHERE cid = ?", r.cid), c.cid);
      EXPECT_EQ(r.link, "https://ipfs.io/ipfs/" + r.cid + "/" + c.name);
    } else {
      EXPECT_EQ(r.cid, c.cid);
      EXPECT_EQ(r.link, "https://ipfs.io/ipfs/" + c.cid + "/");
    }
    auto item = e->Shared(bg, r.sharedID);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->backing, "none");
    EXPECT_EQ(item->origin.value_or(""), p.string());
  }
  EXPECT_EQ(blocks(), blocksBefore) << "only the link was wanted";

  const fs::path planets = files / "planets";
  const int adds = count("add");
  auto again = copy(local(planets));
  EXPECT_FALSE(again.identified);
  EXPECT_EQ(again.cid, cases[1].cid);
  EXPECT_EQ(count("add"), adds) << "the cached answer needs no node";

  // Touched: read again, same content.
  const auto later = fs::last_write_time(planets / "mars.txt") + 2s;
  fs::last_write_time(planets / "mars.txt", later);
  auto touched = copy(local(planets));
  EXPECT_TRUE(touched.identified);
  EXPECT_EQ(touched.cid, cases[1].cid);
  // Changed: another link.
  writeFile(planets / "mars.txt", "Hello again, Mars!\n");
  auto changed = copy(local(planets));
  EXPECT_TRUE(changed.identified);
  EXPECT_NE(changed.cid, cases[1].cid);

  // Not declared: the link only, nothing recorded.
  writeFile(files / "solo.txt", "solo\n");
  auto before = e->SharedItems(bg);
  CopyRequest req = local(files / "solo.txt");
  req.declare = false;
  auto bare = copy(req);
  EXPECT_EQ(bare.state, "link_only");
  EXPECT_TRUE(bare.sharedID.empty());
  EXPECT_EQ(e->SharedItems(bg)->size(), before->size());
}

// Hosting pins and announces; a cached answer made without hosting is not
// reused for hosting; stopping unpins; turning it on again imports the
// original again, unless it changed.
TEST_F(Sharing, HostingPinsAndStoppingUnpins) {
  const fs::path p = files / "notes";
  writeFile(p / "a.txt", "alpha\n");
  writeFile(p / "b.txt", "beta\n");
  auto linkOnly = copy(local(p));
  ASSERT_FALSE(pinned(linkOnly.cid));

  auto hosted = copy(local(p, true));
  EXPECT_TRUE(hosted.identified) << "a link-only answer is not reused for hosting";
  EXPECT_EQ(hosted.cid, linkOnly.cid);
  EXPECT_EQ(hosted.sharedID, linkOnly.sharedID);
  EXPECT_EQ(hosted.state, "sharing");
  EXPECT_EQ(hosted.message, "Link copied. This computer is sharing these files while it is running.");
  EXPECT_TRUE(pinned(hosted.cid));
  auto item = e->Shared(bg, hosted.sharedID);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->provision);
  EXPECT_TRUE(item->backing == "owned" || item->backing == "referenced") << item->backing;
  EXPECT_TRUE(waitUntil("the announcement", [&] {
    return one("SELECT COUNT(*) FROM events WHERE subject = ? AND kind IN ('share.announced', 'share.announce_failed')",
               hosted.sharedID) != "0";
  }, 60s));

  auto stopped = e->StopSharingItem(bg, hosted.sharedID);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->backing, "none");
  EXPECT_EQ(stopped->state, "link_only");
  EXPECT_FALSE(pinned(hosted.cid));
  EXPECT_TRUE(e->StopSharingItem(bg, hosted.sharedID)) << "stopping what the node no longer pins succeeds";

  auto on = e->ShareFromThisComputer(bg, hosted.sharedID);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->state, "sharing");
  EXPECT_EQ(on->backing, "owned");
  EXPECT_TRUE(pinned(hosted.cid));
  ASSERT_TRUE(e->StopSharingItem(bg, hosted.sharedID));

  writeFile(p / "a.txt", "edited\n");
  auto refused = e->ShareFromThisComputer(bg, hosted.sharedID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the original has changed since this link was made. Use Share latest version to make a new link");
  EXPECT_EQ(e->Shared(bg, hosted.sharedID)->backing, "none");

  auto latest = e->ShareLatestVersion(bg, hosted.sharedID);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_NE(latest->cid, hosted.cid);
  EXPECT_NE(latest->sharedID, hosted.sharedID) << "a new item; the old one stays";
  EXPECT_TRUE(e->Shared(bg, hosted.sharedID));
}

TEST_F(Sharing, HostingWithTheGateOff) {
  ASSERT_TRUE(e->SetSetting(bg, "sharing_allowed", "false"));
  writeFile(files / "f.txt", "f\n");
  auto r = e->CopyLink(bg, local(files / "f.txt", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "turn on sharing from this computer in Settings before hosting files");
  auto item = copy(local(files / "f.txt"));
  auto on = e->ShareFromThisComputer(bg, item.sharedID);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "turn on sharing from this computer in Settings first");
}

// Entries that look like secrets are shown before anything is served: the
// folder is identified only, and hosting waits for the person.
TEST_F(Sharing, SecretsAreReportedBeforeHosting) {
  const fs::path p = files / "project";
  writeFile(p / ".env", "TOKEN=1\n");
  writeFile(p / "main.c", "int main;\n");
  fs::create_symlink("/etc", p / "etc");
  auto r = copy(local(p, true));
  EXPECT_EQ(r.sensitive, std::vector<std::string>{".env"});
  EXPECT_EQ(r.excluded, std::vector<std::string>{"etc (symbolic link)"});
  EXPECT_EQ(r.state, "link_only");
  EXPECT_FALSE(r.hostError.empty());
  EXPECT_TRUE(r.message.starts_with("Link copied. This computer could not start sharing these files. Some entries"))
      << r.message;
  EXPECT_FALSE(pinned(r.cid));
  // Once reviewed, the person shares it from Shared.
  auto on = e->ShareFromThisComputer(bg, r.sharedID);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(pinned(r.cid));
}

TEST_F(Sharing, RefusedPaths) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"relative/path", "that item could not be read: the path must be absolute"},
      {data.path(), "Corvane's own data folder cannot be shared"},
      {data / "engine.json", "Corvane's own data folder cannot be shared"},
      {"/", "Corvane's own data folder cannot be shared"},
      {files / "missing", "that item could not be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    CopyRequest req;
    req.localPath = c.path;
    auto r = e->CopyLink(bg, req);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto none = e->CopyLink(bg, CopyRequest{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing was selected to copy");
}

// Never-serve with the node down: the decision holds at once and for good
// (also after a restart), and the content is unpinned once the node answers.
TEST_F(Sharing, NeverServeHoldsWithTheNodeDown) {
  writeFile(files / "song.txt", "la la la\n");
  auto hosted = copy(local(files / "song.txt", true));
  ASSERT_TRUE(pinned(hosted.cid));
  const std::string fileCID = one("SELECT file_cid FROM content_hashes WHERE cid = ?", hosted.cid);
  ASSERT_FALSE(fileCID.empty());

  open("http://127.0.0.1:1");  // nobody answers there
  auto never = e->NeverServe(bg, hosted.sharedID);
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_EQ(never->state, "never_served");
  EXPECT_TRUE(never->blocked);
  EXPECT_FALSE(never->provision);
  EXPECT_TRUE(e->blocked(bg, hosted.cid));
  EXPECT_TRUE(e->blocked(bg, fileCID)) << "the file's own ID too";
  auto on = e->ShareFromThisComputer(bg, hosted.sharedID);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "you asked Corvane never to serve these contents. Allow them again in Shared first");

  // The node is back: the queued unpin is done at start.
  open();
  EXPECT_TRUE(waitUntil("the unpin", [&] { return !pinned(hosted.cid); }, 60s));
  EXPECT_TRUE(e->Shared(bg, hosted.sharedID)->blocked);
  auto hostAgain = e->CopyLink(bg, local(files / "song.txt", true));
  ASSERT_FALSE(hostAgain);
  EXPECT_EQ(hostAgain.error().message(),
            "you asked Corvane never to serve these contents. Allow them again in Shared first");
  EXPECT_FALSE(pinned(hosted.cid));

  auto allowed = e->AllowServing(bg, hosted.sharedID);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->blocked);
  EXPECT_FALSE(e->blocked(bg, fileCID));
  EXPECT_FALSE(allowed->provision) << "allowing does not turn hosting on";
}

TEST_F(Sharing, RemovalWithTheNodeDown) {
  writeFile(files / "gone.txt", "bye\n");
  auto hosted = copy(local(files / "gone.txt", true));
  ASSERT_TRUE(pinned(hosted.cid));
  open("http://127.0.0.1:1");
  ASSERT_TRUE(e->RemoveShared(bg, hosted.sharedID));
  EXPECT_TRUE(is(e->Shared(bg, hosted.sharedID).error(), ErrNotFound));
  EXPECT_TRUE(is(e->RemoveShared(bg, hosted.sharedID).error(), ErrNotFound));
  open();
  EXPECT_TRUE(waitUntil("the unpin", [&] { return !pinned(hosted.cid); }, 60s));
}

// Catalogue entries: an IPFS folder's link is its own content ID, also for
// a source attached below a content ID; someone else's content is fetched
// and pinned to be served; a stop cuts the fetch short without waiting,
// and the next start fetches it again.
TEST_F(Sharing, EntriesAndSomeoneElsesContent) {
  source::NodeRPC rpc(peer_->api(), client());
  auto folder = testing::AddFolder(rpc, "album", {{"disc1/a.txt", "a\n"}, {"disc2/b.txt", "b\n"}});
  ASSERT_TRUE(folder) << folder.error().message();
  ASSERT_TRUE(rpc.Call(bg, "pin/rm", {{"arg", folder->root}, {"recursive", "true"}}));
  auto s = e->AttachSource(bg, folder->root + "/disc2", "");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(waitUntil("preparation", [&] {
    auto now = e->Source(bg, s->ID);
    return now && now->Coverage.DirsPending == 0;
  }, 60s));
  CopyRequest req;
  req.entryID = s->RootID;
  auto r = copy(req);
  EXPECT_EQ(r.link, "https://ipfs.io/ipfs/" + folder->cids.at("disc2") + "/") << "the sub-folder's own ID";
  auto item = e->Shared(bg, r.sharedID);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->cid, folder->cids.at("disc2"));
  EXPECT_EQ(item->identity, "ipfs|" + folder->cids.at("disc2") + "|");

  // Fetching is held: a stop ends it at once; the item stays preparing.
  ASSERT_TRUE(peer_->setFaults(json{{"pin/add", {{"hang", true}}}}));
  auto on = e->ShareFromThisComputer(bg, r.sharedID);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->state, "preparing");
  const auto closing = Clock::now();
  ASSERT_TRUE(e->Close());
  EXPECT_LT(Clock::now() - closing, 30s) << "a stop does not wait for the fetch";
  ASSERT_TRUE(peer_->setFaults(json::object()));
  open();
  EXPECT_TRUE(waitUntil("the fetch at the next start", [&] {
    auto now = e->Shared(bg, r.sharedID);
    return now && now->backing == "pinned";
  }, 60s));
  EXPECT_EQ(e->Shared(bg, r.sharedID)->state, "sharing");
  EXPECT_TRUE(pinned(folder->cids.at("disc2")));
}

// An import shows its progress as work of kind publish while it runs.
TEST_F(Sharing, ImportProgressIsWork) {
  const fs::path big = files / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 48; ++i) {
      block[0] = static_cast<char>(i);
      f << block;
    }
  }
  std::atomic<bool> seen{false};
  std::thread watch([&] {
    waitUntil("a publish work item", [&] {
      for (const auto& w : e->work().list()) {
        if (w.Kind == "publish" && w.Label == "big.bin" && w.Total == (48 << 20) && w.Done > 0) seen = true;
      }
      return seen.load();
    }, 60s);
  });
  auto r = copy(local(big));
  watch.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(e->work().list().empty());
  EXPECT_EQ(r.bytes, 48 << 20);
}

TEST(HashCache, FingerprintsFollowSizesAndTimesNotLinks) {
  TempDir d;
  const auto profile = share::PublishingProfile();
  writeFile(d / "f/a.txt", "aaa");
  fs::create_directories(d / "f/empty");
  auto first = fingerprintAndSize(d / "f", profile);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->text.starts_with("d|v1/sha2-256/size-262144/raw=true|" + (d / "f") + "|")) << first->text;
  EXPECT_EQ(first->bytes, 3);
  fs::create_symlink(d / "f/a.txt", d / "f/link");
  fs::create_directory_symlink("/usr", d / "f/usr");
  EXPECT_EQ(fingerprintAndSize(d / "f", profile)->text, first->text) << "links leave no record";
  fs::create_directories(d / "f/new");
  EXPECT_NE(fingerprintAndSize(d / "f", profile)->text, first->text) << "a new folder changes it";
  auto file = fingerprintAndSize(d / "f/a.txt", profile);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->text.starts_with("f|v1/sha2-256/size-262144/raw=true|" + (d / "f/a.txt") + "|3|")) << file->text;
  EXPECT_EQ(leadingByteCount("  42 bytes"), 42);
  EXPECT_EQ(leadingByteCount("x"), std::nullopt);
}

}  // namespace
}  // namespace corvane::engine
