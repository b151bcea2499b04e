// The source registry: attaching links, reading and editing sources,
// detaching and removing them, and keeping identities unique.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/quote.h"
#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "base/text.h"
#include "ref/url.h"

namespace corvane::engine {

namespace {

// Archive identities start with this prefix. archiveItemAndDir and derivedLabel skip its length
// without checking that it is actually there.
constexpr std::string_view kIAPrefix = "internet-archive|";

// Copies the trimmed view into an owned string, because the link and description outlive the
// caller's input.
std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Joins parts[from..] with '/', keeping empty parts: {"a","","b"} from 0 gives "a//b",
// {"x","y","z"} from 1 gives "y/z", and a from at or past the end gives "".
std::string joinPath(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty() || i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Splits at every '/' and keeps empty pieces: "a//b" gives {"a","","b"} and "" gives {""}, so the
// result is never empty.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Strips every leading and trailing slash, so "//a/b/" becomes "a/b" while inner slashes stay.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The item and the folder inside it that an archive identity names: from
// /details/<item> and /download/<item>/<path> links, or from "item/path".
std::pair<std::string, std::string> archiveItemAndDir(std::string_view identity) {
  // std::min keeps substr in range when the identity is shorter than the prefix.
  std::string_view rest = identity.substr(std::min(identity.size(), kIAPrefix.size()));
  if (rest.starts_with("ia://")) rest.remove_prefix(5);
  // For a parsed URL with at least two path segments, segment 0 (details or download) is ignored,
  // segment 1 is the item and the rest is the folder; "/download/some-item/disc%201/a.iso" gives
  // item "some-item" and dir "disc 1/a.iso", and "/details/some-item" gives dir "".
  if (auto url = ref::ParseURL(rest); url) {
    auto segments = splitSlash(trimSlashes(url->path));
    if (!trimSlashes(url->path).empty() && segments.size() >= 2) {
      for (auto& seg : segments) {
        // A segment that fails to unescape is kept as written.
        if (auto plain = ref::UnescapePathSegment(seg)) seg = *plain;
      }
      return {segments[1], joinPath(segments, 2)};
    }
  }
  // Any other case splits at the first slash once outer slashes are trimmed: "Other-Item/sub/dir"
  // gives {"Other-Item","sub/dir"}, and "Trailing/" gives {"Trailing",""}.
  auto t = trimSlashes(rest);
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, slash)), std::string(t.substr(slash + 1))};
}

// Builds the locator stored on the root entry. For IPFS it is {"cid": CID plus any path}, for
// archive links {"dir","item"} in that key order, and for every other kind the link exactly as
// given.
std::string rootLocator(const ref::Reference& r) {
  if (r.Kind == ref::kKindIPFS) {
    auto cid = r.CID;
    if (!r.Path.empty()) {
      cid += '/';
      cid += joinPath(r.Path);
    }
    return nlohmann::ordered_json{{"cid", cid}}.dump();
  }
  if (r.Kind == ref::kKindInternetArchive) {
    auto [item, dir] = archiveItemAndDir(r.Identity);
    return nlohmann::ordered_json{{"dir", dir}, {"item", item}}.dump();
  }
  return r.Original;
}

// The label used when no description is given; the tests pin the expected output for each branch.
std::string derivedLabel(const ref::Reference& r) {
  if (r.Kind == ref::kKindIPFS) {
    if (!r.Path.empty()) return r.Path.back();
    // CIDs shorter than 21 characters are shown whole; longer ones keep the first 8 and last 6
    // around an ellipsis, so kCIDv1 shows as "bafybeid…wwlsyq".
    if (r.CID.size() < 21) return r.CID;
    return r.CID.substr(0, 8) + "\u2026" + r.CID.substr(r.CID.size() - 6);
  }
  if (r.Kind == ref::kKindInternetArchive) {
    std::string_view rest = std::string_view(r.Identity).substr(std::min(r.Identity.size(), kIAPrefix.size()));
    auto slash = rest.rfind('/');
    // With no slash, or a slash as the last character, the whole rest is used, so "Trailing/"
    // keeps its slash as the label.
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::string(rest);
    return std::string(rest.substr(slash + 1));
  }
  auto url = ref::ParseURL(r.Original);
  if (!url || url->host.empty()) return "Source";
  std::string host = url->ipLiteral ? "[" + url->host + "]" : url->host;
  if (url->port) host += ":" + *url->port;
  return host;
}

// Keeps the parser's message under the ErrUnsupportedLink kind, which the tests see as the prefix
// "unsupported link: ".
Error unsupportedLink(const Error& cause) { return kindf(ErrUnsupportedLink, "{}", cause.message()); }

}  // namespace

// Every ref::Parse call in this file uses these hosts, so attaching, editing and reconciling all
// derive the same identity for a link.
ref::Hosts Engine::refHosts() const {
  return ref::Hosts{hosts_.ipfsGatewayHost, hosts_.internetArchiveHosts};
}

