// A real nginx serving a folder on a free loopback port, for tests that need
// an origin with genuine Range, If-Range, ETag, Last-Modified, 206 and 416
// behaviour. It runs in the foreground with its own configuration, logs and
// temporary folders, and is stopped by its own process ID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/support/tempdir.h"

namespace corvane {

class NginxOrigin {
 public:
  struct Options {
    std::string root;          // the folder served at "/"
    std::string server_extra;  // more directives for the server block, e.g. "etag off;"
    std::string http_extra{};  // more directives for the http block, e.g. a log_format
    std::string access_format{};  // the access log's log_format name; nginx's combined when empty
  };

  static Result<std::unique_ptr<NginxOrigin>> Start(Options opts);
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path (which starts with "/").
  std::string url(std::string_view path) const;
  // The access log, one line per request.
  std::string access_log() const;
  // Waits until nginx holds no connection but the one asking it: every
  // earlier request is finished and in the access log (a request whose
  // client went away is logged once nginx notices). False after limit.
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  NginxOrigin() = default;
  Status launch(const Options& opts);

  TempDir dir_;  // configuration, pid file, logs, temporary folders
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvane
