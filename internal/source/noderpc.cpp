/*
 * Speaks a node's HTTP RPC. NodeRPC turns a command and an escaped query into a POST URL, hands
 * the request to the shared HTTPClient, and routes the answer into a subclass of
 * NodeAnswerHandler. The base handler keeps the status, a bounded error text for answers other
 * than 200, and the X-Stream-Error trailer. Collector, ValueStream and ByteStream each decide what
 * a 200 answer's bytes become. The client pulls MultipartBody through read, which alternates part
 * heads built by nextPart with bytes read straight from each part's file, and JSONValueSplitter
 * cuts a streamed answer into whole top-level values for ValueStream.
 */
#include "source/noderpc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "source/text.h"

namespace corvane::source {

namespace {

// Cap on the error text kept from an answer other than 200; body() asks the client to stop once
// this many bytes are held.
constexpr std::size_t kErrorText = 4096;

// Escaped as a URL query component (space as "+"), as the node's own
// clients escape values and multipart file names.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unreserved characters pass through, a space becomes "+", and every other byte becomes %XX in
  // upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9" (é is two UTF-8 bytes).
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What every node answer shares: its status, the error text of a status
// other than 200 (up to a bound), and the stream-error trailer. Subclasses
// take a 200 answer's bytes, and may check the answer once its trailer is in.
class NodeAnswerHandler : public HTTPResponseHandler {
 public:
  // Only the status is kept; no other header of the answer is looked at.
  Result<Next> head(const HTTPResponseHead& h) final {
    answer.status = h.status;
    return Next::Continue;
  }
  Result<Next> body(const char* data, std::size_t n) final {
    if (answer.status != 200) {
      // Appends only what fits below kErrorText, so the body never passes the cap and the
      // subtraction cannot wrap: with 4000 bytes held and 500 arriving, 96 are kept and Stop is
      // returned.
      answer.body.append(data, std::min(n, kErrorText - answer.body.size()));
      return answer.body.size() >= kErrorText ? Next::Stop : Next::Continue;
    }
    return okBytes(data, n);
  }
  Status trailers(const std::vector<HTTPHeader>& t) final {
    for (const auto& h : t) {
      // Names are compared without regard to case; if the trailer repeats, the last value wins.
      if (equalFold(h.name, "X-Stream-Error")) answer.streamError = h.value;
    }
    // The subclass check runs only after the trailer is stored, so ValueStream can tell a cut
    // stream from one the node reported as failed.
    return ended();
  }
  // Public so that the call methods can move it out once Do returns.
  NodeAnswer answer;

 protected:
  virtual Result<Next> okBytes(const char* data, std::size_t n) = 0;
  virtual Status ended() { return ok(); }
};

// Collects a 200 answer's body, up to a bound.
class Collector : public NodeAnswerHandler {
 public:
  explicit Collector(std::size_t max) : max_(max) {}
  Result<Next> okBytes(const char* data, std::size_t n) override {
    // Checks before appending, so a 200 body never exceeds max_: with max 10, 8 held and 3
    // arriving, the call fails instead of truncating.
    if (answer.body.size() + n > max_) return fail(errorf("node answer exceeds {} bytes", max_));
    answer.body.append(data, n);
    return Next::Continue;
  }

 private:
  std::size_t max_;
};

// Runs after the call ends, so the error text is trimmed once it is complete; a 200 body is left
// exactly as received.
void settleErrorText(NodeAnswer& a) {
  if (a.status != 200) a.body = std::string(trim(a.body));
}

}  // namespace

// --- MultipartBody ---------------------------------------------------------

MultipartBody::MultipartBody(Next next) : next_(std::move(next)) {
  // 16 random bytes become a 32-character lowercase hex boundary, which makes it unlikely that
  // file content contains it.
  std::string r = randomBytes(16);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : r) {
    boundary_ += kHex[c >> 4];
    boundary_ += kHex[c & 15];
  }
}

