// The schema, as a list of numbered migrations. Databases written by earlier
// builds must keep opening, so a migration's text never changes once
// released: changes come as new migrations at the end.
#include <array>
#include <string_view>

#include "store/db.h"

namespace corvane::store {

namespace {

// Migration 1 builds the base catalogue. Every statement uses IF NOT EXISTS, so it also runs on a
// database that already holds some of these tables. Its own schema_version line is harmless after
// migrate has created that table. Uniqueness rules the rest of the code depends on: one entry per
// (source_id, path), one residency row per (entry_id, version_id, device_id), one goal per
// idempotency_key, and selection members keyed by revision, so each revision of a selection keeps
// its own member set. The AUTOINCREMENT on events makes SQLite create sqlite_sequence, which
// migration 19 later writes to.
constexpr std::string_view kM1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  input TEXT NOT NULL,
  label TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id),
  version_evidence TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id),
  snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  parent_id TEXT,
  name TEXT NOT NULL,
  projected_name TEXT NOT NULL,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER,
  locator TEXT NOT NULL,
  version_id TEXT NOT NULL,
  expected_sha256 TEXT,
  norm_name TEXT NOT NULL,
  UNIQUE(source_id, path)
);
CREATE INDEX IF NOT EXISTS entries_parent ON entries(parent_id, name);
CREATE INDEX IF NOT EXISTS entries_norm ON entries(norm_name);
CREATE TABLE IF NOT EXISTS prep_frontier (
  entry_id TEXT PRIMARY KEY REFERENCES entries(id),
  source_id TEXT NOT NULL,
  state TEXT NOT NULL,
  cursor TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS prep_frontier_state ON prep_frontier(source_id, state);
CREATE TABLE IF NOT EXISTS residency (
  entry_id TEXT NOT NULL REFERENCES entries(id),
  version_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  complete INTEGER NOT NULL DEFAULT 0,
  bytes_local INTEGER NOT NULL DEFAULT 0,
  integrity TEXT NOT NULL,
  local_path TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(entry_id, version_id, device_id)
);
CREATE TABLE IF NOT EXISTS keep_rules (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries(id),
  version_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  origin TEXT NOT NULL,
  goal_id TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS keep_rules_entry ON keep_rules(entry_id, active);
CREATE TABLE IF NOT EXISTS selections (
  id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  origin TEXT NOT NULL,
  interpretation TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS selection_members (
  selection_id TEXT NOT NULL REFERENCES selections(id),
  revision INTEGER NOT NULL,
  entry_id TEXT NOT NULL REFERENCES entries(id),
  version_id TEXT NOT NULL,
  status TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY(selection_id, revision, entry_id)
);
CREATE TABLE IF NOT EXISTS selection_unresolved (
  selection_id TEXT NOT NULL REFERENCES selections(id),
  revision INTEGER NOT NULL,
  requested TEXT NOT NULL,
  outcome TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  selection_id TEXT NOT NULL REFERENCES selections(id),
  selection_revision INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  intent TEXT NOT NULL,
  members TEXT NOT NULL,
  estimate TEXT NOT NULL,
  status TEXT NOT NULL,
  approval_ref TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS goals (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id),
  idempotency_key TEXT NOT NULL UNIQUE,
  intent TEXT NOT NULL,
  device_id TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS goal_members (
  goal_id TEXT NOT NULL REFERENCES goals(id),
  entry_id TEXT NOT NULL REFERENCES entries(id),
  version_id TEXT NOT NULL,
  state TEXT NOT NULL,
  bytes_received INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(goal_id, entry_id)
);
CREATE TABLE IF NOT EXISTS evidence (
  id TEXT PRIMARY KEY,
  research_run_id TEXT NOT NULL,
  locator TEXT NOT NULL,
  retrieved_at TEXT NOT NULL,
  claim TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  detail TEXT NOT NULL
);
)sql";

// A source whose root entry is missing keeps an identity of "kind|" rather
// than failing the whole upgrade on NOT NULL; the registry reconciles
// identities at every start.
constexpr std::string_view kM2 = R"sql(
ALTER TABLE sources ADD COLUMN identity TEXT NOT NULL DEFAULT '';
ALTER TABLE sources ADD COLUMN description TEXT NOT NULL DEFAULT '';
ALTER TABLE sources ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sources ADD COLUMN removed_at TEXT;
ALTER TABLE sources ADD COLUMN replaced_by TEXT;
UPDATE sources SET identity = kind || '|' || COALESCE(
  (SELECT e.locator FROM entries e WHERE e.source_id = sources.id AND e.parent_id IS NULL LIMIT 1), '')
  WHERE identity = '';
UPDATE sources SET description = label WHERE description = '';
UPDATE sources SET sort_order = rowid WHERE sort_order = 0;
CREATE TABLE IF NOT EXISTS projections (
  entry_id TEXT PRIMARY KEY REFERENCES entries(id),
  projected_name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// Every shared_items column other than id, identity, link, label and the two timestamps has a
// default or is nullable. An insert naming only those succeeds, with cid and path empty, backing
// 'none', and provision and paused 0. identity is UNIQUE, so a second share with the same identity
// fails to insert. settings holds one value per key, because key is the primary key.
constexpr std::string_view kM3 = R"sql(
CREATE TABLE IF NOT EXISTS shared_items (
  id TEXT PRIMARY KEY,
  identity TEXT NOT NULL UNIQUE,
  link TEXT NOT NULL,
  cid TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL,
  origin_path TEXT,
  entry_id TEXT,
  provision INTEGER NOT NULL DEFAULT 0,
  paused INTEGER NOT NULL DEFAULT 0,
  backing TEXT NOT NULL DEFAULT 'none',
  bytes INTEGER,
  files INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS imports (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  outcome TEXT NOT NULL
);
)sql";

// The (state, created_at) index serves queries that filter approvals on state and read them in
// created_at order, so such a query needs no separate sort. decided_at is nullable and stays NULL
// until a decision is written.
constexpr std::string_view kM4 = R"sql(
CREATE TABLE IF NOT EXISTS approvals (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id),
  client TEXT NOT NULL,
  reason TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  decided_at TEXT
);
CREATE INDEX IF NOT EXISTS approvals_pending ON approvals(state, created_at);
)sql";

// SQLite will only add a NOT NULL column that has a non-null default, so the DEFAULT is required
// here. Every existing source gets an empty title.
constexpr std::string_view kM5 = R"sql(
ALTER TABLE sources ADD COLUMN title TEXT NOT NULL DEFAULT '';
)sql";

// fingerprint is the primary key, so there is one cached row per fingerprint. is_dir and stored
// are integer flags. The last_used_at index lets rows be read oldest-used first without scanning
// the whole table.
constexpr std::string_view kM6 = R"sql(
CREATE TABLE IF NOT EXISTS content_hashes (
  fingerprint TEXT PRIMARY KEY,
  cid TEXT NOT NULL,
  file_cid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  files INTEGER NOT NULL,
  stored INTEGER NOT NULL DEFAULT 0,
  excluded TEXT NOT NULL DEFAULT '',
  sensitive TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS content_hashes_used ON content_hashes(last_used_at);
)sql";

// The two new timestamps are nullable, so existing shares read NULL until a value is written.
// gateway_status starts as the empty string on every existing row.
constexpr std::string_view kM7 = R"sql(
ALTER TABLE shared_items ADD COLUMN announced_at TEXT;
ALTER TABLE shared_items ADD COLUMN found_at TEXT;
ALTER TABLE shared_items ADD COLUMN gateway_status TEXT NOT NULL DEFAULT '';
)sql";

