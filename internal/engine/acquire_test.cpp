// Selections, plans and approval requests over a real database.
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/acquire_json.h"
#include "engine/engine.h"
#include "tests/support/tempdir.h"

namespace corvane::engine {
namespace {

// One background context serves every engine call in these tests.
auto bg = Context::background();

// Each test gets a fresh engine in its own temporary data directory, with a single source
// attached. dir is declared before e, so the engine is destroyed before its directory is removed.
struct Acq {
  TempDir dir;
  std::unique_ptr<Engine> e;
  SourceInfo src;

  // cfg is taken by value so tests can pass designated initializers such as {.FreeSpaceFloor =
  // ...}; DataDir is always replaced by the temporary directory.
  explicit Acq(Config cfg = {}) {
    cfg.DataDir = dir.path();
    auto opened = Engine::Open(bg, cfg);
    if (!opened) ADD_FAILURE() << opened.error().message();
    e = std::move(*opened);
    auto s = e->AttachSource(bg, "http://127.0.0.1:1/m.json", "Shelf");
    if (!s) ADD_FAILURE() << s.error().message();
    src = *s;
  }

  // Adds a file entry under the source's root: INSERT … SELECT copies source_id and snapshot_id
  // from the root row and makes the root the parent. The id is "ent-" plus name, and name, path
  // and norm_name all equal name, so a plan member's Path is the name given here. A nullopt size
  // binds NULL, giving an entry of unknown size.
  std::string file(const std::string& name, std::optional<std::int64_t> size, const std::string& version = "v1") {
    auto id = "ent-" + name;
    sql("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, size, locator, "
        "version_id, norm_name) SELECT ?, source_id, snapshot_id, id, ?, ?, ?, 'file', ?, 'l', ?, ? FROM entries "
        "WHERE id = ?",
        id, name, name, name, size, version, name, src.RootID);
    return id;
  }

  // Runs one statement under the database lock. The fatal assertion in this void helper ends only
  // the helper, and the calling test carries on.
  template <class... A>
  void sql(const std::string& text, A&&... args) {
    auto c = e->db().lock();
    auto r = c->exec(text, std::forward<A>(args)...);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Returns column 0 of every row as text, in row order; a statement that fails to prepare gives
  // an empty list.
  std::vector<std::string> texts(const std::string& text) {
    auto c = e->db().lock();
    auto st = c->prepare(text);
    std::vector<std::string> out;
    while (st && *st->step()) out.push_back(st->text(0));
    return out;
  }
};

// Pairs each member with its status, e.g. "ent-a.bin:needs_review", in the selection's order, so
// comparisons check the order too.
std::vector<std::string> memberIDs(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Members) out.push_back(m.EntryID + ":" + m.Status);
  return out;
}

TEST(Selections, CreateRejectsFoldersAndUnknownEntries) {
  Acq a;
  auto f = a.file("a.bin", 10);
  // The root is a folder and ent-nope does not exist: both land in Rejected, in input order, and
  // only the file becomes a member. Its excluded input comes back as needs_review, and the empty
  // origin as manual.
  auto s = a.e->CreateSelection(bg, "", "",
                                std::vector<MemberInput>{{f, "excluded", R"({"why":"x"})"},
                                                         {a.src.RootID, "selected", ""},
                                                         {"ent-nope", "selected", ""}},
                                std::vector<Unresolved>{{R"({"title":"Lost"})", "index_incomplete", ""}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Revision, 1);
  EXPECT_EQ(s->Origin, "manual");
  EXPECT_EQ(memberIDs(*s), std::vector<std::string>{f + ":needs_review"});
  EXPECT_EQ(s->Rejected, (std::vector<std::string>{a.src.RootID, "ent-nope"}));
  nlohmann::ordered_json j = *s;
  // Empty interpretation text reads as {}, and the stored reason text comes back as the same
  // object.
  EXPECT_EQ(j["interpretation"].dump(), "{}");
  EXPECT_EQ(j["members"][0]["reason"].dump(), R"({"why":"x"})");
  // The requested text is parsed into an object, and the empty detail becomes {}.
  EXPECT_EQ(j["unresolved"][0].dump(), R"({"requested":{"title":"Lost"},"outcome":"index_incomplete","detail":{}})");
  // The creation event counts the accepted members (1) and lists the rejected ids.
  EXPECT_EQ(a.texts("SELECT detail FROM events WHERE kind = 'selection.created'"),
            std::vector<std::string>{R"({"origin":"manual","members":1,"rejected":[")" + a.src.RootID +
                                     R"(","ent-nope"]})"});

  // With no members and nothing unresolved, both lists are null and rejected_entry_ids is absent.
  auto empty = a.e->CreateSelection(bg, "search", "", {}, {});
  nlohmann::ordered_json e = *empty;
  EXPECT_TRUE(e["members"].is_null());
  EXPECT_TRUE(e["unresolved"].is_null());
  EXPECT_FALSE(e.contains("rejected_entry_ids"));
  EXPECT_TRUE(is(a.e->GetSelection(bg, "sel-nope", 0).error(), ErrNotFound));
}

TEST(Selections, RevisionsAreCheckedAndKeepHistory) {
  Acq a;
  auto x = a.file("x", 1), y = a.file("y", 1), z = a.file("z", 1);
  auto s = a.e->CreateSelection(bg, "manual", R"({"q":1})",
                                std::vector<MemberInput>{{x, "selected", ""}, {y, "selected", ""}},
                                std::vector<Unresolved>{{"", "conflicting", ""}});
  ASSERT_TRUE(s);
  // A plan estimated at revision 1, used below to show that a revision supersedes it.
  auto plan = a.e->Estimate(bg, s->ID, 0, "download_now");
  ASSERT_TRUE(plan);

  // Changes only y's status; because Unresolved and Interpretation are left unset, both carry over
  // from revision 1.
  Revision statusOnly;
  statusOnly.ExpectedRevision = 1;
  statusOnly.SetStatus[y] = "needs_review";
  auto r2 = a.e->ReviseSelection(bg, s->ID, statusOnly);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->Revision, 2);
  EXPECT_EQ(memberIDs(*r2), (std::vector<std::string>{x + ":selected", y + ":needs_review"}));
  EXPECT_EQ(r2->Unresolved.size(), 1u) << "without an unresolved list the old one is kept";
  EXPECT_EQ(r2->Interpretation, R"({"q":1})");
  EXPECT_EQ(a.e->GetPlan(bg, plan->ID)->Status, "superseded");

  // Replaying the same change still expects revision 1, so it is refused, and the message names
  // the current revision.
  auto stale = a.e->ReviseSelection(bg, s->ID, statusOnly);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is(stale.error(), ErrConflict));
  EXPECT_EQ(stale.error().message(), "conflict: selection " + s->ID + " is at revision 2, expected 1");

  Revision change;
  change.ExpectedRevision = 2;
  change.Remove = {x};
  // ent-nope is rejected while z is added; removing x leaves y first in the member order.
  change.Add = {{z, "selected", ""}, {"ent-nope", "selected", ""}};
  change.Unresolved = std::vector<Unresolved>{};
  change.Interpretation = R"({"q":2})";
  auto r3 = a.e->ReviseSelection(bg, s->ID, change);
  ASSERT_TRUE(r3);
  EXPECT_EQ(memberIDs(*r3), (std::vector<std::string>{y + ":needs_review", z + ":selected"}));
  EXPECT_TRUE(r3->Unresolved.empty()) << "an empty list clears it";
  EXPECT_EQ(r3->Rejected, std::vector<std::string>{"ent-nope"});
  EXPECT_EQ(r3->Interpretation, R"({"q":2})");

  // Revision 1 is still readable, with its original members, after two revisions.
  auto first = a.e->GetSelection(bg, s->ID, 1);
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(memberIDs(*first), (std::vector<std::string>{x + ":selected", y + ":selected"}));
}

