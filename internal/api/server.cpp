// The HTTP server under the API: Boost.Beast on Asio, kept inside this one
// file. Connections are read and written asynchronously on one I/O thread;
// each request's handler runs on a pooled worker thread (handlers block on
// the database and on origins) with a context that ends when the client goes
// away, and sends a streamed answer itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>  // Asio 1.74 needs std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/api.h"
#include "api/frame.h"
#include "api/routes.h"
#include "base/fd.h"
#include "base/quote.h"
#include "base/waitgroup.h"
#include "base/workers.h"

namespace corvane::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kShutdownDelay = std::chrono::milliseconds(150);
constexpr std::size_t kMaxHeader = 1 << 20;
// The I/O thread only reads heads and bodies and writes whole answers (the
// handlers and streamed bodies run on worker threads): a second one cost
// more in hand-overs between the two, woken in turn, than it took off.
constexpr int kIOThreads = 1;
// A streamed answer gives up on a client that takes no bytes for this long.
constexpr auto kStreamWriteTimeout = std::chrono::seconds(60);
constexpr auto kWorkerIdle = std::chrono::seconds(30);

Result<std::string> newToken() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(wrap(sysError(errno), "read random token"));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The modification time of the running program in nanoseconds, in base 36;
// empty when it cannot be read.
std::string buildID() {
  struct stat st{};
  if (::stat("/proc/self/exe", &st) != 0) return "";
  auto ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
            static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[ns % 36]);
    ns /= 36;
  } while (ns > 0);
  return out;
}

struct ListenAddr {
  std::string host;
  unsigned short port = 0;
};

Result<ListenAddr> parseListen(std::string_view addr) {
  auto refuse = [&] { return fail(errorf("listen address must be loopback: {}", quote(addr))); };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return refuse();
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.find(':');
    if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return refuse();
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return refuse();
  auto p = parseInt64(port);
  if (!p || *p < 0 || *p > 65535 || port.starts_with('+')) {
    return fail(errorf("listen tcp {}: unknown port", addr));
  }
  return ListenAddr{host == "localhost" ? "127.0.0.1" : std::string(host), static_cast<unsigned short>(*p)};
}