MultipartBody::~MultipartBody() = default;

MultipartBody::Next MultipartBody::Parts(std::vector<AddPart> parts) {
  // The list and the cursor are shared pointers, so every copy of the returned std::function
  // advances one cursor. Each part is moved out exactly once, and past the end an empty optional
  // is returned, which nextPart reads as the end of the form.
  auto list = std::make_shared<std::vector<AddPart>>(std::move(parts));
  auto at = std::make_shared<std::size_t>(0);
  return [list, at]() -> Result<std::optional<AddPart>> {
    if (*at >= list->size()) return std::optional<AddPart>();
    return std::optional<AddPart>(std::move((*list)[(*at)++]));
  };
}

std::string MultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

Status MultipartBody::nextPart() {
  auto part = next_();
  if (!part) return fail(std::move(part.error()));
  // Starts the new head with any pending text not yet handed out, then resets the cursor for the
  // text built below.
  std::string head = pending_.substr(pendingAt_);
  pendingAt_ = 0;
  // An empty optional ends the form: the closing boundary is queued, and closed_ makes read return
  // 0 once that text is drained.
  if (!*part) {
    head += "--" + boundary_ + "--\r\n";
    pending_ = std::move(head);
    closed_ = true;
    return ok();
  }
  AddPart& p = **part;
  // CR, LF or NUL would break the header lines this part writes; the view is built with length 3
  // so that the NUL is part of the set.
  if (p.name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      p.abspath.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(errorf("invalid part name {}", p.name));
  }
  // A file the caller already opened takes precedence over path. A folder opens nothing, so fd_
  // stays empty and read moves on to the next part after the head.
  if (!p.dir && p.file && *p.file) {
    fd_ = std::move(*p.file);
  } else if (!p.dir) {
    UniqueFd fd(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(wrap(sysError(errno), "open {}", p.path));
    fd_ = std::move(fd);
  }
  head += "--" + boundary_ + "\r\n";
  // The part's path is query-escaped into filename, so "photos/a b.jpg" is sent as
  // "photos%2Fa+b.jpg".
  head += "Content-Disposition: form-data; name=\"file\"; filename=\"" + queryEscape(p.name) + "\"\r\n";
  head += p.dir ? "Content-Type: application/x-directory\r\n" : "Content-Type: application/octet-stream\r\n";
  if (!p.abspath.empty()) head += "Abspath: " + p.abspath + "\r\n";
  head += "\r\n";
  // A folder has no content; its part ends at once.
  if (p.dir) head += "\r\n";
  pending_ = std::move(head);
  return ok();
}

// Each call hands out bytes from a single source: pending text first, then the open file, then a
// new part. The loop repeats only when a source is used up, so a return of 0 means the closing
// boundary has been sent.
Result<std::size_t> MultipartBody::read(char* buf, std::size_t n) {
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      // With 70 bytes pending and n of 64, 64 bytes go now and the other 6 go on the next call.
      std::size_t k = std::min(n, pending_.size() - pendingAt_);
      std::memcpy(buf, pending_.data() + pendingAt_, k);
      pendingAt_ += k;
      return k;
    }
    pending_.clear();
    pendingAt_ = 0;
    if (fd_) {
      // File bytes go straight into the caller's buffer with no staging; a read interrupted by a
      // signal is retried.
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(wrap(sysError(errno), "read"));
      if (got > 0) {
        // sent_ counts file bytes only, not heads or boundaries; two files of 12 and 13 bytes
        // report 25.
        sent_ += got;
        if (onData) onData(buf, static_cast<std::size_t>(got));
        if (OnBytes) OnBytes(sent_);
        return static_cast<std::size_t>(got);
      }
      // At end of file the descriptor is closed before the part's CRLF is queued, so the next pass
      // sends that CRLF and then asks nextPart for the next part.
      fd_.reset();
      pending_ = "\r\n";  // the end of the file's part
      continue;
    }
    if (closed_) {
      ended_ = true;
      return 0;
    }
    if (auto st = nextPart(); !st) return fail(std::move(st.error()));
  }
}