TEST(Plans, EstimateClassesAndTotals) {
  Acq a;
  auto whole = a.file("whole", 100);
  auto part = a.file("part", 100);
  auto over = a.file("over", 100);
  auto unknown = a.file("unknown", std::nullopt);
  auto local = a.file("local", 7);
  auto kept = a.file("kept", 3);
  auto review = a.file("review", 1000);
  // Residency: part has 40 of its 100 bytes, over reports 150 of 100, and local and kept are
  // complete; kept also gets a keep rule below. whole, unknown and review have no residency row.
  a.sql("INSERT INTO residency VALUES ('ent-part', 'v1', 'device-local', 0, 40, 'none', NULL, 't'),"
        "('ent-over', 'v1', 'device-local', 0, 150, 'none', NULL, 't'),"
        "('ent-local', 'v1', 'device-local', 1, 7, 'whole_file_verified', '/x', 't'),"
        "('ent-kept', 'v1', 'device-local', 1, 3, 'none', '/y', 't')");
  a.sql("INSERT INTO keep_rules VALUES ('keep-1', 'ent-kept', 'v1', 'device-local', 'manual', NULL, 1, 't')");
  std::vector<MemberInput> in;
  for (const auto& id : {whole, part, over, unknown, local, kept}) in.push_back({id, "selected", ""});
  in.push_back({review, "needs_review", ""});
  auto s = a.e->CreateSelection(bg, "", "", in, {});
  ASSERT_TRUE(s);

  auto p = a.e->Estimate(bg, s->ID, 0, "keep_local");
  ASSERT_TRUE(p) << p.error().message();
  std::map<std::string, std::string> classes;
  for (const auto& m : p->Members) {
    classes[m.Path] = m.Class + ":" + (m.MissingBytes ? std::to_string(*m.MissingBytes) : "null");
  }
  // Missing bytes trace as follows: whole 100 − 0 = 100, part 100 − 40 = 60, over (more local
  // bytes than its size) counts the full 100, unknown has no size so null, and the complete files
  // are null.
  EXPECT_EQ(classes, (std::map<std::string, std::string>{{"whole", "needs_download:100"},
                                                         {"part", "partial:60"},
                                                         {"over", "partial:100"},
                                                         {"unknown", "unknown_size:null"},
                                                         {"local", "already_local:null"},
                                                         {"kept", "already_local:null"}}));
  // Six selected files (review excluded), two complete, four to download. Bytes are 100 + 60 + 100
  // = 260; the unknown-size file adds nothing, the quality is unknown, and that file is named as
  // the unknown component.
  EXPECT_EQ(p->Estimate.SelectedFiles, 6);
  EXPECT_EQ(p->Estimate.AlreadyLocal, 2);
  EXPECT_EQ(p->Estimate.NeedsDownload, 4);
  EXPECT_EQ(p->Estimate.AdditionalBytes, 260);
  EXPECT_EQ(p->Estimate.Quality, "unknown");
  EXPECT_EQ(p->Estimate.UnknownComponents, std::vector<std::string>{"unknown"});
  // For keep_local, the five selected files without a keep rule become new obligations; local is
  // complete but not kept, and kept is both.
  EXPECT_EQ(p->Changes.NewKeepObligations, 5);
  EXPECT_EQ(p->Changes.AlreadyCompleteNotKept, 1);
  EXPECT_EQ(p->Changes.AlreadyKept, 1);
  EXPECT_EQ(p->Status, "awaiting_authorization");
  EXPECT_FALSE(p->Estimate.StorageConflict);

  auto stored = a.e->GetPlan(bg, p->ID);
  ASSERT_TRUE(stored);
  nlohmann::ordered_json j1 = *p, j2 = *stored;
  EXPECT_EQ(j1, j2) << "the stored plan reads back as estimated";
  // Byte counts come back in string form.
  EXPECT_EQ(j2["estimate"]["additional_download_bytes"], "260");
  EXPECT_EQ(a.texts("SELECT kind FROM events WHERE subject = '" + p->ID + "'"),
            std::vector<std::string>{"plan.estimated"});

  // download_now creates no keep obligations; revision 1, named explicitly, matches the selection.
  auto dl = a.e->Estimate(bg, s->ID, 1, "download_now");
  EXPECT_EQ(dl->Changes.NewKeepObligations, 0);
  EXPECT_EQ(a.e->Estimate(bg, s->ID, 0, "keep").error().message(), "unknown intent \"keep\"");
  // Asking for a revision the selection has not reached is a conflict, and the message names both
  // numbers.
  auto wrongRev = a.e->Estimate(bg, s->ID, 3, "download_now");
  EXPECT_TRUE(is(wrongRev.error(), ErrConflict));
  EXPECT_EQ(wrongRev.error().message(), "conflict: selection at revision 1, requested 3");
}

