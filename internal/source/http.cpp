#include "source/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/quote.h"
#include "curlconn/conn.h"
#include "source/text.h"

namespace corvane::source {

namespace {

constexpr std::size_t kMaxIdle = 8;
constexpr long kMaxRedirects = 10;
// Large range answers arrive in a few big reads instead of many 16 KiB ones.
constexpr long kReceiveBuffer = 512 * 1024;
// Uploads (files streamed to the IPFS node) are read in pieces this large:
// curl's default of 64 KiB costs a read and a send per 64 KiB.
constexpr long kUploadBuffer = 512 * 1024;

using curlconn::Conn;
using curlconn::SlistPtr;

// The state of one request, shared with libcurl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  HTTPResponseHandler* handler = nullptr;
  HTTPResponseHead head;
  bool headDelivered = false;
  bool stopped = false;
  std::optional<Error> handlerErr;
  // Body bytes of the final response so far, and its Content-Length (-1
  // when it announced none).
  std::int64_t bodySeen = 0;
  std::int64_t bodyLength = -1;
  // Lines after the head's blank line, until another response starts.
  bool inTrailers = false;
  std::vector<HTTPHeader> trailers;
  HTTPBodySource* upload = nullptr;
  std::optional<Error> uploadErr;

  // False when the exchange must end here.
  bool accept(Result<HTTPResponseHandler::Next> r) {
    if (!r) {
      handlerErr = std::move(r.error());
      return false;
    }
    if (*r == HTTPResponseHandler::Next::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool deliverHead() {
    headDelivered = true;
    if (const std::string* v = head.find("Content-Length")) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec == std::errc() && end == v->data() + v->size() && n >= 0) bodyLength = n;
    }
    return accept(handler->head(head));
  }

  // True when the body announced by the head has fully arrived: a handler
  // stopping there leaves a clean connection, so the transfer may end
  // normally and the connection stays open for the next request.
  bool bodyComplete() const { return bodyLength >= 0 && bodySeen == bodyLength; }
};

int parseStatusLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto code = line.substr(sp + 1, 3);
  int v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return code.size() == 3 ? v : 0;
}

