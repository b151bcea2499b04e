#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane::store {

namespace {

Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), owned_(o.owned_), bindError_(std::move(o.bindError_)) {
  o.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_) conn_->release(stmt_, owned_);
}

void Stmt::bindOne(int i, std::nullptr_t) { sqlite3_bind_null(stmt_, i); }

void Stmt::bindOne(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

void Stmt::bindOne(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(conn_->db_, rc);
}

Result<bool> Stmt::step() {
  if (bindError_) return fail(*bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(conn_->db_, rc));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return ok();
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindError_.reset();
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Stmt::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

// ---- Conn

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(this, it->second.stmt, false);
  }
  sqlite3_stmt* s = nullptr;
  // A statement already in use (a nested query of the same text) gets a
  // private copy; otherwise the prepared form is kept for the next caller.
  bool cacheable = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(sqliteError(db_, rc));
  }
  if (!s) return fail(Error("empty statement"));
  if (cacheable) {
    auto [at, _] = cache_.emplace(std::string(sql), Cached{s, true});
    byStmt_.emplace(s, &at->second);
    return Stmt(this, s, false);
  }
  return Stmt(this, s, true);
}

Result<Stmt> Conn::prepareOnce(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(sqliteError(db_, rc));
  }
  if (!s) return fail(Error("empty statement"));
  return Stmt(this, s, true);
}

void Conn::release(sqlite3_stmt* s, bool owned) {
  if (owned) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (auto it = byStmt_.find(s); it != byStmt_.end()) it->second->inUse = false;
}

Status Conn::execScript(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return ok();
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }

bool Conn::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Conn::lastError() const { return sqliteError(db_, sqlite3_errcode(db_)); }

// ---- DB

DB::DB(std::string path, sqlite3* db) : path_(std::move(path)), conn_(new Conn(db)) {}

DB::~DB() { (void)Close(); }

DB::Locked::Locked(DB* db, std::recursive_mutex& m, Conn* c) : lock_(m), conn_(c), db_(db) {
  if (db_->depth_++ == 0) db_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

DB::Locked::~Locked() { unlock(); }

void DB::Locked::unlock() {
  if (!db_ || !lock_.owns_lock()) return;
  if (--db_->depth_ == 0) db_->owner_.store(std::thread::id(), std::memory_order_relaxed);
  lock_.unlock();
}

DB::Locked DB::lock() {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  Locked l(this, mu_, conn_.get());
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return l;
}

std::unique_ptr<Conn> DB::openReader() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return nullptr;
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  sqlite3_extended_result_codes(raw, 1);
  // query_only: this connection never writes, whatever it is given. Its
  // page cache is smaller than the writer's: reads touch few pages each.
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA query_only = 1", "PRAGMA foreign_keys = ON",
                             "PRAGMA cache_size = -8192", "PRAGMA temp_store = MEMORY"}) {
    if (!c->execScript(pragma)) return nullptr;
  }
  // Only a database in the write-ahead log lets readers past a writer.
  auto mode = c->texts("PRAGMA journal_mode");
  if (!mode || mode->size() != 1 || (*mode)[0] != "wal") return nullptr;
  return c;
}

namespace {
// The pooled reader this thread holds, so that a read inside a read (a
// listing that completes each entry) shares it instead of taking a second
// one: a thread never waits for the pool while holding a reader of it.
thread_local struct {
  const void* db = nullptr;
  Conn* conn = nullptr;
} tlsReader;
}  // namespace

DB::Reader DB::reader() {
  // A thread inside a transaction of the writer reads through it: a reader
  // would not see what the transaction wrote.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return Reader(lock());
  if (tlsReader.db == this) return Reader(nullptr, tlsReader.conn);
  Conn* c = nullptr;
  bool open = false;
  {
    MutexLock g(poolMu_);
    if (closed_) return Reader(lock());
    g.wait(poolFree_, [&]() REQUIRES(poolMu_) { return !idle_.empty() || readers_.size() < kReaders; });
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    } else {
      // Counted now, opened below without the pool's lock.
      readers_.push_back(nullptr);
      open = true;
    }
  }
  if (open) {
    auto made = openReader();
    MutexLock g(poolMu_);
    auto slot = std::find(readers_.begin(), readers_.end(), nullptr);
    if (!made) {
      readers_.erase(slot);
      poolFree_.notify_one();
      return Reader(lock());
    }
    c = made.get();
    *slot = std::move(made);
  }
  // One committed state for everything this reader runs; the transaction
  // begins at the first statement, so taking a reader costs no lock.
  if (!c->execScript("BEGIN")) {
    giveBack(c);
    return Reader(lock());
  }
  tlsReader = {this, c};
  return Reader(this, c);
}