// The (provision, next_check_at) index answers queries that fix provision and range or order on
// next_check_at. In ascending order SQLite sorts NULL first, so rows that were never scheduled
// come before any dated row. serve_attempts starts at 0 on every existing share.
constexpr std::string_view kM8 = R"sql(
ALTER TABLE shared_items ADD COLUMN serve_checked_at TEXT;
ALTER TABLE shared_items ADD COLUMN serve_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_items ADD COLUMN gateway_ok_at TEXT;
ALTER TABLE shared_items ADD COLUMN next_check_at TEXT;
CREATE INDEX IF NOT EXISTS shared_items_due ON shared_items(provision, next_check_at);
)sql";

// cid is the primary key, so a cid is listed at most once. A plain second INSERT of the same cid
// fails with a constraint error, and identity and label fall back to empty strings when not given.
constexpr std::string_view kM9 = R"sql(
CREATE TABLE IF NOT EXISTS never_serve (
  cid TEXT PRIMARY KEY,
  identity TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
)sql";

// The index is ordered hits DESC, then last_seen DESC. Reading peers through it returns the
// most-hit peer first, and a tie on hits goes to the peer seen most recently. addrs is NOT NULL,
// so a peer row always carries an address value, even if that value is empty.
constexpr std::string_view kM10 = R"sql(
CREATE TABLE IF NOT EXISTS peer_cache (
  peer_id TEXT PRIMARY KEY,
  addrs TEXT NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS peer_cache_seen ON peer_cache(hits DESC, last_seen DESC);
)sql";

