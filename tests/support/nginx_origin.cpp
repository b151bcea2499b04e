/*
 * Starts nginx as one foreground process on a loopback port, with a configuration, logs and
 * temporary folders all inside its own folder, and stops it by process ID. Start calls launch up
 * to five times, because the port chosen can be taken before nginx binds it. launch picks a port,
 * writes nginx.conf, spawns nginx and polls until it accepts connections or exits. Later calls
 * read the access log, or ask the built-in status page how many connections nginx holds.
 */
#include "tests/support/nginx_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/wait.h"

extern char** environ;

namespace corvane {

namespace {

// Fixed path; nginx is never looked up on the search path.
constexpr const char* kNginx = "/usr/sbin/nginx";

// Returns an empty string when the file cannot be opened, so error messages built from a missing
// log stay readable.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that was free a moment ago. nginx binds it after we let it
// go, so a lost race is possible; Start retries with another port.
Result<int> free_port() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  // errno is saved before close, which could overwrite it.
  int err = errno;
  close(fd);
  if (port < 0) return fail(sysError(err));
  return port;
}

// A completed TCP connect counts as listening; nothing is sent on it.
bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// All attempts reuse the same object and folder; launch rewrites the configuration each time, so
// only the last attempt's files remain.
Result<std::unique_ptr<NginxOrigin>> NginxOrigin::Start(Options opts) {
  std::unique_ptr<NginxOrigin> o(new NginxOrigin());
  Error last("nginx did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto st = o->launch(opts);
    if (st) return o;
    // Only the last failure is returned after five attempts.
    last = st.error();
  }
  return fail(last);
}

Status NginxOrigin::launch(const Options& opts) {
  auto port = free_port();
  if (!port) return fail(port.error());
  port_ = *port;
  const std::string& d = dir_.path();
  // Placeholders: {0} is the folder, {1} the port, {2} the root, {3} the server extras, {4} the
  // http extras and {5} the access log format. Doubled braces are literal braces in fmt. With
  // daemon and master_process off, the process spawned is the one that serves, so pid_ can stop
  // it.
  std::string conf = fmt::format(
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid {0}/nginx.pid;\n"
      "error_log {0}/error.log warn;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  {4}\n"
      "  access_log {0}/access.log {5};\n"
      "  client_body_temp_path {0}/body;\n"
      "  proxy_temp_path {0}/proxy;\n"
      "  fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi;\n"
      "  scgi_temp_path {0}/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{1};\n"
      "    root {2};\n"
      "    location = /.origin-status {{ stub_status; access_log off; }}\n"
      "    {3}\n"
      "  }}\n"
      "}}\n",
      d, port_, opts.root, opts.server_extra, opts.http_extra, opts.access_format);
  {
    std::ofstream out(d + "/nginx.conf", std::ios::trunc);
    out << conf;
    if (!out) return fail(Error("cannot write nginx.conf"));
  }
  // Removing the old log means error messages quoted below come only from this attempt.
  std::remove((d + "/error.log").c_str());

  std::string prefix = d + "/", confpath = d + "/nginx.conf", errlog = d + "/error.log";
  const char* argv[] = {kNginx, "-p", prefix.c_str(), "-c", confpath.c_str(), "-e", errlog.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // nginx's standard error is appended to the same error.log that -e names, so start-up messages
  // land there as well.
  posix_spawn_file_actions_addopen(&fa, 2, errlog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = posix_spawn(&pid_, kNginx, &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return fail(wrap(sysError(rc), "start {}", kNginx));
  }

  bool exited = false;
  const bool listening = waitUntil(
      "nginx to listen",
      [&] {
        // A child that has already exited is reaped here, so pid_ is cleared below without another
        // waitpid.
        exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return exited || accepts_connections(port_);
      },
      std::chrono::seconds(10));
  if (exited) {
    pid_ = -1;
    return fail(errorf("nginx exited: {}", read_file(errlog)));
  }
  if (listening) return ok();
  // Still running but not listening after ten seconds: it is killed and reaped so that the next
  // attempt starts clean.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return fail(errorf("nginx did not listen on port {}: {}", port_, read_file(errlog)));
}

NginxOrigin::~NginxOrigin() {
  // pid_ is -1 after a failed launch, so there is nothing to stop.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGTERM gets five seconds before SIGKILL.
  if (waitUntil("nginx to stop", [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
    return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string NginxOrigin::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string NginxOrigin::access_log() const { return read_file(dir_.path() + "/access.log"); }

namespace {

// The number of connections nginx holds, as its status page says, or -1.
int active_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  // HTTP/1.0 makes nginx close the connection after answering, which ends the recv loop.
  const std::string_view ask = "GET /.origin-status HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
    char buf[1024];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto at = got.find("Active connections: ");
  if (at == std::string::npos) return -1;
  // 20 is the length of the "Active connections: " prefix, so atoi reads the number after it.
  return std::atoi(got.c_str() + at + 20);
}

}  // namespace

bool NginxOrigin::waitIdle(std::chrono::milliseconds limit) const {
  // The status request itself is one connection, so 1 means no other request is still open.
  return waitUntil("nginx to finish its requests", [&] { return active_connections(port_) == 1; }, limit);
}

}  // namespace corvane