// --- JSONValueSplitter -----------------------------------------------------

Status JSONValueSplitter::feed(const char* data, std::size_t n,
                               const std::function<Result<bool>(std::string_view)>& each) {
  // Once each returns false, stopped_ ends this loop and any later feed, so no further value is
  // handed out.
  for (std::size_t i = 0; i < n && !stopped_; ++i) {
    char c = data[i];
    // Between values only white space may appear, and a value must open with { or [. Top-level
    // scalars are rejected, so "{}x" fails at x.
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{' && c != '[') return fail(errorf("invalid character 0x{:02x} in a stream of JSON values", static_cast<unsigned char>(c)));
    }
    cur_ += c;
    // Inside a string, brackets do not count. A backslash marks the next character as escaped, so
    // \" does not end the string.
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Closing the outermost bracket completes a value. cur_ is cleared before the callback's
      // result is checked, so a failing callback still leaves no half value behind.
      if (--depth_ == 0) {
        auto more = each(cur_);
        cur_.clear();
        if (!more) return fail(std::move(more.error()));
        if (!*more) stopped_ = true;
      }
    }
  }
  return ok();
}

// --- NodeRPC ---------------------------------------------------------------

NodeRPC::NodeRPC(std::string api, std::shared_ptr<const HTTPClient> client, std::string userAgent)
    : api_(std::move(api)), client_(std::move(client)), userAgent_(std::move(userAgent)) {
  while (!api_.empty() && api_.back() == '/') api_.pop_back();
}

std::string NodeRPC::URL(std::string_view command, const NodeQuery& q) const {
  // Keys and values are escaped separately and repeated keys keep their order: command config with
  // arg "a b" and arg "c" gives <api>/api/v0/config?arg=a+b&arg=c.
  std::string url = api_ + "/api/v0/" + std::string(command);
  char sep = '?';
  for (const auto& [k, v] : q) {
    url += sep;
    url += queryEscape(k) + "=" + queryEscape(v);
    sep = '&';
  }
  return url;
}

Status NodeRPC::Do(const Context& ctx, std::string_view command, const NodeQuery& q, HTTPResponseHandler& h,
                   HTTPBodySource* body, std::string_view contentType) const {
  HTTPRequest req;
  req.method = "POST";
  req.url = URL(command, q);
  req.userAgent = userAgent_;
  // Answers stream for as long as the node works; the caller's context
  // bounds the call.
  req.unboundedBody = true;
  req.body = body;
  // A Content-Type header is added only when there is a body.
  if (body) req.headers.push_back({"Content-Type", std::string(contentType)});
  return client_->Do(ctx, req, h);
}

Result<NodeAnswer> NodeRPC::Call(const Context& ctx, std::string_view command, const NodeQuery& q,
                                 std::size_t maxBody) const {
  // A 200 body longer than maxBody fails the whole call. Any status the node sends comes back as
  // an answer, so callers judge 500s themselves.
  Collector c(maxBody);
  if (auto st = Do(ctx, command, q, c); !st) return fail(std::move(st.error()));
  settleErrorText(c.answer);
  return std::move(c.answer);
}

namespace {

// Hands a 200 answer's JSON values to each as they complete.
class ValueStream : public NodeAnswerHandler {
 public:
  // each is held by reference, so it must outlive the handler; in Stream it is a parameter that
  // does.
  ValueStream(const NodeRPC::EachValue& each, std::size_t maxBytes, std::size_t maxValues)
      : each_(each), maxBytes_(maxBytes), maxValues_(maxValues) {}