// Existing shares get a NULL integrity_checked_at and an empty integrity_problem. New shares get
// the same values when an insert does not name these columns.
constexpr std::string_view kM11 = R"sql(
ALTER TABLE shared_items ADD COLUMN integrity_checked_at TEXT;
ALTER TABLE shared_items ADD COLUMN integrity_problem TEXT NOT NULL DEFAULT '';
)sql";

// The new peer_cache columns take their defaults on existing rows: failures 0, connect_ms 0, and
// empty retry_after and last_observed. collection_providers holds one row per (root_cid, peer_id).
// When SQLite foreign key enforcement is on for the connection, deleting a peer_cache row also
// deletes that peer's provider rows. provider_lookups keeps one lookup result per root_cid.
constexpr std::string_view kM12 = R"sql(
ALTER TABLE peer_cache ADD COLUMN failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE peer_cache ADD COLUMN retry_after TEXT NOT NULL DEFAULT '';
ALTER TABLE peer_cache ADD COLUMN connect_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE peer_cache ADD COLUMN last_observed TEXT NOT NULL DEFAULT '';
CREATE TABLE collection_providers (
  root_cid TEXT NOT NULL,
  peer_id TEXT NOT NULL REFERENCES peer_cache(peer_id) ON DELETE CASCADE,
  learned_from TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  PRIMARY KEY(root_cid, peer_id)
);
CREATE TABLE provider_lookups (
  root_cid TEXT PRIMARY KEY,
  outcome TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  refresh_after TEXT NOT NULL
);
)sql";

// shared_cids rows cascade from their share, and ipfs_content_copies rows cascade from their
// entry, under SQLite foreign key enforcement. The primary key (share_id, cid) finds the cids of a
// share. The extra (cid, share_id) index goes the other way, finding the shares that hold a cid.
// The (walked, next_walk) index finds rows by walk status and due time. cid_announcements holds
// one retry record per cid, and its next_attempt index orders them by due time.
constexpr std::string_view kM13 = R"sql(
CREATE TABLE ipfs_directories (
  cid TEXT PRIMARY KEY,
  page BLOB NOT NULL,
  bytes INTEGER NOT NULL,
  last_used TEXT NOT NULL
);
CREATE TABLE shared_cids (
  share_id TEXT NOT NULL REFERENCES shared_items(id) ON DELETE CASCADE,
  cid TEXT NOT NULL,
  kind TEXT NOT NULL,
  walked INTEGER NOT NULL DEFAULT 0,
  next_walk TEXT NOT NULL DEFAULT '',
  walk_attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(share_id, cid)
);
CREATE INDEX shared_cids_walk ON shared_cids(walked, next_walk);
CREATE INDEX shared_cids_cid ON shared_cids(cid, share_id);
CREATE TABLE cid_announcements (
  cid TEXT PRIMARY KEY,
  submitted_at TEXT NOT NULL DEFAULT '',
  next_attempt TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX cid_announcements_due ON cid_announcements(next_attempt);
CREATE TABLE ipfs_content_copies (
  cid TEXT NOT NULL,
  entry_id TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL,
  PRIMARY KEY(cid, entry_id, version_id)
);
)sql";

// Every trigger moves the entries it names to a new, higher revision: their
// old row goes and a new one is appended.
constexpr std::string_view kM14 = R"sql(
CREATE TABLE projection_changes (
  revision INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id TEXT NOT NULL UNIQUE
);
INSERT INTO projection_changes(entry_id) SELECT id FROM entries ORDER BY rowid;
CREATE TRIGGER projection_entry_insert AFTER INSERT ON entries BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.id);
END;
CREATE TRIGGER projection_entry_update AFTER UPDATE OF version_id, size, parent_id, projected_name, kind ON entries
WHEN OLD.version_id IS NOT NEW.version_id OR OLD.size IS NOT NEW.size OR OLD.parent_id IS NOT NEW.parent_id
  OR OLD.projected_name IS NOT NEW.projected_name OR OLD.kind IS NOT NEW.kind
BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.id);
END;
CREATE TRIGGER projection_entry_delete AFTER DELETE ON entries BEGIN
  DELETE FROM projection_changes WHERE entry_id = OLD.id;
  INSERT INTO projection_changes(entry_id) VALUES (OLD.id);
END;
CREATE TRIGGER projection_source_state AFTER UPDATE OF state ON sources
WHEN (OLD.state = 'detached') IS NOT (NEW.state = 'detached')
BEGIN
  DELETE FROM projection_changes WHERE entry_id IN (SELECT id FROM entries WHERE source_id = NEW.id);
  INSERT INTO projection_changes(entry_id) SELECT id FROM entries WHERE source_id = NEW.id ORDER BY rowid;
END;
CREATE TRIGGER projection_name_insert AFTER INSERT ON projections BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.entry_id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.entry_id);
END;
CREATE TRIGGER projection_name_update AFTER UPDATE OF projected_name ON projections
WHEN OLD.projected_name IS NOT NEW.projected_name
BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.entry_id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.entry_id);
END;
CREATE TRIGGER projection_resident_insert AFTER INSERT ON residency WHEN NEW.complete = 1 BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.entry_id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.entry_id);
END;
CREATE TRIGGER projection_resident_update AFTER UPDATE OF complete ON residency
WHEN OLD.complete != NEW.complete
BEGIN
  DELETE FROM projection_changes WHERE entry_id = NEW.entry_id;
  INSERT INTO projection_changes(entry_id) VALUES (NEW.entry_id);
END;
CREATE TRIGGER projection_resident_delete AFTER DELETE ON residency WHEN OLD.complete = 1 BEGIN
  DELETE FROM projection_changes WHERE entry_id = OLD.entry_id;
  INSERT INTO projection_changes(entry_id) VALUES (OLD.entry_id);
END;
)sql";

// Stores one ETag and Last-Modified pair per (entry_id, version_id), the HTTP validators a ranged
// request can be checked against. Rows cascade away with their entry under foreign key
// enforcement. IF NOT EXISTS keeps the migration from failing when the table is already present.
constexpr std::string_view kM15 = R"sql(
CREATE TABLE IF NOT EXISTS range_validators (
  entry_id TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  PRIMARY KEY(entry_id, version_id)
);
)sql";

// The acquisition tasks look members and goals up by state; every demand
// download adds a goal and a member that stay in the tables for good.
constexpr std::string_view kM16 = R"sql(
CREATE INDEX IF NOT EXISTS goal_members_state ON goal_members(state);
CREATE INDEX IF NOT EXISTS goals_state ON goals(state);
)sql";