std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/") && !x->headDelivered) {
    // Each response of a redirect chain (and any interim 1xx) starts over.
    x->head = HTTPResponseHead{};
    x->head.status = parseStatusLine(trim(line));
    x->inTrailers = false;
    x->trailers.clear();
    return size * n;
  }
  if (trim(line).empty()) {
    // The head ends here; what follows, after a chunked body, are trailers.
    x->inTrailers = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  HTTPHeader h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (x->inTrailers) {
    x->trailers.push_back(std::move(h));
  } else if (!x->headDelivered) {
    x->head.headers.push_back(std::move(h));
  }
  return size * n;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::size_t len = size * n;
  if (x->ctx->done() || x->stopped) return CURL_WRITEFUNC_ERROR;
  if (!x->headDelivered && !x->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (len == 0) return 0;
  x->bodySeen += static_cast<std::int64_t>(len);
  if (!x->accept(x->handler->body(buf, len))) {
    // Aborting a transfer closes its connection; one that stopped exactly
    // at the end of its body has nothing left to abort.
    if (x->stopped && x->bodyComplete()) return len;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t onUpload(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (x->ctx->done()) return CURL_READFUNC_ABORT;
  auto r = x->upload->read(buf, size * n);
  if (!r) {
    x->uploadErr = std::move(r.error());
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, size * n);
}

// True for URLs whose host is a loopback address or localhost.
bool loopbackUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool loop = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string_view h(host);
    loop = h == "localhost" || h == "[::1]" || h.starts_with("127.");
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loop;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error transportError(const HTTPRequest& req, std::string_view why) {
  return Unavailable(fmt::format("{} {}: {}", req.method, quote(req.url), why));
}

}  // namespace

const std::string* HTTPResponseHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HTTPResponseHead::value(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

struct HTTPClient::Pool : curlconn::Pool<Conn> {
  Pool() : curlconn::Pool<Conn>(kMaxIdle) {}
};

HTTPClient::HTTPClient(Clock::duration timeout) : timeout_(timeout), pool_(std::make_unique<Pool>()) { curlconn::initOnce(); }

HTTPClient::~HTTPClient() = default;

namespace {

// Refuses what must not reach the wire: another method, a body on a GET,
// line breaks smuggled into a header.
Status checkRequest(const HTTPRequest& req) {
  if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
    return fail(errorf("unsupported HTTP method {}", req.method));
  }
  if (req.body && req.method != "POST") return fail(errorf("a {} request has no body", req.method));
  for (const auto& hd : req.headers) {
    if (!validHeaderText(hd.name) || !validHeaderText(hd.value) || hd.name.empty()) {
      return fail(errorf("invalid header {}: {}", quote(hd.name), quote(hd.value)));
    }
  }
  if (!validHeaderText(req.userAgent)) return fail(errorf("invalid User-Agent {}", quote(req.userAgent)));
  return ok();
}

// The request's header lines for libcurl: the caller's, after those a
// streamed body needs.
Result<SlistPtr> headerList(const HTTPRequest& req) {
  std::vector<std::string> lines;
  if (req.body) {
    // Chunked, so that the body's length need not be known up front; and no
    // "Expect: 100-continue" pause before the first byte.
    lines.emplace_back("Transfer-Encoding: chunked");
    lines.emplace_back("Expect:");
  }
  for (const auto& hd : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = hd.name;
    line += hd.value.empty() ? ";" : ": ";
    line += hd.value;
    lines.push_back(std::move(line));
  }
  SlistPtr headers;
  for (const auto& line : lines) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return fail(Error("out of memory building request headers"));
    (void)headers.release();
    headers.reset(l);
  }
  return headers;
}

// Sets every option of one exchange on a reset handle.
void setOptions(CURL* e, const HTTPRequest& req, Clock::duration timeout, curl_slist* headers, Exchange& x,
                char* errbuf) {
  long timeoutMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (req.body) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (timeoutMs > 0 && !req.unboundedBody) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  } else if (timeoutMs > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeoutMs + 999) / 1000));
  }
  if (loopbackUrl(req.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (req.method == "POST" && req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (!req.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
}

// What the exchange comes to: the handler's or the body's error first, then
// the context's end, then the transfer's own failure.
Status outcomeOf(const Context& ctx, const HTTPRequest& req, HTTPResponseHandler& h, Exchange& x,
                 const curlconn::Outcome& done, const char* errbuf) {
  if (x.handlerErr) return fail(std::move(*x.handlerErr));
  if (x.uploadErr) return fail(std::move(*x.uploadErr));
  if (x.stopped) return ok();
  if (done.aborted || (done.result != CURLE_OK && ctx.done())) return fail(transportError(req, ctx.err()->message()));
  if (done.multiFailure) return fail(transportError(req, curl_multi_strerror(*done.multiFailure)));
  if (done.result == CURLE_OK) {
    if (!x.headDelivered && !x.deliverHead()) {
      if (x.handlerErr) return fail(std::move(*x.handlerErr));
      return ok();
    }
    return h.trailers(x.trailers);
  }
  if (done.result == CURLE_PARTIAL_FILE && x.headDelivered) return fail(Error(ErrUnexpectedEOF));
  return fail(transportError(req, errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(done.result)));
}

}  // namespace

Status HTTPClient::Do(const Context& ctx, const HTTPRequest& req, HTTPResponseHandler& h) const {
  if (auto e = ctx.err()) return fail(transportError(req, e->message()));
  if (auto st = checkRequest(req); !st) return st;
  auto headers = headerList(req);
  if (!headers) return fail(std::move(headers.error()));

  auto conn = pool_->take();
  if (!conn) return fail(Error("cannot create an HTTP handle"));
  CURL* e = conn->easy.get();
  curl_easy_reset(e);
  Exchange x;
  x.ctx = &ctx;
  x.handler = &h;
  x.upload = req.body;
  char errbuf[CURL_ERROR_SIZE] = {};
  setOptions(e, req, timeout_, headers->get(), x, errbuf);

  const curlconn::Outcome done = curlconn::perform(ctx, *conn);
  // Nothing of this request may outlive it inside the pooled handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give(std::move(conn));
  return outcomeOf(ctx, req, h, x, done, errbuf);
}

}  // namespace corvane::source