// Reads the row and root entry on a reader connection inside a scope that ends before coverage is
// computed. A failed prepare is reported as ErrNotFound, the same as a missing row. RootID stays
// empty when no parentless entry exists. Caps are the engine-wide capabilities, not taken from the
// source's driver.
Result<SourceInfo> Engine::Source(const Context& ctx, std::string_view id) {
  SourceInfo s;
  {
    auto c = db_->reader();
    auto st = c->prepare("SELECT id, kind, input, label, state, description, identity, removed_at, replaced_by "
                         "FROM sources WHERE id = ?");
    if (!st) return fail(ErrNotFound);
    st->bind(id);
    auto row = st->step();
    if (!row || !*row) return fail(ErrNotFound);
    s.ID = st->text(0);
    s.Kind = st->text(1);
    s.Input = st->text(2);
    s.Label = st->text(3);
    s.State = st->text(4);
    s.Description = st->text(5);
    s.Identity = st->text(6);
    s.RemovedAt = st->optText(7);
    s.ReplacedBy = st->optText(8);
    if (auto root = c->prepare("SELECT id FROM entries WHERE source_id = ? AND parent_id IS NULL LIMIT 1")) {
      root->bind(id);
      if (auto r = root->step(); r && *r) s.RootID = root->text(0);
    }
  }
  if (auto cov = coverage(ctx, id)) s.Coverage = *cov;
  s.Caps = source::EngineCapabilities();
  return s;
}