// Coverage counts per source, kept by triggers so that reading a source's
// coverage costs one row instead of a count over its entries; the frontier
// by state and age, so that the next folder to list is found through an
// index; a folder's children by kind and name, so that a listing is read in
// pages in its own order; and the search index: every entry's search form cut into its
// three-character pieces (trigrams, rowids only), keyed on the entry's
// rowid. A rebuild of the entries table (VACUUM) must rebuild the search
// index too: INSERT INTO entries_search(entries_search) VALUES ('rebuild').
constexpr std::string_view kM17 = R"sql(
CREATE TABLE catalogue_counts (
  source_id TEXT PRIMARY KEY,
  entries INTEGER NOT NULL DEFAULT 0,
  files INTEGER NOT NULL DEFAULT 0,
  dirs_complete INTEGER NOT NULL DEFAULT 0,
  dirs_pending INTEGER NOT NULL DEFAULT 0,
  dirs_error INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO catalogue_counts(source_id) SELECT id FROM sources;
INSERT OR IGNORE INTO catalogue_counts(source_id) SELECT DISTINCT source_id FROM entries;
INSERT OR IGNORE INTO catalogue_counts(source_id) SELECT DISTINCT source_id FROM prep_frontier;
UPDATE catalogue_counts SET
  entries = (SELECT COUNT(*) FROM entries e WHERE e.source_id = catalogue_counts.source_id),
  files = (SELECT COUNT(*) FROM entries e WHERE e.source_id = catalogue_counts.source_id AND e.kind = 'file'),
  dirs_complete = (SELECT COUNT(*) FROM prep_frontier f
                   WHERE f.source_id = catalogue_counts.source_id AND f.state = 'complete'),
  dirs_pending = (SELECT COUNT(*) FROM prep_frontier f
                  WHERE f.source_id = catalogue_counts.source_id AND f.state IN ('pending', 'listing')),
  dirs_error = (SELECT COUNT(*) FROM prep_frontier f
                WHERE f.source_id = catalogue_counts.source_id AND f.state = 'error');
CREATE TRIGGER counts_source_insert AFTER INSERT ON sources BEGIN
  INSERT OR IGNORE INTO catalogue_counts(source_id) VALUES (NEW.id);
END;
CREATE TRIGGER counts_entry_insert AFTER INSERT ON entries BEGIN
  UPDATE catalogue_counts SET entries = entries + 1, files = files + (NEW.kind = 'file')
  WHERE source_id = NEW.source_id;
END;
CREATE TRIGGER counts_entry_delete AFTER DELETE ON entries BEGIN
  UPDATE catalogue_counts SET entries = entries - 1, files = files - (OLD.kind = 'file')
  WHERE source_id = OLD.source_id;
END;
CREATE TRIGGER counts_entry_update AFTER UPDATE OF kind, source_id ON entries
WHEN OLD.kind IS NOT NEW.kind OR OLD.source_id IS NOT NEW.source_id
BEGIN
  UPDATE catalogue_counts SET entries = entries - 1, files = files - (OLD.kind = 'file')
  WHERE source_id = OLD.source_id;
  UPDATE catalogue_counts SET entries = entries + 1, files = files + (NEW.kind = 'file')
  WHERE source_id = NEW.source_id;
END;
CREATE TRIGGER counts_frontier_insert AFTER INSERT ON prep_frontier BEGIN
  INSERT OR IGNORE INTO catalogue_counts(source_id) VALUES (NEW.source_id);
  UPDATE catalogue_counts SET dirs_complete = dirs_complete + (NEW.state = 'complete'),
    dirs_pending = dirs_pending + (NEW.state IN ('pending', 'listing')),
    dirs_error = dirs_error + (NEW.state = 'error')
  WHERE source_id = NEW.source_id;
END;
CREATE TRIGGER counts_frontier_delete AFTER DELETE ON prep_frontier BEGIN
  UPDATE catalogue_counts SET dirs_complete = dirs_complete - (OLD.state = 'complete'),
    dirs_pending = dirs_pending - (OLD.state IN ('pending', 'listing')),
    dirs_error = dirs_error - (OLD.state = 'error')
  WHERE source_id = OLD.source_id;
END;
CREATE TRIGGER counts_frontier_update AFTER UPDATE OF state, source_id ON prep_frontier
WHEN OLD.state IS NOT NEW.state OR OLD.source_id IS NOT NEW.source_id
BEGIN
  UPDATE catalogue_counts SET dirs_complete = dirs_complete - (OLD.state = 'complete'),
    dirs_pending = dirs_pending - (OLD.state IN ('pending', 'listing')),
    dirs_error = dirs_error - (OLD.state = 'error')
  WHERE source_id = OLD.source_id;
  INSERT OR IGNORE INTO catalogue_counts(source_id) VALUES (NEW.source_id);
  UPDATE catalogue_counts SET dirs_complete = dirs_complete + (NEW.state = 'complete'),
    dirs_pending = dirs_pending + (NEW.state IN ('pending', 'listing')),
    dirs_error = dirs_error + (NEW.state = 'error')
  WHERE source_id = NEW.source_id;
END;
CREATE INDEX prep_frontier_next ON prep_frontier(state, updated_at);
DROP INDEX IF EXISTS entries_parent;
CREATE INDEX entries_children ON entries(parent_id, kind, name);
CREATE VIRTUAL TABLE entries_search USING fts5(
  norm_name, content = 'entries', content_rowid = 'rowid', tokenize = 'trigram', detail = 'none');
INSERT INTO entries_search(entries_search) VALUES ('rebuild');
CREATE TRIGGER search_entry_insert AFTER INSERT ON entries BEGIN
  INSERT INTO entries_search(rowid, norm_name) VALUES (NEW.rowid, NEW.norm_name);
END;
CREATE TRIGGER search_entry_delete AFTER DELETE ON entries BEGIN
  INSERT INTO entries_search(entries_search, rowid, norm_name) VALUES ('delete', OLD.rowid, OLD.norm_name);
END;
CREATE TRIGGER search_entry_update AFTER UPDATE OF norm_name ON entries
WHEN OLD.norm_name IS NOT NEW.norm_name
BEGIN
  INSERT INTO entries_search(entries_search, rowid, norm_name) VALUES ('delete', OLD.rowid, OLD.norm_name);
  INSERT INTO entries_search(rowid, norm_name) VALUES (NEW.rowid, NEW.norm_name);
END;
)sql";