TEST(Plans, NothingSelectedAndVersionChanges) {
  Acq a;
  auto f = a.file("f", 5);
  auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "needs_review", ""}}, {});
  // With its only member needing review, nothing is selected, so the estimate is exact.
  auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Estimate.SelectedFiles, 0);
  EXPECT_EQ(p->Estimate.Quality, "exact");
  nlohmann::ordered_json j = *p;
  // A plan's lists stay arrays even when empty, unlike a selection's.
  EXPECT_TRUE(j["estimate"]["unknown_components"].is_array());
  EXPECT_TRUE(j["members"].is_array());

  auto sel = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
  // Moving the entry to v2 after it was selected at v1 makes the next estimate fail.
  a.sql("UPDATE entries SET version_id = 'v2' WHERE id = ?", f);
  auto changed = a.e->Estimate(bg, sel->ID, 0, "download_now");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "conflict: entry " + f + " version changed since selection");
}

TEST(Plans, StorageConflictAgainstTheFloor) {
  // The disk is shared with whatever else runs, so the cases sit far from
  // the line: half the free space is kept as the floor.
  TempDir probe;
  // Measures free space on the disk holding temporary directories; the test needs over 1 GiB so
  // both cases stay clear of the line.
  const auto free = Engine::diskFree(probe.path());
  ASSERT_GT(free, 1LL << 30);
  // With the floor at free/2, a file of 3/4 of free would leave free/4, below the floor, so it
  // conflicts; 1 MiB leaves nearly all of it, so it does not. E.g. with 8 GiB free, the floor is 4
  // GiB and a 6 GiB file leaves 2 GiB.
  for (auto [size, conflict] : {std::pair{free * 3 / 4, true}, std::pair{std::int64_t{1} << 20, false}}) {
    Acq a({.FreeSpaceFloor = free / 2});
    auto f = a.file("big", size);
    auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
    auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Estimate.StorageConflict, conflict) << size;
    EXPECT_EQ(p->Estimate.Floor, free / 2);
    EXPECT_GT(p->Estimate.FreeBytes, 0);
  }
}

// With the disk below the floor nothing may be downloaded, but a plan that
// downloads nothing (files already here, nothing selected) asks for no room:
// it is no conflict and its goal is admitted, also for keeping local files.
TEST(Plans, NothingToDownloadIsNoStorageConflict) {
  // A floor of 2^62 bytes is above any free space, so every case that needs a download conflicts,
  // including the one whose size is unknown.
  Acq a({.FreeSpaceFloor = std::int64_t{1} << 62});
  struct Case {
    std::string name;
    std::optional<std::int64_t> size;
    bool local;
    std::string status;
    bool conflict;
  };
  const Case cases[] = {
      {"already local", 5, true, "selected", false},
      {"nothing selected", 5, false, "needs_review", false},
      {"five bytes to download", 5, false, "selected", true},
      {"size unknown", std::nullopt, false, "selected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = a.file(c.name, c.size);
    // Marks the entry complete on this engine's own device, so it needs no download.
    if (c.local) {
      a.sql("INSERT INTO residency(entry_id, version_id, device_id, complete, bytes_local, integrity, local_path, "
            "updated_at) VALUES (?, 'v1', ?, 1, 5, 'source_version_validated', NULL, ?)",
            f, a.e->config().DeviceID, now());
    }
    auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, c.status, ""}}, {});
    auto p = a.e->Estimate(bg, s->ID, 0, "keep_local");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Estimate.StorageConflict, c.conflict);
    // Approval succeeds even for a conflicting plan, and Submit is where it is refused. Each case
    // uses its own key, so each Submit stands alone.
    ASSERT_TRUE(a.e->Approve(bg, p->ID, "person"));
    auto g = a.e->Submit(bg, p->ID, "k-" + c.name);
    if (c.conflict) {
      ASSERT_FALSE(g);
      EXPECT_TRUE(is(g.error(), ErrNotEnoughFreeSpace)) << g.error().message();
      continue;
    }
    ASSERT_TRUE(g) << g.error().message();
    if (c.local) {
      // A local file admitted while the disk is under the floor can still be kept.
      auto kept = a.e->KeepEntries(bg, "manual", std::vector<std::string>{f}, "app-keep-local");
      EXPECT_TRUE(kept) << kept.error().message();
    }
  }
}