// Answers whether any source that is not detached holds the identity; the step result is true
// exactly when a row matched.
Result<bool> Engine::IsSaved(const Context&, std::string_view identity) {
  auto c = db_->lock();
  auto st = c->prepare("SELECT 1 FROM sources WHERE identity = ? AND state != 'detached' LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(identity);
  return st->step();
}

// Lists IDs that are not detached, which also drops removed sources because RemoveSource detaches
// first, in sort_order then creation order. Each source is read through Source, and one failure
// fails the whole list.
Result<std::vector<SourceInfo>> Engine::ListSources(const Context& ctx) {
  auto ids = db_->reader()->texts("SELECT id FROM sources WHERE state != " + sql(SourceState::Detached) +
                                " ORDER BY sort_order, created_at");
  if (!ids) return fail(ids.error());
  std::vector<SourceInfo> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto s = Source(ctx, id);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Trims, parses, and requires a driver for the parsed kind. Then, in one transaction, it checks
// for a duplicate identity and writes the source, its snapshot, the root directory entry and a
// pending frontier row. All IDs and the timestamp are made before the transaction begins.
Result<SourceInfo> Engine::AttachSource(const Context& ctx, std::string_view rawLink, std::string_view rawDescription) {
  const auto link = trimmed(rawLink);
  const auto description = trimmed(rawDescription);
  auto r = ref::Parse(link, refHosts());
  if (!r) return fail(unsupportedLink(r.error()));
  // A link can parse to a kind that has no driver in this engine; that case is rejected with the
  // quoted link.
  if (!drivers_.contains(r->Kind)) {
    return fail(kindf(ErrUnsupportedLink, "{} is not a supported link or content ID", quote(link)));
  }

  const auto locator = rootLocator(*r);
  // A description that is blank after trimming counts as none, so the label is derived.
  const auto label = description.empty() ? derivedLabel(*r) : description;
  const auto sourceID = newID("src");
  const auto snapshotID = newID("snap");
  const auto rootID = newID("ent");
  const auto at = now();
  // The duplicate check runs inside the attaching transaction, so that of
  // two attachments of one identity at once the second sees the first.
  std::optional<std::string> existing;
  auto stored = db_->tx([&](store::Conn& c) -> Result<void> {
    {
      auto st = c.prepare("SELECT id FROM sources WHERE identity = ? AND state != " + sql(SourceState::Detached) +
                          " ORDER BY rowid LIMIT 1");
      if (!st) return fail(st.error());
      st->bind(r->Identity);
      auto row = st->step();
      if (!row) return fail(row.error());
      // The earliest source by rowid that holds the identity is reported. Returning ok commits an
      // empty transaction, and existing then signals the duplicate once the transaction ends.
      if (*row) {
        existing = st->text(0);
        return ok();
      }
    }
    std::int64_t order = 0;
    {
      // The new source goes after the highest sort_order, counting detached sources too. COALESCE
      // makes the first source 1.
      auto st = c.prepare("SELECT COALESCE(MAX(sort_order), 0) FROM sources");
      if (!st) return fail(st.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      order = st->int64(0);
    }
    if (auto e = c.exec("INSERT INTO sources(id, kind, input, label, state, created_at, identity, description, "
                        "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        sourceID, r->Kind, link, label, text(SourceState::Preparing), at, r->Identity, description,
                        order + 1);
        !e) {
      return e;
    }
    if (auto e = c.exec("INSERT INTO snapshots(id, source_id, version_evidence, created_at) VALUES (?, ?, ?, ?)",
                        snapshotID, sourceID, nlohmann::ordered_json{{"reference", r->Identity}}.dump(), at);
        !e) {
      return e;
    }
    // The root is a 'dir' entry with no parent, an empty path and version 'dir', named after the
    // label; UpdateSource renames it whenever the label changes.
    if (auto e = c.exec("INSERT INTO entries(id, source_id, snapshot_id, parent_id, name, projected_name, path, kind, "
                        "size, locator, version_id, expected_sha256, norm_name) "
                        "VALUES (?, ?, ?, NULL, ?, ?, '', 'dir', NULL, ?, 'dir', NULL, ?)",
                        rootID, sourceID, snapshotID, label, projectName(label), locator, normalize(label));
        !e) {
      return e;
    }
    // The pending frontier row is what queues the root for preparation, shown as DirsPending 1 in
    // coverage.
    return c.exec("INSERT INTO prep_frontier(entry_id, source_id, state, cursor, attempts, updated_at) "
                  "VALUES (?, ?, ?, '', 0, ?)",
                  rootID, sourceID, text(FrontierState::Pending), at);
  });
  if (!stored) return fail(stored.error());
  // The duplicate error carries the existing source's full record as a DuplicateError payload;
  // AttachMany reads it to report already_saved.
  if (existing) {
    auto info = Source(ctx, *existing);
    if (!info) return fail(info.error());
    return fail(Error(ErrSourceAlreadySaved).withPayload(std::make_shared<DuplicateError>(std::move(*info))));
  }
  // The event and the wake-up happen only after the commit, and the returned record is read back
  // from the database.
  event(ctx, "source.attached", sourceID, nlohmann::ordered_json{{"input", link}});
  wakePreparation();
  return Source(ctx, sourceID);
}

// Repeating an import ID returns the stored outcome without attaching anything. Otherwise records
// are attached in order, with one outcome per record and a tally of saved, existing and failed.
// The outcome is stored afterwards with INSERT OR REPLACE, and a failure of that write is ignored.
BulkResult Engine::AttachMany(const Context& ctx, std::string importID, std::span<const ref::Record> records) {
  if (importID.empty()) importID = newID("imp");
  {
    auto c = db_->lock();
    if (auto st = c->prepare("SELECT outcome FROM imports WHERE id = ?")) {
      st->bind(importID);
      BulkResult stored;
      if (auto row = st->step(); row && *row && parseBulkResult(st->text(0), stored)) return stored;
    }
  }
  BulkResult result;
  result.ImportID = importID;
  for (const auto& rec : records) {
    // A record with no reference, or with a parse issue, fails with its raw text and is never
    // attached.
    if (!rec.Reference || !rec.Issue.empty()) {
      ++result.Failed;
      result.Outcomes.push_back({rec.Line, rec.Raw, "", "error", rec.Issue});
      continue;
    }
    const auto& link = rec.Reference->Original;
    auto attached = AttachSource(ctx, link, rec.Description);
    if (attached) {
      ++result.Saved;
      result.Outcomes.push_back({rec.Line, link, attached->ID, "saved", ""});
    } else if (auto dup = attached.error().payload<DuplicateError>()) {
      ++result.Existing;
      result.Outcomes.push_back({rec.Line, link, dup->Existing.ID, "already_saved", ""});
    } else {
      ++result.Failed;
      result.Outcomes.push_back({rec.Line, link, "", "error", attached.error().message()});
    }
  }
  nlohmann::ordered_json j = result;
  auto c = db_->lock();
  (void)c->exec("INSERT OR REPLACE INTO imports(id, created_at, outcome) VALUES (?, ?, ?)", importID, now(), j.dump());
  return result;
}

Result<SourceInfo> Engine::UpdateSource(const Context& ctx, std::string_view id, std::optional<std::string> rawDescription,
                                        std::optional<std::string> rawLink) {
  auto current = Source(ctx, id);
  if (!current) return fail(current.error());

  // The description is applied before the link, so a replacement made by a link change inherits
  // the new description.
  if (rawDescription) {
    const auto description = trimmed(*rawDescription);
    auto label = current->Label;
    // A non-empty description becomes the label. An empty one brings back the derived label only
    // when the label was empty or equal to the old description: "Games" cleared becomes "h.test".
    if (!description.empty()) {
      label = description;
    } else if (label.empty() || label == current->Description) {
      if (auto r = ref::Parse(current->Input, refHosts())) label = derivedLabel(*r);
    }
    {
      auto c = db_->lock();
      if (auto e = c->exec("UPDATE sources SET description = ?, label = ? WHERE id = ?", description, label, id); !e) {
        return fail(e.error());
      }
      (void)c->exec("UPDATE entries SET name = ?, projected_name = ?, norm_name = ? "
                    "WHERE source_id = ? AND parent_id IS NULL",
                    label, projectName(label), normalize(label), id);
    }
    current->Description = description;
    current->Label = label;
  }

  if (rawLink) {
    const auto link = trimmed(*rawLink);
    if (link != current->Input) {
      auto r = ref::Parse(link, refHosts());
      if (!r) return fail(unsupportedLink(r.error()));
      // The same identity (for example a gateway URL of the same CID) only rewrites input; the
      // source ID and its entries stay.
      if (r->Identity == current->Identity) {
        auto c = db_->lock();
        if (auto e = c->exec("UPDATE sources SET input = ? WHERE id = ?", link, id); !e) return fail(e.error());
      } else {
        // The replacement is attached first, so a duplicate or unsupported link leaves the old
        // source as it was. After that the old source is detached, pointed at its replacement, and
        // its sort_order is copied so the replacement takes its place in the list.
        auto replacement = AttachSource(ctx, link, current->Description);
        if (!replacement) return fail(replacement.error());
        if (auto d = Detach(ctx, id); !d) return fail(d.error());
        {
          auto c = db_->lock();
          (void)c->exec("UPDATE sources SET replaced_by = ? WHERE id = ?", replacement->ID, id);
          (void)c->exec("UPDATE sources SET sort_order = (SELECT sort_order FROM sources WHERE id = ?) WHERE id = ?", id,
                        replacement->ID);
        }
        event(ctx, "source.replaced", id, nlohmann::ordered_json{{"replaced_by", replacement->ID}});
        return Source(ctx, replacement->ID);
      }
    }
  }
  return Source(ctx, id);
}

// Checks that the source exists first, so an unknown ID gives ErrNotFound. The transaction deletes
// the frontier rows, which stops preparation, and marks the source detached; entries are kept.
// Detaching again succeeds and logs another event.
Result<SourceInfo> Engine::Detach(const Context& ctx, std::string_view id) {
  if (auto s = Source(ctx, id); !s) return fail(s.error());
  auto done = db_->tx([&](store::Conn& c) -> Result<void> {
    if (auto e = c.exec("DELETE FROM prep_frontier WHERE source_id = ?", id); !e) return e;
    return c.exec("UPDATE sources SET state = ? WHERE id = ?", text(SourceState::Detached), id);
  });
  if (!done) return fail(done.error());
  event(ctx, "source.detached", id);
  return Source(ctx, id);
}

// Returns the record read inside Detach, so its RemovedAt is still unset; read the source again to
// see the stamp.
Result<SourceInfo> Engine::RemoveSource(const Context& ctx, std::string_view id) {
  auto detached = Detach(ctx, id);
  if (!detached) return detached;
  auto c = db_->lock();
  (void)c->exec("UPDATE sources SET removed_at = ? WHERE id = ?", now(), id);
  return detached;
}

// Walks every source, detached ones included, in list order. Each input is parsed again with the
// current hosts and the stored identity is rewritten when it differs. Among sources that are not
// detached, the first for each identity is kept, and later ones are detached, marked removed and
// replaced_by the keeper, with a source.deduplicated event.
Result<void> Engine::reconcileIdentities(const Context& ctx) {
  struct Row {
    std::string id, input, identity, state;
  };
  std::vector<Row> rows;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT id, input, identity, state FROM sources ORDER BY sort_order, created_at");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.push_back({st->text(0), st->text(1), st->text(2), st->text(3)});
    }
  }
  std::map<std::string, std::string> keeper;  // identity → the first source holding it
  for (const auto& row : rows) {
    auto r = ref::Parse(row.input, refHosts());
    // An input that no longer parses is skipped entirely: its identity is not refreshed and it
    // takes no part in deduplication.
    if (!r) continue;
    if (r->Identity != row.identity) {
      auto c = db_->lock();
      (void)c->exec("UPDATE sources SET identity = ? WHERE id = ?", r->Identity, row.id);
    }
    // Detached rows still get their identity refreshed, but only rows that are not detached
    // compete for an identity.
    if (parseSourceState(row.state) == SourceState::Detached) continue;
    auto [it, first] = keeper.emplace(r->Identity, row.id);
    if (first) continue;
    if (auto d = Detach(ctx, row.id); !d) return fail(d.error());
    {
      auto c = db_->lock();
      (void)c->exec("UPDATE sources SET replaced_by = ?, removed_at = ? WHERE id = ?", it->second, now(), row.id);
    }
    event(ctx, "source.deduplicated", row.id, nlohmann::ordered_json{{"kept", it->second}, {"identity", r->Identity}});
  }
  return ok();
}

}  // namespace corvane::engine