// Contents waiting to be unpinned: a decision to stop serving is kept while
// the node cannot be asked.
constexpr std::string_view kM18 = R"sql(
CREATE TABLE unpins (
  cid TEXT PRIMARY KEY,
  created_at TEXT NOT NULL
);
)sql";

// The change feed keyed by the entry's rowid instead of its random text ID:
// a new entry appends to the feed's index instead of inserting at a random
// place in it, the largest part of an entry's cost before. A row names a
// live entry by rowid, or an entry deleted since by its ID (a later entry
// may take a deleted one's rowid). Revisions and the sequence carry over,
// so clients' cursors stay valid; projection_changes stays readable as a
// view of (revision, entry_id).
constexpr std::string_view kM19 = R"sql(
CREATE TABLE projection_log (
  revision INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_rowid INTEGER,
  gone_id TEXT
);
INSERT INTO projection_log(revision, entry_rowid, gone_id)
  SELECT pc.revision, e.rowid, CASE WHEN e.rowid IS NULL THEN pc.entry_id END
  FROM projection_changes pc LEFT JOIN entries e ON e.id = pc.entry_id ORDER BY pc.revision;
INSERT INTO sqlite_sequence(name, seq) SELECT 'projection_log', 0
  WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'projection_log');
UPDATE sqlite_sequence SET seq = MAX(seq,
  COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'projection_changes'), 0),
  COALESCE((SELECT MAX(revision) FROM projection_log), 0)) WHERE name = 'projection_log';
CREATE UNIQUE INDEX projection_log_entry ON projection_log(entry_rowid) WHERE entry_rowid IS NOT NULL;
CREATE UNIQUE INDEX projection_log_gone ON projection_log(gone_id) WHERE gone_id IS NOT NULL;
DROP TRIGGER projection_entry_insert;
DROP TRIGGER projection_entry_update;
DROP TRIGGER projection_entry_delete;
DROP TRIGGER projection_source_state;
DROP TRIGGER projection_name_insert;
DROP TRIGGER projection_name_update;
DROP TRIGGER projection_resident_insert;
DROP TRIGGER projection_resident_update;
DROP TRIGGER projection_resident_delete;
DROP TABLE projection_changes;
CREATE VIEW projection_changes(revision, entry_id) AS
  SELECT l.revision, COALESCE(e.id, l.gone_id) FROM projection_log l LEFT JOIN entries e ON e.rowid = l.entry_rowid;
CREATE TRIGGER projection_entry_insert AFTER INSERT ON entries BEGIN
  DELETE FROM projection_log WHERE entry_rowid = NEW.rowid;
  DELETE FROM projection_log WHERE gone_id = NEW.id;
  INSERT INTO projection_log(entry_rowid) VALUES (NEW.rowid);
END;
CREATE TRIGGER projection_entry_update AFTER UPDATE OF version_id, size, parent_id, projected_name, kind ON entries
WHEN OLD.version_id IS NOT NEW.version_id OR OLD.size IS NOT NEW.size OR OLD.parent_id IS NOT NEW.parent_id
  OR OLD.projected_name IS NOT NEW.projected_name OR OLD.kind IS NOT NEW.kind
BEGIN
  DELETE FROM projection_log WHERE entry_rowid = NEW.rowid;
  INSERT INTO projection_log(entry_rowid) VALUES (NEW.rowid);
END;
CREATE TRIGGER projection_entry_delete AFTER DELETE ON entries BEGIN
  DELETE FROM projection_log WHERE entry_rowid = OLD.rowid;
  DELETE FROM projection_log WHERE gone_id = OLD.id;
  INSERT INTO projection_log(gone_id) VALUES (OLD.id);