  Result<Next> okBytes(const char* data, std::size_t n) override {
    // The limit counts raw answer bytes, white space between values included, before any
    // splitting.
    read_ += n;
    if (read_ > maxBytes_) return fail(errorf("node answer exceeds {} bytes", maxBytes_));
    bool stop = false;
    auto st = split_.feed(data, n, [&](std::string_view v) -> Result<bool> {
      auto r = each_(v);
      if (!r) return fail(std::move(r.error()));
      // values_ counts values accepted by each. With maxValues 128, the 128th value sets stop, and
      // the transfer ends right after it.
      if (*r == Next::Stop || ++values_ >= maxValues_) {
        stop = true;
        return false;
      }
      return true;
    });
    if (!st) return fail(std::move(st.error()));
    return stop ? Next::Stop : Next::Continue;
  }
  Status ended() override {
    // A half-read value at the end counts as an unexpected EOF only when the node sent no stream
    // error; with one, the caller reads streamError instead.
    if (answer.status == 200 && !split_.idle() && answer.streamError.empty()) {
      return fail(Error(ErrUnexpectedEOF));
    }
    return ok();
  }

 private:
  const NodeRPC::EachValue& each_;
  std::size_t maxBytes_, maxValues_;
  std::size_t read_ = 0, values_ = 0;
  JSONValueSplitter split_;
};

// Passes a 200 answer's bytes to a sink.
class ByteStream : public NodeAnswerHandler {
 public:
  explicit ByteStream(const NodeRPC::Sink& sink) : sink_(sink) {}
  Result<Next> okBytes(const char* data, std::size_t n) override {
    if (auto st = sink_(data, n); !st) return fail(std::move(st.error()));
    return Next::Continue;
  }

 private:
  // A reference to the caller's sink, which Cat keeps alive for the whole call.
  const NodeRPC::Sink& sink_;
};

}  // namespace

Result<NodeAnswer> NodeRPC::Stream(const Context& ctx, std::string_view command, const NodeQuery& q,
                                   const EachValue& each, std::size_t maxBytes, std::size_t maxValues,
                                   HTTPBodySource* body, std::string_view contentType) const {
  ValueStream s(each, maxBytes, maxValues);
  if (auto st = Do(ctx, command, q, s, body, contentType); !st) return fail(std::move(st.error()));
  settleErrorText(s.answer);
  return std::move(s.answer);
}

Result<NodeAnswer> NodeRPC::Cat(const Context& ctx, std::string_view cid, std::int64_t offset, std::int64_t length,
                                const Sink& sink) const {
  NodeQuery q{{"arg", std::string(cid)}};
  // An offset of 0 or less sends no offset and a negative length sends no length, so (-1, -1)
  // reads the whole content and (6, 5) sends offset=6&length=5.
  if (offset > 0) q.emplace_back("offset", std::to_string(offset));
  if (length >= 0) q.emplace_back("length", std::to_string(length));
  ByteStream s(sink);
  if (auto st = Do(ctx, "cat", q, s); !st) return fail(std::move(st.error()));
  settleErrorText(s.answer);
  return std::move(s.answer);
}

Result<NodeAnswer> NodeRPC::Add(const Context& ctx, const NodeQuery& q, MultipartBody& body,
                                const std::function<Status(const AddEvent&)>& each) const {
  // Each value must be a JSON object. A Name, Hash or Size that is missing or not a string becomes
  // an empty string rather than an error.
  auto decode = [&](std::string_view text) -> Result<HTTPResponseHandler::Next> {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(errorf("invalid add answer {}", std::string(text)));
    AddEvent e;
    auto field = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.name = field("Name");
    e.hash = field("Hash");
    e.size = field("Size");
    if (auto st = each(e); !st) return fail(std::move(st.error()));
    return HTTPResponseHandler::Next::Continue;
  };
  // No byte or value cap: the answer lasts as long as the import does, so only ctx bounds it.
  return Stream(ctx, "add", q, decode, SIZE_MAX, SIZE_MAX, &body, body.ContentType());
}

}  // namespace corvane::source
