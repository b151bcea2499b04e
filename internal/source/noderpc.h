// The IPFS node's HTTP RPC as Corvane speaks it: POST <api>/api/v0/<command>
// with the query (a repeated arg for several arguments), a streamed
// multipart body for add, and answers read as they arrive: one JSON value,
// a stream of JSON values, or bytes, with the X-Stream-Error trailer that
// reports a failure after the answer started. Every call ends with its
// context. Callers decide what statuses and texts mean (each use states it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/error.h"
#include "source/http.h"

namespace corvane::source {

// Query values in order; a key may repeat ("arg" for several arguments).
using NodeQuery = std::vector<std::pair<std::string, std::string>>;

// What one call answered: the status; for a status other than 200 the
// answer's first 4096 bytes, trimmed (the node's error text); for a 200
// answer read whole, what Call kept; and the X-Stream-Error trailer.
struct NodeAnswer {
  int status = 0;
  std::string body;
  std::string streamError;
};

// One line of add's answer.
struct AddEvent {
  std::string name;  // path under the published name; empty for a wrapping folder
  std::string hash;
  std::string size;
};

// One part of add's multipart body: a folder, or a file whose bytes are read
// from path while the request is sent.
struct AddPart {
  std::string name{};  // the path under the published name, e.g. "photos/a.jpg"
  bool dir = false;
  std::string path{};     // the local file (files only)
  std::string abspath{};  // sent as Abspath when not empty (the node's file store)
  // A file already opened by the caller, read instead of opening path (a
  // folder walk opens each file beneath a folder it holds open, so no link
  // swapped in between leads it elsewhere).
  std::shared_ptr<UniqueFd> file{};
};

// A multipart form of parts named "file", written as the request reads it:
// each part's head, then the file's bytes straight from the open file; no
// part is staged. Parts come one at a time from next (nothing at the end),
// so a folder walk can run along with the upload. The file in flight is
// closed when the body is destroyed, so a cancelled request stops reading.
class MultipartBody final : public HTTPBodySource {
 public:
  using Next = std::function<Result<std::optional<AddPart>>()>;
  explicit MultipartBody(Next next);
  ~MultipartBody() override;
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  // Parts from a fixed list.
  static Next Parts(std::vector<AddPart> parts);

  // "multipart/form-data; boundary=…" (a random boundary).
  std::string ContentType() const;
  // Told the running total of file bytes written, after every write.
  std::function<void(std::int64_t)> OnBytes;
  // Told every piece of file data as it is written, for checks of what was
  // sent.
  std::function<void(const char* data, std::size_t n)> onData;
  std::int64_t Sent() const { return sent_; }

  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Status nextPart();

  Next next_;
  std::string boundary_;
  std::string pending_;  // head or tail text not yet handed out
  std::size_t pendingAt_ = 0;
  UniqueFd fd_;          // the file whose bytes come next
  bool ended_ = false;
  bool closed_ = false;  // the closing boundary is queued
  std::int64_t sent_ = 0;
};

class NodeRPC {
 public:
  // api: the node's RPC base, e.g. "http://127.0.0.1:5001"; user_agent is
  // sent when not empty.
  NodeRPC(std::string api, std::shared_ptr<const HTTPClient> client, std::string userAgent = {});

  const std::string& API() const { return api_; }
  // api + "/api/v0/" + command + "?" + the query, values escaped.
  std::string URL(std::string_view command, const NodeQuery& q) const;

  // Sends the command and streams the answer to h. body, when given, is sent
  // as the request's body with its content type.
  Status Do(const Context& ctx, std::string_view command, const NodeQuery& q, HTTPResponseHandler& h,
            HTTPBodySource* body = nullptr, std::string_view contentType = {}) const;

  // The whole answer of a command, at most max_body bytes of it (a longer
  // 200 answer fails).
  Result<NodeAnswer> Call(const Context& ctx, std::string_view command, const NodeQuery& q,
                          std::size_t maxBody = 1 << 20) const;

  // A 200 answer that is a stream of JSON values (one per line, or simply
  // one after another): each value's text goes to each as soon as it is
  // complete. Stops early when each says Stop or after max_values values;
  // reading more than max_bytes fails. Other statuses come back with their
  // text and each is not called.
  using EachValue = std::function<Result<HTTPResponseHandler::Next>(std::string_view json)>;
  Result<NodeAnswer> Stream(const Context& ctx, std::string_view command, const NodeQuery& q, const EachValue& each,
                            std::size_t maxBytes, std::size_t maxValues = SIZE_MAX, HTTPBodySource* body = nullptr,
                            std::string_view contentType = {}) const;

  // cat: the bytes of cid from offset (and at most length of them when
  // length is not negative) go to sink as they arrive.
  using Sink = std::function<Status(const char* data, std::size_t n)>;
  Result<NodeAnswer> Cat(const Context& ctx, std::string_view cid, std::int64_t offset, std::int64_t length,
                         const Sink& sink) const;

  // add: the body is sent while its files are read; each line of the
  // answer goes to each. The query carries the import options.
  Result<NodeAnswer> Add(const Context& ctx, const NodeQuery& q, MultipartBody& body,
                         const std::function<Status(const AddEvent&)>& each) const;

 private:
  std::string api_;
  std::shared_ptr<const HTTPClient> client_;
  std::string userAgent_;
};

// Splits a byte stream into JSON values: objects and arrays at the top level,
// separated by white space or nothing. Values may arrive in any pieces.
class JSONValueSplitter {
 public:
  // Hands every value completed by these bytes to each; an error ends it.
  Status feed(const char* data, std::size_t n, const std::function<Result<bool>(std::string_view)>& each);
  // True when no value is half read.
  bool idle() const { return depth_ == 0 && cur_.empty(); }

 private:
  std::string cur_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool stopped_ = false;
};

}  // namespace corvane::source