Status writeEndpointFile(const std::string& path, const std::string& record) {
  // Missing parents are made 0755; existing ones keep their bits.
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(path).parent_path()) {
    built /= part;
    (void)::mkdir(built.c_str(), 0755);
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError(errno));
  Status st = ok();
  if (::fchmod(fd.get(), 0600) != 0) st = fail(sysError(errno));
  std::size_t done = 0;
  while (st && done < record.size()) {
    ssize_t n = ::write(fd.get(), record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(sysError(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (int err = fd.close(); err != 0 && st) st = fail(sysError(err));
  return st;
}

}  // namespace

class Conn;

struct Server::Impl {
  explicit Impl(engine::Engine& eng) : e(eng) {}

  engine::Engine& e;
  std::string token, addr;
  int port = 0;
  std::vector<std::string> files;
  std::chrono::milliseconds headerTimeout{10000};
  Router router;
  WithCancel quit = withCancel(Context::background());
  // The parent of every request's context; cancelled when Close gives up
  // waiting.
  WithCancel base = withCancel(Context::background());

  std::mutex mu;
  std::condition_variable cv;
  std::map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu
  bool closing = false;                        // guarded by mu
  bool closed = false;

  // Handler threads and the delayed stop of a shutdown request.
  WaitGroup tasks;
  // Handlers run on pooled threads: a thread started per request cost more
  // than a small read itself.
  Workers workers{tasks, kWorkerIdle};

  // Declared after what connections touch when they go away, so that the
  // connections still queued in it are destroyed first.
  net::io_context ioc{kIOThreads};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  Tcp::acceptor acceptor{ioc};
  std::vector<std::thread> ioThreads;

  void accept();
  void connGone(Conn* c) {
    std::lock_guard g(mu);
    conns.erase(c);
    cv.notify_all();
  }
  bool isClosing() {
    std::lock_guard g(mu);
    return closing;
  }
  Status close();
};

// One client connection: reads requests one after another, runs each on a
// handler thread and writes a whole answer; a streamed one the handler's
// thread sends itself.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& s, Tcp::socket sock) : s_(s), stream_(std::move(sock)) {}
  ~Conn() { s_.connGone(this); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // On Close: a connection between requests closes now, a busy one after
  // its response.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.close();
    });
  }
  // A busy connection is shut down rather than closed: its handler may be
  // sending on the socket, which must not be a closed (and perhaps reused)
  // descriptor. The handler's send fails and its end closes the connection.
  void forceClose() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      if (self->busy_) {
        self->stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
      } else {
        self->stream_.close();
      }
    });
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
    stream_.expires_after(s_.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec == http::error::body_limit) return dispatch(true);
    if (ec) return stream_.close();
    busy_ = true;
    if (parser_->is_done()) return dispatch(false);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->stream_.close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->dispatch(true);
      if (ec) return self->stream_.close();
      self->dispatch(false);
    });
  }

  void dispatch(bool tooLarge) {
    busy_ = true;
    auto& m = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(m.method_string());
    req->target = std::string(m.target());
    for (const auto& f : m) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (tooLarge) {
      req->bodyTooLarge = true;
    } else {
      req->body = std::move(m.body());
    }
    keepAlive_ = !tooLarge && m.keep_alive();
    tooLarge_ = tooLarge;
    head_ = m.method() == http::verb::head;
    parser_.reset();

    auto rc = withCancel(s_.base.ctx);
    req->ctx = rc.ctx;
    watchDisconnect(rc.cancel);

    auto body = std::make_shared<Streamer>(shared_from_this(), head_);
    s_.workers.run([self = shared_from_this(), req, body, cancel = rc.cancel] {
      auto res = std::make_shared<Response>();
      res->stream = body.get();
      authenticate(self->s_.token, *req, *res, self->s_.router);
      if (!body->started()) {
        // A whole answer is written by the connection's thread, which then
        // reads the next request at once: sent from here, the client's next
        // request would meet a connection still watching for a hang-up and
        // wake its thread once more.
        auto bytes = std::make_shared<std::string>(body->whole(*res));
        cancel();
        net::post(self->stream_.get_executor(), [self, bytes] { self->writeWhole(bytes); });
        return;
      }
      (void)body->drain();  // a head still waiting for its body goes out now
      cancel();
      if (body->handedBack()) return;
      net::post(self->stream_.get_executor(), [self, complete = body->complete()] { self->finishAnswer(complete); });
    });
  }

  // The body stream of one response, sent by the handler's own thread
  // straight to the socket: while the handler runs the connection's thread
  // only watches for a hang-up and never writes, so nothing else touches the
  // socket's sending side. The kernel's socket buffer takes each piece and
  // the client drains it while the handler fetches the next, with no copy
  // and no hand-over between threads per piece.
  class Streamer final : public BodyStream {
   public:
    // An answer to HEAD sends the head alone and counts the body as sent.
    Streamer(std::shared_ptr<Conn> c, bool headOnly) : c_(std::move(c)), headOnly_(headOnly) {}

    // The head goes out with the first piece of the body (or by drain()
    // when there is none).
    Status begin(const Response& head, std::uint64_t length) override { return start(head, length); }
    Status beginChunked(const Response& head) override { return start(head, std::nullopt); }

    Status start(const Response& head, std::optional<std::uint64_t> length) {
      if (started_) return fail(Error("response already started"));
      started_ = true;
      chunked_ = !length;
      announced_ = length.value_or(0);
      if (c_->s_.isClosing()) c_->keepAlive_ = false;
      http::response<http::empty_body> msg;
      c_->fill(msg, head);
      if (length) {
        msg.content_length(*length);
      } else {
        msg.chunked(true);
      }
      const auto reason = msg.reason();
      head_ = "HTTP/1.1 " + std::to_string(msg.result_int()) + " " + std::string(reason.data(), reason.size()) + "\r\n";
      for (const auto& f : msg) {
        const auto name = f.name_string();
        const auto value = f.value();
        head_.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
      }
      head_ += "\r\n";
      return ok();
    }

    // Returns once the bytes are with the kernel.
    Status write(const char* data, std::size_t n) override {
      if (!started_) return fail(Error("response not started"));
      if (failed_) return fail(Error("client connection lost"));
      if (chunked_) {
        if (ended_) return fail(Error("response body already ended"));
        if (n == 0 || headOnly_) return ok();  // an empty chunk would end the body
        // The chunk's size line goes out with its bytes; the line end that
        // closes it waits for the next chunk (or the last).
        char size[32];
        head_ += std::string_view(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", n)));
        if (auto st = send(data, n); !st) return st;
        head_ = "\r\n";
        return ok();
      }
      if (n > announced_ - sent_) return fail(Error("response body longer than announced"));
      if (auto st = send(data, headOnly_ ? 0 : n); !st) return st;
      sent_ += n;
      // The client has its whole answer: the connection takes its next
      // request while the handler finishes what it does after answering.
      if (!handedBack_ && complete()) {
        handedBack_ = true;
        net::post(c_->stream_.get_executor(), [c = c_] { c->finishAnswer(true); });
      }
      return ok();
    }

    Status end() override {
      if (!chunked_) return fail(Error("response not chunked"));
      if (failed_) return fail(Error("client connection lost"));
      if (ended_) return ok();
      if (!headOnly_) head_ += "0\r\n\r\n";
      if (auto st = send(nullptr, 0); !st) return st;
      ended_ = true;
      if (!handedBack_ && complete()) {
        handedBack_ = true;
        net::post(c_->stream_.get_executor(), [c = c_] { c->finishAnswer(true); });
      }
      return ok();
    }

    // The bytes of an answer held whole in memory, its head and body.
    std::string whole(const Response& res) {
      (void)begin(res, res.body.size());
      std::string out = std::move(head_);
      head_.clear();
      if (!headOnly_) out += res.body;
      return out;
    }

    // Sends a head still waiting for its body.
    Status drain() {
      if (failed_) return fail(Error("client connection lost"));
      return head_.empty() ? ok() : send(nullptr, 0);
    }

    bool started() const override { return started_; }
    bool handedBack() const { return handedBack_; }
    bool complete() const {
      if (!started_ || failed_ || !head_.empty()) return false;
      if (chunked_) return ended_;
      return headOnly_ || sent_ == announced_;
    }

   private:
    // Writes the waiting head and then n bytes of data, waiting for room
    // in the socket's buffer for at most kStreamWriteTimeout at a time.
    Status send(const char* data, std::size_t n) {
      const int fd = c_->stream_.socket().native_handle();
      std::size_t headDone = 0, done = 0;
      auto deadline = std::chrono::steady_clock::now() + kStreamWriteTimeout;
      while (headDone < head_.size() || done < n) {
        iovec iov[2];
        int count = 0;
        if (headDone < head_.size()) iov[count++] = {head_.data() + headDone, head_.size() - headDone};
        if (done < n) iov[count++] = {const_cast<char*>(data) + done, n - done};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          auto took = static_cast<std::size_t>(w);
          const auto fromHead = std::min(took, head_.size() - headDone);
          headDone += fromHead;
          done += took - fromHead;
          deadline = std::chrono::steady_clock::now() + kStreamWriteTimeout;
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return lost("timed out");
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) {
            return lost(std::strerror(errno));
          }
          continue;
        }
        return lost(w < 0 ? std::strerror(errno) : "nothing written");
      }
      head_.clear();
      return ok();
    }

    Status lost(std::string_view why) {
      failed_ = true;
      return fail(errorf("client connection: {}", why));
    }

    std::shared_ptr<Conn> c_;
    bool headOnly_;
    bool started_ = false;
    bool failed_ = false;
    bool chunked_ = false;
    bool ended_ = false;  // a chunked body's last chunk went out
    bool handedBack_ = false;  // the connection went back to reading requests
    std::string head_;  // the head, until it has gone out
    std::uint64_t announced_ = 0;
    std::uint64_t sent_ = 0;
  };

  // After an answer: the connection lives on only when the whole announced
  // body went out. A handler still running after its complete answer no
  // longer learns of a client that hangs up; its context ends when it
  // returns.
  void finishAnswer(bool complete) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    if (!complete) {
      busy_ = false;
      return stream_.close();
    }
    if (s_.isClosing()) keepAlive_ = false;
    afterWrite({});
  }

  // A client that closes its end while its request runs cancels the
  // request's context. Pipelined bytes end the watch (nothing more can be
  // learnt without reading them).
  void watchDisconnect(Canceler cancel) {
    stream_.socket().async_wait(Tcp::socket::wait_read,
                                [self = shared_from_this(), cancel = std::move(cancel)](beast::error_code ec) {
                                  if (ec) return;
                                  char c;
                                  ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1,
                                                     MSG_PEEK | MSG_DONTWAIT);
                                  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                                    cancel();
                                  }
                                });
  }

  template <class Msg>
  void fill(Msg& msg, const Response& res) {
    msg.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) msg.set(k, v);
    msg.keep_alive(keepAlive_);
  }

  void writeWhole(const std::shared_ptr<std::string>& bytes) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    net::async_write(stream_, net::buffer(*bytes), [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
      self->afterWrite(ec);
    });
  }

  void afterWrite(beast::error_code ec) {
    busy_ = false;
    if (ec) return stream_.close();
    if (!keepAlive_ || s_.isClosing()) {
      beast::error_code ignored;
      stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
      // A body left unread would turn the close into a reset that can
      // swallow the answer; read on briefly instead.
      if (tooLarge_) return drain();
      return stream_.close();
    }
    readHeader();
  }

  void drain() {
    stream_.expires_after(std::chrono::seconds(1));
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->stream_.close();
      self->drain();
    });
  }

  Server::Impl& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool busy_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  bool tooLarge_ = false;
  std::array<char, 16384> scratch_{};
};

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, Tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      return accept();
    }
    beast::error_code ignored;
    sock.set_option(Tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard g(mu);
      if (closing) return;
      conns[c.get()] = c;
    }
    c->start();
    accept();
  });
}

