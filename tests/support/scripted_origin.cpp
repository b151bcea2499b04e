#include "tests/support/scripted_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane {

namespace {

// ASCII-only case folding, enough for header names.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Also drops a trailing CR, in case a line still ends with one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Method is up to the first space and target lies between the first and last space: "GET /ipfs/x
// HTTP/1.1" gives GET and "/ipfs/x". With only one space, the target is the rest of the line.
// Header lines without a colon are skipped.
RecordedRequest parse_request(std::string_view head) {
  RecordedRequest r;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos) {
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 > sp1 ? sp2 - sp1 - 1 : std::string_view::npos));
  }
  while (eol != std::string_view::npos) {
    // The head holds no final CRLF, so the last header line is taken whole once find gives npos.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

// Statuses not listed, such as 403 or 502, go out with the reason "Status"; only the code carries
// meaning.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first header whose name matches, ignoring case.
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ScriptedOrigin>> ScriptedOrigin::Start() { return start(false); }

Result<std::unique_ptr<ScriptedOrigin>> ScriptedOrigin::StartConcurrent() { return start(true); }

Result<std::unique_ptr<ScriptedOrigin>> ScriptedOrigin::start(bool concurrent) {
  std::unique_ptr<ScriptedOrigin> o(new ScriptedOrigin());
  o->concurrent_ = concurrent;
  o->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (o->listen_fd_ < 0) return fail(sysError(errno));
  // A zeroed address has port 0, so bind takes a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(o->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(o->listen_fd_, 16) != 0 ||
      getsockname(o->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(sysError(errno));
  }
  o->port_ = ntohs(a.sin_port);
  o->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (o->wake_fd_ < 0) return fail(sysError(errno));
  // Started last, once both descriptors exist; the destructor joins it before the object goes
  // away.
  o->thread_ = std::thread([p = o.get()] { p->run(); });
  return o;
}

ScriptedOrigin::~ScriptedOrigin() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    // The eventfd counter stays non-zero, so every poll on wake_fd_ in run, serve, admit and pause
    // wakes, now and later.
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  // Joined before the descriptors close, so no thread polls a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::string ScriptedOrigin::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void ScriptedOrigin::push(ScriptedResponse r) {
  std::lock_guard g(mu_);
  // Queued responses go before the handler, one per request, oldest first.
  queue_.push_back(std::move(r));
}

void ScriptedOrigin::set_handler(Handler h) {
  std::lock_guard g(mu_);
  handler_ = std::move(h);
}

std::vector<RecordedRequest> ScriptedOrigin::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

// True when the full pause passed; false once stop is signalled, or if poll fails, which ends a
// slow body.
bool ScriptedOrigin::pause(std::chrono::milliseconds d) const {
  pollfd p{wake_fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void ScriptedOrigin::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal wins over a pending connection.
    if (p[1].revents) break;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (concurrent_) {
      // Joins and drops the threads that have finished, so the list does not grow with every
      // connection.
      std::erase_if(connections_, [](auto& c) {
        if (!c.second->load()) return false;
        c.first.join();
        return true;
      });
      auto ended = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, fd, ended] {
        serve(fd);
        close(fd);
        ended->store(true);
      });
      connections_.emplace_back(std::move(t), std::move(ended));
      continue;
    }
    serve(fd);
    close(fd);
  }
  // Every connection thread sees the stop signal in its polls and pauses.
  for (auto& c : connections_) c.first.join();
}

ScriptedOrigin::Gate::Gate() : open_fd(eventfd(0, EFD_CLOEXEC)) {}

ScriptedOrigin::Gate::~Gate() {
  if (open_fd >= 0) close(open_fd);
}

void ScriptedOrigin::hold(std::string_view target) {
  std::lock_guard g(mu_);
  auto& gate = gates_[std::string(target)];
  // A gate that was opened is replaced, so its counts start again at 0; requests still holding the
  // old gate keep it through their shared_ptr.
  if (!gate || gate->open) gate = std::make_shared<Gate>();
}

void ScriptedOrigin::release(std::string_view target) {
  std::lock_guard g(mu_);
  auto it = gates_.find(target);
  // Opens a gate only once; it stays in the map open, so later requests for that path pass until
  // hold() is called again.
  if (it == gates_.end() || it->second->open) return;
  it->second->open = true;
  std::uint64_t one = 1;
  // One write leaves the eventfd readable, so every request waiting on this gate wakes.
  [[maybe_unused]] auto n = write(it->second->open_fd, &one, sizeof one);
}