TEST(Plans, ApproveChecksStatusRevisionAndExpiry) {
  Acq a;
  auto f = a.file("f", 5);
  auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
  // The reference is checked before the plan is looked up: plan-x does not exist, yet the
  // empty-reference message comes first.
  EXPECT_EQ(a.e->Approve(bg, "plan-x", "").error().message(), "approval reference required");
  EXPECT_TRUE(is(a.e->Approve(bg, "plan-x", "ok").error(), ErrNotFound));

  auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
  auto ok = a.e->Approve(bg, p->ID, "person");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "approved");
  EXPECT_EQ(ok->ApprovalRef, "person");
  // An approved plan cannot be approved again.
  EXPECT_EQ(a.e->Approve(bg, p->ID, "again").error().message(), "conflict: plan status is approved");

  auto expired = a.e->Estimate(bg, s->ID, 0, "download_now");
  // With the expiry set one second in the past, Approve refuses and the plan is marked expired.
  a.sql("UPDATE plans SET expires_at = ? WHERE id = ?",
        formatTime(std::chrono::system_clock::now() - std::chrono::seconds(1)), expired->ID);
  EXPECT_EQ(a.e->Approve(bg, expired->ID, "late").error().message(), "conflict: plan expired");
  EXPECT_EQ(a.e->GetPlan(bg, expired->ID)->Status, "expired");

  auto old = a.e->Estimate(bg, s->ID, 0, "download_now");
  // With the revision bumped straight in the database, Approve refuses, asks for a re-estimate and
  // marks the plan superseded.
  a.sql("UPDATE selections SET revision = 2 WHERE id = ?", s->ID);
  EXPECT_EQ(a.e->Approve(bg, old->ID, "r").error().message(),
            "conflict: plan is for revision 1 but selection is at 2; re-estimate");
  EXPECT_EQ(a.e->GetPlan(bg, old->ID)->Status, "superseded");
}

TEST(Approvals, RequestDecideAndRepeat) {
  Acq a;
  auto f = a.file("f", 5);
  auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
  auto p = a.e->Estimate(bg, s->ID, 0, "download_now");

  auto r1 = a.e->RequestApproval(bg, p->ID, "mcp", "wants the file");
  ASSERT_TRUE(r1) << r1.error().message();
  // A second request for a plan that already has one pending returns that request unchanged,
  // keeping the first client.
  auto r2 = a.e->RequestApproval(bg, p->ID, "other", "again");
  EXPECT_EQ(r2->ID, r1->ID);
  EXPECT_EQ(r2->Client, "mcp");
  ASSERT_EQ(a.e->PendingApprovals(bg)->size(), 1u);

  // Declining leaves the plan awaiting authorization, and a declined request cannot be decided
  // again.
  auto declined = a.e->DecideApproval(bg, r1->ID, false);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->State, "declined");
  EXPECT_EQ(a.e->GetPlan(bg, p->ID)->Status, "awaiting_authorization");
  EXPECT_EQ(a.e->DecideApproval(bg, r1->ID, true).error().message(), "conflict: this request is already declined");

  // After a decline, a new request gets a new id; approving it approves the plan with the
  // reference "user-review:" plus that id.
  auto r3 = a.e->RequestApproval(bg, p->ID, "mcp", "please");
  ASSERT_NE(r3->ID, r1->ID);
  auto approved = a.e->DecideApproval(bg, r3->ID, true);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->Plan->Status, "approved");
  EXPECT_EQ(approved->Plan->ApprovalRef, "user-review:" + r3->ID);
  EXPECT_TRUE(a.e->PendingApprovals(bg)->empty());
  // Once the plan is approved, no further request is accepted.
  EXPECT_EQ(a.e->RequestApproval(bg, p->ID, "mcp", "x").error().message(), "conflict: this plan is approved");
  nlohmann::ordered_json j = *approved;
  // ordered_json keeps approval_id as the first key, and the decided approval embeds its plan.
  EXPECT_EQ(j.begin().key(), "approval_id");
  EXPECT_TRUE(j.contains("plan"));
}

