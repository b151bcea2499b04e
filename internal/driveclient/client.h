// The mount's engine client: finds the daemon through its endpoint file and
// reads entries, folder listings and version-pinned byte ranges over the
// loopback API. Answers other than 200 become errors that carry
// the HTTP status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::driveclient {

// The part of the endpoint file that clients read.
struct Endpoint {
  int port = 0;
  std::string token;
  std::int64_t pid = 0;  // the process that wrote the record; 0 when absent
};

// An engine answer of any status, as Client::Call returns it.
struct Answer {
  int status = 0;
  std::string body;
};

// Takes an answer's body piece by piece as it arrives, with the answer's
// status; returning false ends the transfer.
using BodySink = std::function<bool(int status, std::string_view bytes)>;

// One entry of the projected tree as the daemon describes it (only the keys
// the mount needs are read).
struct Entry {
  std::optional<std::string> parent;  // parent_id; null for a source root
  std::string id;                     // entry_id
  std::string name;                   // projected_name
  std::string kind;                   // "dir" or "file"
  std::optional<std::string> size;    // logical_size_bytes, decimal text
  std::string version;                // entry_version
  std::optional<std::string> coverage;  // dir_coverage
  // residency.local_path when residency.complete: a complete, verified copy
  // of this version on the engine's disk; empty otherwise.
  std::string localPath;

  bool IsDir() const { return kind == "dir"; }
  // 0 for a folder; the file's size, or "file size is not known yet" /
  // "invalid file size".
  Result<std::int64_t> Bytes() const;
};

// What an answer other than 200 carries: found on the error with
// err.payload<EngineError>().
struct EngineError : ErrorPayload {
  EngineError(int s, std::string m) : status(s), message(std::move(m)) {}
  int status;
  std::string message;  // at most the first 4096 bytes of the body
};

// The status of an engine answer behind err, or 0 when err is not one.
int EngineStatus(const Error& err);

// Nobody accepts connections on the daemon's port: it is not running (any
// more). Found with is(err, ErrNoEngine) under the transport error's text.
extern const ErrorKind ErrNoEngine;

// Reads and checks the endpoint record at path.
Result<Endpoint> ReadEndpoint(const std::string& path);

// A client of one daemon. Shared by every FUSE request thread: requests run
// concurrently, each on a pooled connection that stays open for the next
// one (up to 32 idle connections are kept). Requests time out after 600 s;
// a context that ends aborts its request at once.
class Client {
 public:
  // Fails with the file system's or the decoder's error, or "invalid engine
  // endpoint" when the port is outside 1..65535 or the token is empty.
  // The client follows a restarted daemon: when a request finds nobody on
  // the port or its token refused (401), the endpoint file is read again,
  // and when it names another port or token the request is sent once more
  // there (a request streamed to a sink is not sent again after a 401, whose
  // body the sink already has). Neither case ran the request, so resending
  // is safe for any method.
  static Result<std::unique_ptr<Client>> Open(const std::string& endpointFile);
  static std::unique_ptr<Client> New(int port, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the idle connections.
  void Close();

  // GET /v1/health: whether a daemon answers on the endpoint at all.
  Status Health(const Context& ctx) const;
  // GET /v1/entries/{id}.
  Result<driveclient::Entry> Entry(const Context& ctx, std::string_view id) const;
  // GET /v1/entries/{id}?open=1: the same, for a file about to be read (the
  // engine warms the files after it).
  Result<driveclient::Entry> EntryToRead(const Context& ctx, std::string_view id) const;
  // GET /v1/projection/root for an empty ID, else GET /v1/entries/{id}/children;
  // in the daemon's order.
  // The answer is decoded record by record as it arrives; at most 128 MiB
  // of it is read.
  Result<std::vector<driveclient::Entry>> Children(const Context& ctx, std::string_view id) const;
  // The same children, each handed to each as soon as its record has
  // arrived: the answer is never held whole, so a folder of any size is
  // read with one record's text in memory (a record over 1 MiB fails the
  // listing). An error from each ends the request and is returned.
  using EachEntry = std::function<Status(driveclient::Entry&&)>;
  Status EachChild(const Context& ctx, std::string_view id, const EachEntry& each) const;
  // GET /v1/entries/{id}/range for exactly out.size() bytes at offset of that
  // version, written into out. Fails with "invalid versioned range" (nothing
  // sent), "engine returned a different file version" or "unexpected EOF".
  Status ReadRange(const Context& ctx, std::string_view id, std::string_view version, std::int64_t offset,
                   std::span<char> out) const;
  // The same, returning the bytes.
  Result<std::string> ReadRange(const Context& ctx, std::string_view id, std::string_view version,
                                std::int64_t offset, std::int64_t length) const;

  // Any request: method to base + target with the token and
  // "Content-Type: application/json", and body (compact JSON, or empty for
  // none). Every status comes back as an Answer with the body (up to
  // 128 MiB); only transport failures are errors.
  Result<Answer> Call(const Context& ctx, std::string_view method, const std::string& target,
                      std::string_view body = {}) const;
  // GET of base + target with only the token; the body, whatever the
  // status, goes to sink as it arrives and is never held whole. Returns the
  // status. A sink that returns false ends the request, which then returns
  // the status seen (the sink keeps its own reason). Without the total
  // timeout (untimed), only ctx ends the request: for bodies that may
  // take longer than 600 s, whose caller watches for stalls itself.
  enum class Timing { Timed, Untimed };
  Result<int> Stream(const Context& ctx, const std::string& target, const BodySink& sink,
                     Timing timing = Timing::Timed) const;

  // "http://127.0.0.1:<port>" of the daemon the client talks to now.
  std::string base() const;

  struct Exchange;  // one request's state, shared with libcurl's callbacks

 private:
  struct Pool;
  // Where requests go: one daemon's address and token.
  struct Target {
    std::string base;
    std::string auth;  // "Authorization: Bearer <token>"
  };
  Client(int port, std::string token);
  std::shared_ptr<const Target> target() const;
  // The entry record at target (a path and query under the daemon).
  Result<driveclient::Entry> entryAt(const Context& ctx, const std::string& target) const;
  // Reads the endpoint file again: the daemon it names now, or null when
  // that is still was (or the file cannot be read).
  std::shared_ptr<const Target> follow(const std::shared_ptr<const Target>& was) const;
  // GET of a list of entry records, each handed to each as it is decoded;
  // maxBytes bounds the answer (0: no bound).
  Status eachEntry(const Context& ctx, const std::string& target, std::size_t maxBytes, const EachEntry& each) const;
  // One GET of base + target; the answer's body goes to x.
  Status get(const Context& ctx, const std::string& target, Exchange& x) const;
  // One request of any method (with a JSON body when body is non-empty),
  // sent again to a restarted daemon when the endpoint file names one.
  Status send(const Context& ctx, std::string_view method, const std::string& target, std::string_view body,
              Exchange& x) const;
  Status sendTo(const Context& ctx, const Target& to, std::string_view method, const std::string& target,
                std::string_view body, Exchange& x) const;

  std::string endpointFile_;  // empty for New: the client never moves
  mutable std::mutex mu_;     // guards target_
  mutable std::shared_ptr<const Target> target_;
  std::unique_ptr<Pool> pool_;
};

// Escapes text as one URL path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// Escapes text as a query key or value (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

}  // namespace corvane::driveclient
