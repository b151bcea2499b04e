// The daemon's SQLite database: one writing connection and a few read-only
// ones. Statements can only be made through a Conn, and a Conn exists only
// while its lock is held, so every write (or whole transaction) of the
// process runs alone. The writer's lock may be taken again by the thread
// holding it, so that a Batch can make the statements and transactions of
// the functions it calls one transaction. Reads that need no write go
// through reader(): a read-only connection of their own, which in the
// write-ahead log sees the last committed state and never waits for a
// writer's transaction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::store {

class Conn;

// The schema version after every migration this build knows.
inline constexpr int kLatestVersion = 19;

// A prepared statement in use. Values are bound by position with bind();
// step() moves to the next row. The statement is reset when this goes away.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to ?1, ?2, … in order.
  template <class... A>
  Stmt& bind(A&&... args) {
    int i = 1;
    (bindOne(i++, std::forward<A>(args)), ...);
    return *this;
  }

  // Binds one value to ?index (counted from 1).
  template <class T>
  Stmt& bindAt(int index, T&& v) {
    bindOne(index, std::forward<T>(v));
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to the end, ignoring rows.
  Status run();
  // Makes the statement ready to run again: bindings cleared, at its start.
  void reset();

  bool isNull(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  std::optional<std::int64_t> optInt64(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* s, bool owned) : conn_(conn), stmt_(s), owned_(owned) {}

  void bindOne(int i, std::nullptr_t);
  void bindOne(int i, std::nullopt_t) { bindOne(i, nullptr); }
  void bindOne(int i, std::int64_t v);
  void bindOne(int i, int v) { bindOne(i, static_cast<std::int64_t>(v)); }
  void bindOne(int i, bool v) { bindOne(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bindOne(int i, std::string_view v);
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  template <class T>
  void bindOne(int i, const std::optional<T>& v) {
    if (v) {
      bindOne(i, *v);
    } else {
      bindOne(i, nullptr);
    }
  }

  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool owned_;
  std::optional<Error> bindError_;
};

// The connection while its lock is held.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A statement from the connection's cache (prepared once per text).
  Result<Stmt> prepare(std::string_view sql);
  // A statement used once, for texts made at run time (IN lists of varying
  // length) that would only crowd the cache.
  Result<Stmt> prepareOnce(std::string_view sql);

  // Prepares, binds and runs one statement.
  template <class... A>
  Status exec(std::string_view sql, A&&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind(std::forward<A>(args)...);
    return st->run();
  }

  // The first column of every row, as text.
  template <class... A>
  Result<std::vector<std::string>> texts(std::string_view sql, A&&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind(std::forward<A>(args)...);
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      out.push_back(st->text(0));
    }
  }

  // Runs a text of several statements without parameters.
  Status execScript(std::string_view sql);

  // Rows changed by the last statement.
  std::int64_t changes() const;

  // True inside a transaction (a Batch's or tx's), false in autocommit.
  bool inTransaction() const;

  // The connection's last error as an Error.
  Error lastError() const;

 private:
  friend class DB;
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt;
    bool inUse;
  };
  std::map<std::string, Cached, std::less<>> cache_;
  std::unordered_map<sqlite3_stmt*, Cached*> byStmt_;  // a statement's cache entry, for release
  void release(sqlite3_stmt* s, bool owned);
};

class DB {
 public:
  // Opens the database file with write-ahead logging, a 5-second busy
  // timeout, foreign keys on and normal sync, then brings the schema up to
  // date. The path is used as given, never read as a URI. A lower target
  // version leaves the schema as an older build would (for upgrade tests).
  static Result<std::unique_ptr<DB>> Open(const Context& ctx, const std::string& path, int target = kLatestVersion);
  ~DB();

  const std::string& Path() const { return path_; }

  // The connection, held until the returned lock goes away.
  class Locked {
   public:
    Locked(Locked&& o) noexcept : lock_(std::move(o.lock_)), conn_(o.conn_), db_(std::exchange(o.db_, nullptr)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    Conn* operator->() { return conn_; }
    Conn& operator*() { return *conn_; }
    // Lets go of the connection before this goes away.
    void unlock();

   private:
    friend class DB;
    Locked(DB* db, std::recursive_mutex& m, Conn* c);
    std::unique_lock<std::recursive_mutex> lock_;
    Conn* conn_;
    DB* db_;
  };
  Locked lock();

  // A read-only connection for reads that write nothing, held until this
  // goes away; its statements see one committed state of the database (a
  // read transaction from the first statement to the end). It never waits
  // for the writer's transactions, nor they for it. A thread that holds the
  // writer (inside a batch or tx) reads through the writer instead, so it
  // sees its own writes.
  class Reader {
   public:
    Reader(Reader&& o) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    ~Reader();
    Conn* operator->() { return conn_; }
    Conn& operator*() { return *conn_; }