END;
CREATE TRIGGER projection_source_state AFTER UPDATE OF state ON sources
WHEN (OLD.state = 'detached') IS NOT (NEW.state = 'detached')
BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE source_id = NEW.id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE source_id = NEW.id ORDER BY rowid;
END;
CREATE TRIGGER projection_name_insert AFTER INSERT ON projections BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE id = NEW.entry_id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE id = NEW.entry_id;
END;
CREATE TRIGGER projection_name_update AFTER UPDATE OF projected_name ON projections
WHEN OLD.projected_name IS NOT NEW.projected_name
BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE id = NEW.entry_id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE id = NEW.entry_id;
END;
CREATE TRIGGER projection_resident_insert AFTER INSERT ON residency WHEN NEW.complete = 1 BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE id = NEW.entry_id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE id = NEW.entry_id;
END;
CREATE TRIGGER projection_resident_update AFTER UPDATE OF complete ON residency
WHEN OLD.complete != NEW.complete
BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE id = NEW.entry_id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE id = NEW.entry_id;
END;
CREATE TRIGGER projection_resident_delete AFTER DELETE ON residency WHEN OLD.complete = 1 BEGIN
  DELETE FROM projection_log WHERE entry_rowid IN (SELECT rowid FROM entries WHERE id = OLD.entry_id);
  INSERT INTO projection_log(entry_rowid) SELECT rowid FROM entries WHERE id = OLD.entry_id;
END;
)sql";

// Element n-1 holds the text of migration n, so kM19 sits at index 18. The array is sized by
// kLatestVersion from db.h. Listing more strings than that size fails to compile. A new migration
// is appended at the end of this list, with kLatestVersion raised to match.
constexpr std::array<std::string_view, kLatestVersion> kMigrations = {
    kM1, kM2, kM3, kM4, kM5, kM6, kM7, kM8, kM9, kM10, kM11, kM12, kM13, kM14, kM15, kM16, kM17, kM18, kM19};

}  // namespace

// Reads the schema version the database is at, as the highest number recorded in schema_version.
// The table must exist, or prepare fails and the error is returned. migrate creates the table
// before calling this.
Result<int> version(Conn& c) {
  // MAX over an empty table yields NULL, and COALESCE turns that into 0. A new database therefore
  // reads as version 0, and migrate starts it at migration 1.
  auto st = c.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  // A failed step returns its error. Otherwise the aggregate always produces exactly one row, so
  // column 0 can be read directly.
  if (!row) return fail(row.error());
  // The stored value is read as a 64-bit integer and narrowed to int. Versions stay in the small
  // range of the migrations array.
  return static_cast<int>(st->int64(0));
}

// Brings the database up to min(target, kLatestVersion), one migration per transaction. For
// example, a database at 16 with target 19 runs 17, 18 and 19 in that order, each recorded on
// commit. A target at or below the current version runs nothing and returns ok, so there is no
// downgrade. When migration n fails, migrations before n stay committed, and the next call resumes
// at n.
Status migrate(Conn& c, int target) {
  // version() reads schema_version, so the table has to exist before that read. IF NOT EXISTS
  // makes this a no-op on a database that already has it.
  if (auto r = c.execScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r) {
    return r;
  }
  // The current version is read once, before the loop. Each pass then advances by exactly one
  // migration.
  auto current = version(c);
  if (!current) return fail(current.error());
  // The loop is capped at kLatestVersion as well as target, so the index into kMigrations stays
  // within the array.
  for (int n = *current + 1; n <= target && n <= kLatestVersion; ++n) {
    // BEGIN IMMEDIATE takes SQLite's write lock when the transaction starts, not at its first
    // write. If BEGIN fails, no transaction is open, so the error is returned without a ROLLBACK.
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return b;
    // A migration script holds several statements. A failure partway through is undone by the
    // ROLLBACK, so none of that migration's changes stay behind. The ROLLBACK's own result is
    // discarded, so the caller sees the script's error, tagged with the migration number.
    if (auto r = c.execScript(kMigrations[static_cast<std::size_t>(n - 1)]); !r) {
      (void)c.execScript("ROLLBACK");
      return fail(wrap(r.error(), "migration {}", n));
    }
    // The version row is written inside the same transaction as the script. The schema change and
    // its record therefore commit together or not at all. Each applied migration adds one row,
    // which is why version() takes MAX.
    if (auto r = c.exec("INSERT INTO schema_version(version) VALUES (?)", n); !r) {
      (void)c.execScript("ROLLBACK");
      return r;
    }
    // If COMMIT fails, a ROLLBACK is attempted and the COMMIT error is returned. The version then
    // still reads as the last migration that did commit.
    if (auto r = c.exec("COMMIT"); !r) {
      (void)c.execScript("ROLLBACK");
      return r;
    }
  }
  // Reached once every migration up to the cap has committed, or when none were needed.
  return ok();
}

}  // namespace corvane::store