bool ScriptedOrigin::wait_gate(std::string_view target, std::size_t n, std::chrono::milliseconds limit,
                               std::size_t Gate::*count) const {
  std::unique_lock lk(mu_);
  return gate_cv_.wait_for(lk, limit, [&] {
    auto it = gates_.find(target);
    return it != gates_.end() && (*it->second).*count >= n;
  });
}

bool ScriptedOrigin::waitHeld(std::string_view target, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_gate(target, n, limit, &Gate::arrived);
}

bool ScriptedOrigin::waitAbandoned(std::string_view target, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_gate(target, n, limit, &Gate::abandoned);
}

std::size_t ScriptedOrigin::heldNow(std::string_view target) const {
  std::lock_guard g(mu_);
  auto it = gates_.find(target);
  // Requests waiting at this moment, or 0 when no gate is closed on the path.
  return it == gates_.end() || it->second->open ? 0 : it->second->waiting;
}

bool ScriptedOrigin::admit(int fd, const RecordedRequest& req) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard g(mu_);
    // Every request is recorded before any gate check, so held, abandoned and unmatched ones all
    // appear in requests().
    requests_.push_back(req);
    auto it = gates_.find(std::string_view(req.target).substr(0, req.target.find('?')));
    if (it == gates_.end() || it->second->open) return true;
    gate = it->second;
    ++gate->arrived;
    ++gate->waiting;
  }
  // Wakes waitHeld callers now that arrived has grown.
  gate_cv_.notify_all();
  bool pass = false;
  for (;;) {
    // POLLRDHUP tells that the client has closed its end while its request is held.
    pollfd p[3] = {{fd, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}, {gate->open_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[2].revents) {
      pass = true;
      break;
    }
    if (p[0].revents) {
      std::lock_guard g(mu_);
      ++gate->abandoned;
      break;
    }
  }
  {
    std::lock_guard g(mu_);
    --gate->waiting;
  }
  gate_cv_.notify_all();
  // False on stop, abandonment or a poll error; serve then closes the connection without any
  // response.
  return pass;
}

ScriptedResponse ScriptedOrigin::answer(const RecordedRequest& req) {
  // The handler runs while mu_ is held, so it must not call back into this origin.
  std::lock_guard g(mu_);
  if (!queue_.empty()) {
    ScriptedResponse r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (handler_) return handler_(req);
  ScriptedResponse none;
  none.status = 500;
  none.body = "no scripted response";
  return none;
}

void ScriptedOrigin::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Each wait for more of the head is limited to 10 s; a stop, a timeout or a closed client
    // drops the request unrecorded.
    if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    // A head over 1 MiB is dropped.
    if (head.size() > (1 << 20)) return;
  }
  const std::size_t headEnd = head.find("\r\n\r\n");
  RecordedRequest req = parse_request(std::string_view(head).substr(0, headEnd));
  // Whatever arrived after the blank line is the start of the body.
  req.body = head.substr(headEnd + 4);
  std::size_t want = 0;
  if (auto cl = req.header("Content-Length")) want = std::strtoull(cl->c_str(), nullptr, 10);
  // A chunked body (a streamed upload) is read to its last chunk, kept as sent.
  auto te = req.header("Transfer-Encoding");
  const bool chunked = te && te->find("chunked") != std::string::npos;
  // A chunked body ends at its zero-length chunk: either "\r\n0\r\n\r\n" after data, or a body
  // that is only "0\r\n\r\n".
  auto more = [&] { return chunked ? !req.body.ends_with("\r\n0\r\n\r\n") && req.body != "0\r\n\r\n" : req.body.size() < want; };
  // Reading also stops once the body passes 1 MiB, and the request is handled with what arrived.
  while (more() && req.body.size() <= (1 << 20)) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0 || p[1].revents) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  if (!admit(fd, req)) return;
  ScriptedResponse r = answer(req);

  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  // content_length, when set, overrides the body's size, as for HEAD answers.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.content_length.value_or(r.body.size()));
  if (!send_all(fd, out)) return;
  if (r.stall_after) {
    if (!send_all(fd, std::string_view(r.body).substr(0, std::min(*r.stall_after, r.body.size())))) return;
    for (;;) {
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
      // Sends only the first stall_after bytes, then waits until the client hangs up or stop is
      // signalled; only an interrupted poll repeats.
      if (poll(p, 2, -1) >= 0 || errno != EINTR) return;
    }
  }
  if (r.piece == 0) {
    send_all(fd, r.body);
    return;
  }
  std::string_view body = r.body;
  while (!body.empty()) {
    // The pause comes before each piece, the first one too.
    if (!pause(r.pause)) return;
    auto n = std::min(r.piece, body.size());
    if (!send_all(fd, body.substr(0, n))) return;
    body.remove_prefix(n);
  }
}

}  // namespace corvane
