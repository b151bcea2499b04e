#include "source/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "base/quote.h"
#include "source/text.h"

namespace corvane::source {

namespace {

constexpr std::size_t kMaxIdle = 8;
constexpr long kMaxRedirects = 10;
// Large range answers arrive in a few big reads instead of many 16 KiB ones.
constexpr long kReceiveBuffer = 512 * 1024;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One multi handle driving one easy handle. The multi handle owns the
// connection cache, so a pair back in the pool keeps its open connections for
// the next request. (Members are destroyed easy first, then multi.)
struct Conn {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// The state of one request, shared with libcurl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  HTTPResponseHandler* handler = nullptr;
  HTTPResponseHead head;
  bool head_delivered = false;
  bool stopped = false;
  std::optional<Error> handler_err;
  // Body bytes of the final response so far, and its Content-Length (-1
  // when it announced none).
  std::int64_t body_seen = 0;
  std::int64_t body_length = -1;
  // Lines after the head's blank line, until another response starts.
  bool in_trailers = false;
  std::vector<HTTPHeader> trailers;
  HTTPBodySource* upload = nullptr;
  std::optional<Error> upload_err;

  // False when the exchange must end here.
  bool accept(Result<HTTPResponseHandler::Next> r) {
    if (!r) {
      handler_err = std::move(r.error());
      return false;
    }
    if (*r == HTTPResponseHandler::Next::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool deliver_head() {
    head_delivered = true;
    if (const std::string* v = head.find("Content-Length")) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec == std::errc() && end == v->data() + v->size() && n >= 0) body_length = n;
    }
    return accept(handler->head(head));
  }

  // True when the body announced by the head has fully arrived: a handler
  // stopping there leaves a clean connection, so the transfer may end
  // normally and the connection stays open for the next request.
  bool body_complete() const { return body_length >= 0 && body_seen == body_length; }
};

int parse_status_line(std::string_view line) {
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

std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/") && !x->head_delivered) {
    // Each response of a redirect chain (and any interim 1xx) starts over.
    x->head = HTTPResponseHead{};
    x->head.status = parse_status_line(trim(line));
    x->in_trailers = false;
    x->trailers.clear();
    return size * n;
  }
  if (trim(line).empty()) {
    // The head ends here; what follows, after a chunked body, are trailers.
    x->in_trailers = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  HTTPHeader h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (x->in_trailers) {
    x->trailers.push_back(std::move(h));
  } else if (!x->head_delivered) {
    x->head.headers.push_back(std::move(h));
  }
  return size * n;
}

std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::size_t len = size * n;
  if (x->ctx->done() || x->stopped) return CURL_WRITEFUNC_ERROR;
  if (!x->head_delivered && !x->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (len == 0) return 0;
  x->body_seen += static_cast<std::int64_t>(len);
  if (!x->accept(x->handler->body(buf, len))) {
    // Aborting a transfer closes its connection; one that stopped exactly
    // at the end of its body has nothing left to abort.
    if (x->stopped && x->body_complete()) return len;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t on_upload(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (x->ctx->done()) return CURL_READFUNC_ABORT;
  auto r = x->upload->read(buf, size * n);
  if (!r) {
    x->upload_err = std::move(r.error());
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, size * n);
}

// True for URLs whose host is a loopback address or localhost.
bool loopback_url(const std::string& url) {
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

bool valid_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error transport_error(const HTTPRequest& req, std::string_view why) {
  return Unavailable(fmt::format("{} {}: {}", req.method, quote(req.url), why));
}

}  // namespace

const std::string* HTTPResponseHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HTTPResponseHead::value(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  std::unique_ptr<Conn> take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->multi.reset(curl_multi_init());
    c->easy.reset(curl_easy_init());
    if (!c->multi || !c->easy) return nullptr;
    return c;
  }

  void give(std::unique_ptr<Conn> c) {
    std::lock_guard g(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
};

HTTPClient::HTTPClient(Clock::duration timeout) : timeout_(timeout), pool_(std::make_unique<Pool>()) { init_curl(); }

HTTPClient::~HTTPClient() = default;

Status HTTPClient::Do(const Context& ctx, const HTTPRequest& req, HTTPResponseHandler& h) const {
  if (auto e = ctx.err()) return fail(transport_error(req, e->message()));
  if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
    return fail(errorf("unsupported HTTP method {}", req.method));
  }
  if (req.body && req.method != "POST") return fail(errorf("a {} request has no body", req.method));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<HTTPHeader> extra;
  if (req.body) {
    // Chunked, so that the body's length need not be known up front; and no
    // "Expect: 100-continue" pause before the first byte.
    extra.push_back({"Transfer-Encoding", "chunked"});
    extra.push_back({"Expect", ""});
  }
  for (const auto& hd : extra) {
    curl_slist* l = curl_slist_append(headers.get(), (hd.value.empty() ? hd.name + ":" : hd.name + ": " + hd.value).c_str());
    if (!l) return fail(Error("out of memory building request headers"));
    headers.release();
    headers.reset(l);
  }
  for (const auto& hd : req.headers) {
    if (!valid_header_text(hd.name) || !valid_header_text(hd.value) || hd.name.empty()) {
      return fail(errorf("invalid header {}: {}", quote(hd.name), quote(hd.value)));
    }
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return fail(Error("out of memory building request headers"));
    headers.release();
    headers.reset(l);
  }
  if (!valid_header_text(req.user_agent)) return fail(errorf("invalid User-Agent {}", quote(req.user_agent)));

  auto conn = pool_->take();
  if (!conn) return fail(Error("cannot create an HTTP handle"));
  CURL* e = conn->easy.get();
  CURLM* m = conn->multi.get();
  curl_easy_reset(e);

  Exchange x;
  x.ctx = &ctx;
  x.handler = &h;
  x.upload = req.body;
  char errbuf[CURL_ERROR_SIZE] = {};
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (timeout_ms > 0 && !req.unbounded_body) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  } else if (timeout_ms > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
  }
  if (loopback_url(req.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (req.method == "POST" && req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_upload);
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
  if (!req.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    return fail(transport_error(req, curl_multi_strerror(mc)));
  }

  CURLcode result = CURLE_OK;
  std::optional<CURLMcode> multi_failure;
  bool aborted = false;
  {
    // Cancellation and the context's deadline wake the poll below at once.
    CancelHook hook = ctx.on_cancel([m] { curl_multi_wakeup(m); });
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.done()) {
        aborted = true;
        break;
      }
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        multi_failure = mc;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, e);
  // Nothing of this request may outlive it inside the pooled handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give(std::move(conn));

  if (x.handler_err) return fail(std::move(*x.handler_err));
  if (x.upload_err) return fail(std::move(*x.upload_err));
  if (x.stopped) return ok();
  if (aborted || (result != CURLE_OK && ctx.done())) return fail(transport_error(req, ctx.err()->message()));
  if (multi_failure) return fail(transport_error(req, curl_multi_strerror(*multi_failure)));
  if (result == CURLE_OK) {
    if (!x.head_delivered && !x.deliver_head()) {
      if (x.handler_err) return fail(std::move(*x.handler_err));
      return ok();
    }
    return h.trailers(x.trailers);
  }
  if (result == CURLE_PARTIAL_FILE && x.head_delivered) return fail(Error(ErrUnexpectedEOF));
  return fail(transport_error(req, errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(result)));
}

}  // namespace corvane::source