void DB::giveBack(Conn* c) {
  tlsReader = {};
  // A read transaction that cannot end must not be the next reader's.
  if (c->inTransaction() && !c->execScript("COMMIT")) (void)c->execScript("ROLLBACK");
  MutexLock g(poolMu_);
  idle_.push_back(c);
  poolFree_.notify_one();
}

DB::Reader::Reader(Reader&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), locked_(std::move(o.locked_)), conn_(std::exchange(o.conn_, nullptr)) {
  if (locked_) conn_ = locked_->operator->();
}

DB::Reader::~Reader() {
  if (db_ && conn_) db_->giveBack(conn_);
}

void DB::letWaitersIn() {
  // A waiter leaves the count once it holds the connection; past that point
  // this thread's next lock() queues behind it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  while (waiting_.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

Result<DB::Batch> DB::begin(std::string_view how) {
  Batch b(lock());
  if (!b.locked_->inTransaction()) {
    if (auto r = b.locked_->exec(how); !r) return fail(r.error());
    b.own_ = true;
  }
  return b;
}

Result<DB::Batch> DB::batch() { return begin("BEGIN IMMEDIATE"); }

Result<DB::Batch> DB::read() { return begin("BEGIN"); }

Status DB::Batch::commit() {
  // Other threads may use the database again once this returns.
  struct Unlock {
    Locked& l;
    ~Unlock() { l.unlock(); }
  } unlock{locked_};
  if (!std::exchange(own_, false)) return ok();
  // A write that failed badly enough (a full disk) may have ended the
  // transaction already; what it held is then lost, and so is the batch.
  if (!locked_->inTransaction()) return fail(Error("the transaction was rolled back"));
  if (auto r = locked_->exec("COMMIT"); !r) {
    (void)locked_->exec("ROLLBACK");
    return r;
  }
  return ok();
}

DB::Batch::~Batch() {
  if (own_ && locked_->inTransaction()) (void)locked_->exec("ROLLBACK");
}

Result<std::unique_ptr<DB>> DB::Open(const Context& ctx, const std::string& path, int target) {
  // Opening and migrating are short and run to the end even when ctx ends,
  // so an interrupt during start-up still leaves a consistent database.
  (void)ctx;
  // SQLite's count of memory in use takes a process-wide mutex on every
  // allocation, a large share of a catalogue insert's cost; nothing reads
  // it. Set before the library starts (later calls are refused, harmlessly).
  [[maybe_unused]] static const int kMemStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  std::unique_ptr<DB> db(new DB(path, raw));
  sqlite3_extended_result_codes(raw, 1);
  {
    auto c = db->lock();
    // busy_timeout first, so the journal-mode switch already waits on a
    // database another process holds. A page cache of 32 MiB (the default
    // is 2) keeps the upper levels of a million-entry catalogue's indexes in
    // memory while preparation inserts at random places in them. Temporary
    // data in memory: every insert of a page (its triggers write several
    // tables) keeps a statement journal of the pages it changes, which on
    // disk cost some twenty writes per entry.
    for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                               "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -32768",
                               "PRAGMA temp_store = MEMORY"}) {
      if (auto r = c->execScript(pragma); !r) return fail(r.error());
    }
    if (auto r = migrate(*c, target); !r) return fail(r.error());
  }
  return db;
}

Status DB::CopyInto(const Context& ctx, const std::string& dest) const {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> copier(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return fail(wrap(sqliteError(raw, rc), "open {} for copying", path_));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // Checked every thousand steps of the copy.
  sqlite3_progress_handler(
      raw, 1000, [](void* c) { return static_cast<const Context*>(c)->err() ? 1 : 0; },
      const_cast<Context*>(&ctx));
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(raw, "VACUUM INTO ?", -1, &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(raw, rc));
  sqlite3_bind_text(st, 1, dest.c_str(), static_cast<int>(dest.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    sqlite3_finalize(st);
    return ok();
  }
  Error err = sqliteError(raw, rc);
  sqlite3_finalize(st);
  if (auto ended = ctx.err()) return fail(*ended);
  return fail(std::move(err));
}

Status DB::Close() {
  std::lock_guard g(mu_);
  if (!conn_) return ok();
  {
    // Readers still out keep their connection until they end; nothing
    // takes one after this.
    MutexLock p(poolMu_);
    closed_ = true;
    p.wait(poolFree_, [&]() REQUIRES(poolMu_) { return idle_.size() == readers_.size(); });
    idle_.clear();
    readers_.clear();
  }
  // Finalize cached statements first so the close cannot be refused.
  for (auto& [sql, c] : conn_->cache_) sqlite3_finalize(c.stmt);
  conn_->cache_.clear();
  conn_->byStmt_.clear();
  int rc = sqlite3_close(conn_->db_);
  Error err = sqliteError(nullptr, rc);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(conn_->db_);
  }
  conn_->db_ = nullptr;
  conn_.reset();
  if (rc != SQLITE_OK) return fail(std::move(err));
  return ok();
}

}  // namespace corvane::store
