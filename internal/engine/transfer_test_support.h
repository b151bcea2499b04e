// The transfer tests' fixture and helpers: an engine on a temporary data
// folder, nginx as the origin, files attached one manifest each.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "engine/engine.h"
#include "tests/support/files.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/scripted_origin.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace corvane::engine::transfer_testing {

namespace fs = std::filesystem;


// One background context shared by every helper call, so helpers that take no context never
// cancel.
inline const auto bg = Context::background();
// 1048576 bytes, the size of each full range nginx answers in the tests ("206 1048576").
inline constexpr std::int64_t MiB = 1 << 20;

// Bytes that differ at every offset, so a misplaced range shows.
inline std::string content(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // Mixes the seed in first, so two files of the same length but different seeds differ from their
  // first byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // A linear congruential step; only the top byte is kept because the low bits of such a
    // generator repeat with short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string digestHex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as the digest's size, e.g. 32 for SHA-256, giving 64 hex characters below.
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  // Two lower-case hex digits per byte; upper() makes the upper-case variants the digest cases
  // need.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The response lines of nginx's access log: "<status> <body bytes>" each.
inline std::vector<std::string> answers(const NginxOrigin& o, std::string_view path) {
  std::vector<std::string> out;
  std::istringstream log(o.access_log());
  for (std::string line; std::getline(log, line);) {
    // The request is the first quoted field; lines without a closing quote are skipped.
    auto req = line.find('"');
    auto end = line.find('"', req + 1);
    if (req == std::string::npos || end == std::string::npos) continue;
    // The path must sit between spaces, so "/files/r1.bin" does not also match "/files/r10.bin".
    if (line.substr(req + 1, end - req - 1).find(fmt::format(" {} ", path)) == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    std::string status, bytes;
    // The two fields after the quoted request are read as status and body size, e.g. "206 524288".
    rest >> status >> bytes;
    out.push_back(status + " " + bytes);
  }
  return out;
}

// The same once there are at least n of them: nginx logs a request as it
// finishes it, just after its client has every byte.
inline std::vector<std::string> answers(const NginxOrigin& o, std::string_view path, std::size_t n) {
  std::vector<std::string> got;
  // Polls for up to five seconds; on timeout the expectation fails and whatever was seen is still
  // returned.
  EXPECT_TRUE(waitUntil("nginx's log lines", [&] {
    got = answers(o, path);
    return got.size() >= n;
  }, std::chrono::seconds(5)));
  return got;
}

inline ScriptedResponse withStatus(int status) {
  ScriptedResponse a;
  a.status = status;
  return a;
}

// An answer to a range request for body, as an origin with that ETag gives.
inline ScriptedResponse rangeAnswer(const RecordedRequest& r, const std::string& body, const std::string& etag) {
  ScriptedResponse a;
  a.headers = {{"ETag", etag}};
  auto range = r.header("Range");
  // Without a bytes= Range the whole body is sent, keeping the response's default status.
  if (!range || !range->starts_with("bytes=")) {
    a.body = body;
    return a;
  }
  std::int64_t from = 0, to = 0;
  std::sscanf(range->c_str(), "bytes=%ld-%ld", &from, &to);
  // Clamps the end to the last byte: for a body of 2621440 bytes, "bytes=2097152-3145727" gives to
  // = 2621439 and a 524288-byte answer.
  to = std::min<std::int64_t>(to, static_cast<std::int64_t>(body.size()) - 1);
  a.status = 206;
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, body.size()));
  a.body = body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
  return a;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx starts before the engine opens, since attach fetches manifests from it.
    startNginx("");
    auto opened = Engine::Open(bg, {.DataDir = data.path()});
    ASSERT_TRUE(opened) << opened.error().message();
    e = std::move(*opened);
  }

  void startNginx(const std::string& extra) {
    // The old origin is released before a new one starts on the same root, which lets a test
    // restart it with extra server config.
    nginx.reset();
    auto o = NginxOrigin::Start({.root = www.path(), .server_extra = extra});
    ASSERT_TRUE(o) << o.error().message();
    nginx = std::move(*o);
  }

  // Attaches a manifest of one file and prepares it. url empty: the file
  // served by nginx at /files/<name>.
  EntryView attach(const std::string& name, std::string url, std::optional<std::int64_t> size,
                   const std::string& digest = "") {
    nlohmann::json entry = {{"name", name}, {"type", "file"}};
    // The relative URL is resolved against the manifest's own URL on nginx.
    entry["url"] = url.empty() ? "files/" + name : url;
    if (size) entry["size"] = *size;
    // The digest goes under "sha256" as given, prefix and all; the engine parses any "md5:" or
    // "sha1:" prefix itself.
    if (!digest.empty()) entry["sha256"] = digest;
    // Each attach writes a new manifest, m1.json, m2.json and so on, so earlier sources are left
    // untouched.
    const std::string manifest = fmt::format("m{}.json", ++manifests);
    writeFile(www / manifest, nlohmann::json{{"version", "1"}, {"entries", {entry}}}.dump());
    auto s = e->AttachSource(bg, nginx->url("/" + manifest), "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    sourceID = s->ID;
    rootID = s->RootID;
    // Runs preparation steps until one reports nothing done, at most five, so the entry is listed
    // before it is looked up.
    for (int i = 0; i < 5 && e->prepOne(bg).did; ++i) {
    }
    auto v = e->EntryByPath(bg, s->ID, name);
    EXPECT_TRUE(v) << v.error().message();
    // An empty EntryView on failure, after the expectation has already failed.
    return v ? *v : EntryView{};
  }

  // A file served by nginx, listed with its real size.
  EntryView serve(const std::string& name, const std::string& body, const std::string& digest = "") {
    writeFile(www / ("files/" + name), body);
    return attach(name, "", static_cast<std::int64_t>(body.size()), digest);
  }

  Transfers& transfers() { return e->TEST_transfers(); }
  Result<void> transfer(std::string_view id, std::string_view version) { return transfers().transfer(bg, id, version); }
  Result<void> transfer(const EntryView& v) { return transfers().transfer(bg, v.ID, v.VersionID); }
  Result<void> transfer(const Context& ctx, const EntryView& v) { return transfers().transfer(ctx, v.ID, v.VersionID); }
  std::shared_ptr<FirstRange> fetchAhead(const EntryView& v) { return transfers().fetchFirstRange(bg, v); }
  Result<void> transfer(const EntryView& v, const std::shared_ptr<FirstRange>& first) {
    return transfers().transfer(bg, v.ID, v.VersionID, {}, first);
  }
  std::string staging(const EntryView& v) { return transfers().stagingPath(v); }
  std::string object(const EntryView& v) { return transfers().objectPath(v); }
  // Dereferences the entry lookup unchecked, so the entry must exist.
  Resident residency(const EntryView& v) { return e->Entry(bg, v.ID)->Residency; }

  std::vector<std::string> events(const EntryView& v) {
    auto c = e->db().lock();
    // Each event as "kind detail" in insertion order, the form the tests compare against, e.g.
    // "residency.complete {...}".
    auto st = c->prepare("SELECT kind || ' ' || detail FROM events WHERE subject = ? ORDER BY seq");
    std::vector<std::string> out;
    if (!st) return out;
    st->bind(v.ID);
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  // nginx's validators of a file it serves.
  std::string nginxETag(const std::string& name) {
    struct stat st {};
    ::stat((www / ("files/" + name)).c_str(), &st);
    // nginx's ETag is hex mtime and hex size; for a 2621440-byte file the size part is 280000.
    return fmt::format("\"{:x}-{:x}\"", st.st_mtime, st.st_size);
  }
  std::string nginxLastModified(const std::string& name) {
    struct stat st {};
    ::stat((www / ("files/" + name)).c_str(), &st);
    char buf[64];
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    // The HTTP date form in GMT, matching the Last-Modified header nginx sends for the file's
    // mtime.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  TempDir data;
  TempDir www;
  std::unique_ptr<NginxOrigin> nginx;
  std::unique_ptr<Engine> e;
  std::string sourceID, rootID;
  // Counts attaches to name the manifests; it starts at zero in each fixture.
  int manifests = 0;
};

}  // namespace corvane::engine::transfer_testing