// Submits that share a key, arriving together, admit one goal and all
// answer with it.
TEST(Goals, SubmitsWithOneKeyAtOnceShareOneGoal) {
  Acq a;
  auto f = a.file("f", 5);
  // Ten rounds of four concurrent callers, each round with a new plan and key.
  constexpr int kRounds = 10, kCallers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
    auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
    ASSERT_TRUE(a.e->Approve(bg, p->ID, "person"));
    const std::string key = "same-" + std::to_string(round);
    // Each result is pre-filled with a failure, so a caller that never ran shows "not run".
    std::vector<Result<Goal>> got(kCallers, fail(Error("not run")));
    // The latch releases all callers together once each has arrived.
    std::latch start(kCallers);
    {
      // The end of this scope destroys the jthreads, which joins them before the results are read.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          got[i] = a.e->Submit(bg, p->ID, key);
        });
      }
    }
    for (const auto& g : got) {
      ASSERT_TRUE(g) << "round " << round << ": " << g.error().message();
      EXPECT_EQ(g->ID, got[0]->ID);
    }
    // Exactly one goal row carries the key.
    EXPECT_EQ(a.texts("SELECT COUNT(*) FROM goals WHERE idempotency_key = '" + key + "'"),
              std::vector<std::string>{"1"});
  }
}

// An approval and a decline of one request at once: one decides, the other
// finds it decided, and the plan is approved exactly when the request is.
TEST(Approvals, ApproveAndDeclineAtOnceAgree) {
  Acq a;
  auto f = a.file("f", 5);
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
    auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
    auto r = a.e->RequestApproval(bg, p->ID, "mcp", "x");
    ASSERT_TRUE(r);
    std::vector<Result<Approval>> got(2, fail(Error("not run")));
    std::latch start(2);
    {
      std::vector<std::jthread> deciders;
      for (int i = 0; i < 2; ++i) {
        deciders.emplace_back([&, i] {
          start.arrive_and_wait();
          // Thread 0 approves and thread 1 declines.
          got[i] = a.e->DecideApproval(bg, r->ID, i == 0);
        });
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    // Exactly one decision succeeds, and the other must be a conflict.
    EXPECT_NE(got[0].has_value(), got[1].has_value());
    for (const auto& g : got) {
      if (!g) {
        EXPECT_TRUE(is(g.error(), ErrConflict)) << g.error().message();
      }
    }
    const auto state = a.e->ApprovalByID(bg, r->ID)->State;
    const auto plan = a.e->GetPlan(bg, p->ID)->Status;
    // The stored state follows the winner, and the plan is approved only together with its
    // request.
    EXPECT_EQ(state, got[0] ? "approved" : "declined");
    EXPECT_EQ(plan, state == "approved" ? "approved" : "awaiting_authorization");
  }
}

TEST(Approvals, ExpiredPlanKeepsRequestPending) {
  Acq a;
  auto f = a.file("f", 5);
  auto s = a.e->CreateSelection(bg, "", "", std::vector<MemberInput>{{f, "selected", ""}}, {});
  auto p = a.e->Estimate(bg, s->ID, 0, "download_now");
  auto r = a.e->RequestApproval(bg, p->ID, "mcp", "x");
  // With a fixed past expiry, approving fails on the plan, and the request stays pending rather
  // than declined.
  a.sql("UPDATE plans SET expires_at = '2020-01-01T00:00:00Z' WHERE id = ?", p->ID);
  auto d = a.e->DecideApproval(bg, r->ID, true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "conflict: plan expired");
  EXPECT_EQ(a.e->ApprovalByID(bg, r->ID)->State, "pending");
}

}  // namespace
}  // namespace corvane::engine
