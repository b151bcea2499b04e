/*
 * Fetches one file's bytes over HTTP for a Session, either as ranged GETs or as one whole GET. The
 * first 200 or 206 answer pins the validators: a strong entity tag, or Last-Modified with any weak
 * tag. Every later answer must match them, or it fails with ErrRepresentationChanged. RangeHandler
 * and WholeHandler get each answer's head and then its body chunks. They call back into the
 * session to check validators and to record the file's total size. ParseContentRange reads a 206's
 * "bytes start-end/total" header.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include "base/quote.h"
#include "source/http.h"
#include "source/text.h"

namespace corvane::source {

namespace {

// A decimal integer as strconv would read it; the error names the text.
Result<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  // from_chars reads base 10 with no leading whitespace or "+". For example "12x" stops early and
  // is reported as invalid syntax.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is reported before syntax, so an over-long run of digits reads as out of range.
  if (ec == std::errc::result_out_of_range) return fail(errorf("parsing {}: value out of range", quote(s)));
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return fail(errorf("parsing {}: invalid syntax", quote(s)));
  }
  return v;
}

class HTTPSession;

// Copies a range answer into the writer, holding the answer to the session's
// validators and the request.
class RangeHandler final : public HTTPResponseHandler {
 public:
  RangeHandler(HTTPSession& s, std::int64_t offset, std::int64_t length, ByteWriter& w)
      : s_(s), offset_(offset), length_(length), w_(w) {}

  Result<Next> head(const HTTPResponseHead& h) override;
  Result<Next> body(const char* data, std::size_t n) override;

  // Bytes handed to the writer so far. It is returned even when the fetch fails, so callers know
  // how much arrived.
  std::int64_t written = 0;
  // A 206 promises exactly its range; a whole-file 200 only caps it.
  bool exact = false;
  // Bytes still wanted from the body. body stops the read once this reaches zero.
  std::int64_t remaining = 0;

 private:
  HTTPSession& s_;
  std::int64_t offset_;
  std::int64_t length_;
  ByteWriter& w_;
};

// Copies a whole-file answer into the writer.
class WholeHandler final : public HTTPResponseHandler {
 public:
  WholeHandler(HTTPSession& s, ByteWriter& w) : s_(s), w_(w) {}

  Result<Next> head(const HTTPResponseHead& h) override;
  Result<Next> body(const char* data, std::size_t n) override {
    if (auto st = w_.write(data, n); !st) return fail(st.error());
    written += static_cast<std::int64_t>(n);
    return Next::Continue;
  }

  std::int64_t written = 0;

 private:
  HTTPSession& s_;
  ByteWriter& w_;
};

class HTTPSession final : public Session, public Pinnable {
 public:
  HTTPSession(std::shared_ptr<const HTTPClient> client, std::string ua, std::string url, std::string version)
      : client_(std::move(client)), ua_(std::move(ua)), url_(std::move(url)), version_(std::move(version)) {}

  Fetched FetchRange(const Context& ctx, std::int64_t offset, std::int64_t length, ByteWriter& w) override {
    // A zero or negative length makes no request and returns zero bytes with no error.
    if (length < 1) return {};
    // The header's last byte is offset+length-1, which must fit in int64. For example, offset 10
    // and length 5 send "bytes=10-14".
    if (offset < 0 || offset > std::numeric_limits<std::int64_t>::max() - length) {
      return {0, errorf("range {}+{} out of bounds", offset, length)};
    }
    HTTPRequest req = request();
    req.headers.push_back({"Range", fmt::format("bytes={}-{}", offset, offset + length - 1)});
    // pin and Pin never store a weak tag in etag_, so If-Range only ever carries a strong tag or a
    // date. If the file changed, the origin may send a full 200, and pin then checks it.
    if (!etag_.empty()) {
      req.headers.push_back({"If-Range", etag_});
    } else if (!lastMod_.empty()) {
      req.headers.push_back({"If-Range", lastMod_});
    }
    RangeHandler h(*this, offset, length, w);
    auto st = client_->Do(ctx, req, h);
    if (!st) return {h.written, std::move(st.error())};
    // Only a 206 sets exact, so a body ending before its promised range is an error. A 200 that
    // ends before length reached the end of the file.
    if (h.exact && h.remaining > 0) return {h.written, Error(ErrUnexpectedEOF)};
    return {h.written, std::nullopt};
  }

  Fetched FetchWhole(const Context& ctx, ByteWriter& w) override {
    WholeHandler h(*this, w);
    HTTPRequest req = request();
    req.unboundedBody = true;
    auto st = client_->Do(ctx, req, h);
    if (!st) return {h.written, std::move(st.error())};
    // total_ comes from the first 200's Content-Length or a 206's total. A body of any other size
    // is reported as ErrUnexpectedEOF.
    if (total_ && *total_ != h.written) return {h.written, Error(ErrUnexpectedEOF)};
    return {h.written, std::nullopt};
  }

  Status Close() override { return ok(); }

  Pinnable* Pinning() override { return this; }

  // A weak entity tag is not pinned: it may not go into If-Range, and it
  // proves no byte of what is stored under it elsewhere. Answers are still
  // held to it.
  void Pin(std::string etag, std::string lastModified) override {
    // Clearing first means a strong or empty tag drops any weak tag from an earlier pin.
    weak_.clear();
    if (IsWeakETag(etag)) weak_ = std::exchange(etag, {});
    etag_ = std::move(etag);
    lastMod_ = std::move(lastModified);
  }

  Validators PinState() const override { return {etag_, lastMod_}; }

  // Holds a 200 or 206 answer to the pinned validators, or pins the first
  // answer's.
  Status pin(const HTTPResponseHead& h) {
    const std::string etag = h.value("ETag");
    // A weak tag seen before must stay the same: a new one is another
    // representation, whatever else the answer carries.
    if (!weak_.empty() && etag != weak_) return fail(Error(ErrRepresentationChanged));
    // With a strong tag pinned, only the tag is compared; Last-Modified is not checked.
    if (!etag_.empty()) {
      if (etag != etag_) return fail(Error(ErrRepresentationChanged));
      return ok();
    }
    // Only a date is pinned here, as after Pin with a weak tag. The date must match, and a weak
    // tag is recorded the first time one appears.
    if (!lastMod_.empty()) {
      if (h.value("Last-Modified") != lastMod_) return fail(Error(ErrRepresentationChanged));
      if (IsWeakETag(etag)) weak_ = etag;
      return ok();
    }
    if (IsWeakETag(etag)) {
      weak_ = etag;
    } else {
      etag_ = etag;
    }
    lastMod_ = h.value("Last-Modified");
    // Only a 200 carries the whole size in Content-Length; a 206's is the part size. Unparseable
    // or negative values are ignored.
    if (h.status == 200) {
      if (const std::string* cl = h.find("Content-Length")) {
        if (auto n = parseInt64(*cl); n && *n >= 0) total_ = *n;
      }
    }
    return ok();
  }

  void setTotal(std::int64_t total) { total_ = total; }

 private:
  HTTPRequest request() const {
    HTTPRequest req;
    req.url = url_;
    req.userAgent = ua_;
    return req;
  }

  std::shared_ptr<const HTTPClient> client_;
  std::string ua_;
  std::string url_;
  std::string version_;
  std::string etag_;
  std::string lastMod_;
  std::string weak_;  // a weak entity tag the answers carried
  std::optional<std::int64_t> total_;
};

Result<HTTPResponseHandler::Next> RangeHandler::head(const HTTPResponseHead& h) {
  switch (h.status) {
    case 200: {
      if (auto st = s_.pin(h); !st) return fail(st.error());
      // Validators are checked before the offset. A full-file answer is usable only at offset 0,
      // where body keeps just the first length bytes.
      if (offset_ != 0) return fail(Error(ErrRangeIgnored));
      remaining = length_;
      return Next::Continue;
    }
    case 206: {
      if (auto st = s_.pin(h); !st) return fail(st.error());
      std::string value = h.value("Content-Range");
      auto cr = ParseContentRange(value);
      if (!cr) return fail(wrap(cr.error(), "invalid Content-Range {}", quote(value)));
      if (cr->start != offset_) {
        return fail(errorf("origin returned range starting at {}, requested {}", cr->start, offset_));
      }
      // For example "bytes 100-199/1000" gives a size of 100. A shorter part than asked for is
      // accepted; a longer one is refused.
      std::int64_t size = cr->end - cr->start + 1;
      if (size > length_) return fail(errorf("origin returned {} bytes, requested {}", size, length_));
      // Only a non-negative total is recorded, and FetchWhole later uses it.
      if (cr->total >= 0) s_.setTotal(cr->total);
      exact = true;
      remaining = size;
      return Next::Continue;
    }
    case 404:
      return fail(Error(ErrObjectNotFound));
    case 412:
      return fail(Error(ErrRepresentationChanged));
    case 416:
      return fail(errorf("range {}+{} not satisfiable", offset_, length_));
    default:
      // Rate limiting and server errors are marked unavailable so the fetch can be retried.
      if (h.status == 429 || h.status >= 500) return fail(Unavailable(fmt::format("status {}", h.status)));
      return fail(errorf("unexpected status {}", h.status));
  }
}

Result<HTTPResponseHandler::Next> RangeHandler::body(const char* data, std::size_t n) {
  // Taking at most remaining bytes limits a 200 at offset 0 to length bytes. Stop ends the read
  // without draining the rest.
  auto take = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(n)));
  if (take > 0) {
    if (auto st = w_.write(data, take); !st) return fail(st.error());
    written += static_cast<std::int64_t>(take);
    remaining -= static_cast<std::int64_t>(take);
  }
  return remaining > 0 ? Next::Continue : Next::Stop;
}

Result<HTTPResponseHandler::Next> WholeHandler::head(const HTTPResponseHead& h) {
  // Only a 200 is accepted. Any other status except 404, a 206 included, is reported as
  // unavailable.
  if (h.status == 200) {
    if (auto st = s_.pin(h); !st) return fail(st.error());
    return Next::Continue;
  }
  if (h.status == 404) return fail(Error(ErrObjectNotFound));
  return fail(Unavailable(fmt::format("status {}", h.status)));
}

}  // namespace

std::unique_ptr<Session> NewHTTPSession(std::shared_ptr<const HTTPClient> client, std::string ua, std::string url,
                                        std::string version) {
  return std::make_unique<HTTPSession>(std::move(client), std::move(ua), std::move(url), std::move(version));
}

Result<ContentRange> ParseContentRange(std::string_view value) {
  // Accepts "bytes start-end/total" with surrounding whitespace trimmed, and "*" for an unknown
  // total. For example "bytes 0-99/1000" gives 0, 99, 1000.
  std::string_view v = trim(value);
  if (!v.starts_with("bytes ")) return fail(Error("not a bytes range"));
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return fail(Error("missing total"));
  std::string_view span = v.substr(0, slash);
  std::string_view totalText = v.substr(slash + 1);
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return fail(Error("missing dash"));

  ContentRange cr;
  auto start = parseInt64(span.substr(0, dash));
  if (!start) return fail(start.error());
  auto end = parseInt64(span.substr(dash + 1));
  if (!end) return fail(end.error());
  if (*end < *start) return fail(Error("end before start"));
  cr.start = *start;
  cr.end = *end;
  if (totalText != "*") {
    auto total = parseInt64(totalText);
    if (!total) return fail(total.error());
    // The end is zero-based, so it must be below the total: "bytes 0-1000/1000" is refused.
    if (*end >= *total) return fail(Error("end beyond total"));
    cr.total = *total;
  }
  return cr;
}

}  // namespace corvane::source