Status Server::Impl::close() {
  if (closed) return ok();
  closed = true;
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(mu);
    closing = true;
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  net::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  for (auto& c : live) c->closeIfIdle();
  live.clear();

  Status result = ok();
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kCloseGrace, [this] { return conns.empty(); })) {
      result = fail(Error(ErrDeadlineExceeded));
      for (auto& [p, w] : conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
  }
  // Requests still running are cancelled and awaited: the engine is closed
  // right after this returns.
  base.cancel();
  for (auto& c : live) c->forceClose();
  live.clear();
  workers.stop();
  tasks.wait();
  work.reset();
  ioc.stop();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
  return result;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

const std::string& Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }
const std::string& Server::Token() const { return impl_->token; }
const Context& Server::Quit() const { return impl_->quit.ctx; }
const std::vector<std::string>& Server::Files() const { return impl_->files; }
Status Server::Close() { return impl_->close(); }

Result<std::unique_ptr<Server>> Server::Start(const Context&, engine::Engine& e, Options opts) {
  auto where = parseListen(opts.Listen.empty() ? "127.0.0.1:0" : opts.Listen);
  if (!where) return fail(where.error());

  auto impl = std::make_unique<Impl>(e);
  impl->headerTimeout = opts.HeaderTimeout;
  {
    std::string shown = opts.Listen.empty() ? "127.0.0.1:0" : opts.Listen;
    beast::error_code ec;
    auto address = net::ip::make_address(where->host, ec);
    Tcp::endpoint ep(address, where->port);
    auto failed = [&](std::string_view step) {
      return fail(errorf("listen tcp {}: {}: {}", shown, step, ec.message()));
    };
    if (impl->acceptor.open(ep.protocol(), ec); ec) return failed("socket");
    if (impl->acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return failed("setsockopt");
    if (impl->acceptor.bind(ep, ec); ec) return failed("bind");
    if (impl->acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return failed("listen");
    auto bound = impl->acceptor.local_endpoint(ec);
    if (ec) return failed("getsockname");
    impl->port = bound.port();
    impl->addr = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                         : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  }

  auto token = newToken();
  if (!token) return fail(token.error());
  impl->token = std::move(*token);

  nlohmann::ordered_json record{{"port", impl->port}, {"token", impl->token}, {"pid", ::getpid()}};
  if (auto build = buildID(); !build.empty()) record["build"] = build;
  const std::string text = record.dump();
  for (const auto& path : opts.EndpointFiles) {
    if (path.empty()) continue;
    impl->files.push_back(path);
    if (auto st = writeEndpointFile(path, text); !st) {
      return fail(wrap(st.error(), "write endpoint file {}", path));
    }
  }

  Impl* raw = impl.get();
  addCatalogueRoutes(impl->router, e);
  addAgentRoutes(impl->router, opts.Coordinator);
  addDaemonRoutes(impl->router, e, [raw] {
    raw->tasks.go([raw] {
      raw->base.ctx.waitFor(kShutdownDelay);
      raw->quit.cancel();
    });
  });

  impl->work.emplace(impl->ioc.get_executor());
  impl->accept();
  for (int i = 0; i < kIOThreads; ++i) impl->ioThreads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace corvane::api