   private:
    friend class DB;
    Reader(DB* db, Conn* pooled) : db_(db), conn_(pooled) {}
    explicit Reader(Locked l) : db_(nullptr), locked_(std::move(l)), conn_(locked_->operator->()) {}
    DB* db_;  // the pool the connection goes back to; null for the writer or a nested reader
    std::optional<Locked> locked_;
    Conn* conn_;
  };
  Reader reader() EXCLUDES(poolMu_);

  // One write transaction around whatever this thread does with the
  // database until commit(): every statement and tx() in between shares its
  // locks and its write to the log, which is most of a small write's cost.
  // Other threads wait for the database meanwhile, so a batch holds no
  // network or other slow work. Not committed, it rolls back. A batch begun
  // inside another transaction joins it, and the outer one commits. After
  // commit() the batch no longer holds the connection.
  class Batch {
   public:
    Batch(Batch&& o) noexcept : locked_(std::move(o.locked_)), own_(std::exchange(o.own_, false)) {}
    Batch& operator=(Batch&&) = delete;
    ~Batch();
    Status commit();

   private:
    friend class DB;
    explicit Batch(Locked l) : locked_(std::move(l)) {}
    Locked locked_;
    bool own_ = false;  // this batch began the transaction
  };
  Result<Batch> batch();
  // The same for reads only: the statements until commit() see one state
  // of the database and take its locks once.
  Result<Batch> read();

  // Runs fn(Conn&) inside one transaction: committed when fn succeeds,
  // rolled back when it fails (or the commit does). fn returns Status or
  // Result<T>; its value is passed on. Inside a batch it is a savepoint of
  // the batch's transaction, undone alone when fn fails.
  template <class F>
  auto tx(F&& fn) -> std::invoke_result_t<F, Conn&> {
    auto l = lock();
    return txLocked(*l, std::forward<F>(fn));
  }

  template <class F>
  static auto txLocked(Conn& c, F&& fn) -> std::invoke_result_t<F, Conn&> {
    if (c.inTransaction()) {
      if (auto b = c.exec("SAVEPOINT tx"); !b) return fail(b.error());
      auto r = fn(c);
      if (!r) (void)c.exec("ROLLBACK TO tx");
      // A savepoint that cannot be released leaves nothing behind: the
      // whole transaction is gone with it.
      if (auto rel = c.exec("RELEASE tx"); !rel && r) return fail(rel.error());
      return r;
    }
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
    auto r = fn(c);
    if (!r) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    if (auto cm = c.exec("COMMIT"); !cm) {
      (void)c.exec("ROLLBACK");
      return fail(cm.error());
    }
    return r;
  }

  // Closes the connection; later calls do nothing.
  Status Close();

  // Writes a compacted copy of the whole database to dest (VACUUM INTO),
  // which must not exist or be an empty file. The copy is read through a
  // connection of its own, so it shows one committed state of the database
  // while this connection's statements go on meanwhile. ctx ending
  // interrupts it.
  Status CopyInto(const Context& ctx, const std::string& dest) const;

  // For a long run of short transactions (a listing's rows, a part at a
  // time): called between two of them while this thread does not hold the
  // connection, it lets the threads already waiting for it go first, so
  // that a read waits for one part rather than for the whole run. Waits a
  // few milliseconds at most.
  void letWaitersIn();

 private:
  DB(std::string path, sqlite3* db);
  Result<Batch> begin(std::string_view how);
  void giveBack(Conn* reader) EXCLUDES(poolMu_);
  // A new read-only connection, or null when none opens (then reads go
  // through the writer).
  std::unique_ptr<Conn> openReader();
  std::string path_;
  std::recursive_mutex mu_;
  std::atomic<int> waiting_{0};  // threads in lock() that do not have the connection yet
  // The thread holding the writer, and how deep (the lock is re-entrant).
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // only touched by the owner
  std::unique_ptr<Conn> conn_;
  // The read-only connections: opened when first needed, at most kReaders;
  // an idle one is taken last-in first-out, so the one whose cache is warm
  // serves most reads. Guards readers_ and idle_ only; never held across a
  // statement.
  // Lock order: a leaf, taken after the writer's lock when both are held.
  static constexpr std::size_t kReaders = 4;
  Mutex poolMu_;
  std::condition_variable poolFree_;
  std::vector<std::unique_ptr<Conn>> readers_ GUARDED_BY(poolMu_);
  std::vector<Conn*> idle_ GUARDED_BY(poolMu_);
  bool closed_ GUARDED_BY(poolMu_) = false;
};

// Applies the migrations above the database's version, up to `target`, each
// in its own transaction. Open migrates to the latest version; tests use a
// lower target to make databases as older builds left them.
Status migrate(Conn& c, int target = kLatestVersion);

// The current schema version (0 for a database without migrations).
Result<int> version(Conn& c);

}  // namespace corvane::store
