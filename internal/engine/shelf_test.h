// Test fixture shared by the engine's tests: an engine on a temporary data
// folder with one manifest source attached and prepared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/engine.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine {

inline void writeTestFile(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

struct Shelf {
  TempDir data;
  std::unique_ptr<Engine> e;
  SourceInfo src;

  Shelf() = default;
  explicit Shelf(const std::string& manifestURL) { open(manifestURL); }

  // Opens the engine and attaches the manifest at manifestURL as "Shelf".
  void open(const std::string& manifestURL, Config cfg = {}) {
    cfg.DataDir = data.path();
    auto opened = Engine::Open(Context::background(), cfg);
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
    auto s = e->AttachSource(Context::background(), manifestURL, "Shelf");
    ASSERT_TRUE(s) << s.error().message();
    src = *s;
    while (e->prepOne(Context::background()).did) {
    }
  }

  // Starts the engine's background tasks.
  void start() { ASSERT_TRUE(e->Start(Context::background())); }

  std::string id(const std::string& path) {
    auto v = e->EntryByPath(Context::background(), src.ID, path);
    EXPECT_TRUE(v) << path;
    return v ? v->ID : "";
  }

  // Whether the file's complete copy is here.
  bool local(const std::string& path) {
    auto v = e->EntryByPath(Context::background(), src.ID, path);
    EXPECT_TRUE(v) << path;
    return v && v->Residency.Complete;
  }

  // The names of the subjects of the events of this kind, in log order.
  std::vector<std::string> eventNames(const std::string& kind) {
    std::vector<std::string> out;
    auto c = e->db().lock();
    auto st = c->prepare("SELECT e.name FROM events v JOIN entries e ON e.id = v.subject WHERE v.kind = ? ORDER BY v.seq");
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return out;
    st->bind(kind);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  // An approved plan over the given files.
  Plan approved(const std::vector<std::string>& paths, const std::string& intent = "download_now") {
    const auto bg = Context::background();
    std::vector<MemberInput> in;
    for (const auto& p : paths) in.push_back({id(p), "selected", ""});
    auto s = e->CreateSelection(bg, "manual", "", in, {});
    EXPECT_TRUE(s) << s.error().message();
    auto p = e->Estimate(bg, s->ID, 0, intent);
    EXPECT_TRUE(p) << p.error().message();
    auto a = e->Approve(bg, p->ID, "test");
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }

  // The goal once it is neither queued nor running, or as it is after limit.
  Goal waitDone(const std::string& goalID, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = [&] {
      auto g = e->GoalStatus(Context::background(), goalID);
      return !g || (g->State != "queued" && g->State != "running");
    };
    EXPECT_TRUE(waitUntil("goal " + goalID + " to end", done, limit));
    auto g = e->GoalStatus(Context::background(), goalID);
    EXPECT_TRUE(g);
    return g ? *g : Goal{};
  }

  // The first column of every row sql selects.
  std::vector<std::string> texts(const std::string& sql) {
    auto c = e->db().lock();
    auto r = c->texts(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
  std::string count(const std::string& sql) { return texts(sql).at(0); }

  std::string objects() const { return data / "cache/objects"; }

  // Writes bytes as the entry's complete copy in the object store.
  std::string makeResident(const std::string& entryID, const std::string& bytes) {
    auto v = e->Entry(Context::background(), entryID);
    EXPECT_TRUE(v) << entryID;
    if (!v) return "";
    const std::string path = objects() + "/" + entryID + "/v/" + v->Name;
    writeTestFile(path, bytes);
    residency(entryID, v->VersionID, static_cast<std::int64_t>(bytes.size()), path);
    return path;
  }

  void residency(const std::string& entryID, const std::string& version, std::int64_t bytes, const std::string& path) {
    auto c = e->db().lock();
    auto r = c->exec("INSERT OR REPLACE INTO residency(entry_id, version_id, device_id, complete, bytes_local, "
                     "integrity, local_path, updated_at) VALUES (?, ?, 'device-local', 1, ?, 'none', ?, ?)",
                     entryID, version, bytes, path, now());
    EXPECT_TRUE(r) << r.error().message();
  }
};

}  // namespace corvane::engine
