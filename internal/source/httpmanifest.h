// The driver of kind "http-manifest": collections described by JSON manifest
// documents served over HTTP(S), one document per page of one directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "source/driver.h"
#include "source/http.h"

namespace corvane::source {

// Largest manifest body read for one page.
inline constexpr std::int64_t kMaxManifestBytes = 8 << 20;

class HTTPManifest final : public Driver {
 public:
  struct Config {
    // Shared with others when given; otherwise a client with an overall
    // limit of 60 seconds per request.
    std::shared_ptr<const HTTPClient> Client;
    std::string UserAgent;  // sent on every request
    int MaxPage = 1000;     // most entries accepted in one page
  };

  explicit HTTPManifest(Config cfg);

  // The page at cursor, or at locator (the manifest's URL) when cursor is
  // empty. At most max entries are accepted when max is between 1 and
  // MaxPage, else MaxPage; one bad entry refuses the whole page.
  Result<Page> ListPage(const Context& ctx, std::string_view locator, std::string_view cursor, int max) const override;
  // A session for the file locator {"url": …}; makes no request.
  Result<std::unique_ptr<Session>> Open(const Context& ctx, std::string_view locator,
                                        std::string_view version) const override;

 private:
  std::shared_ptr<const HTTPClient> client_;
  std::string userAgent_;
  int maxPage_;
};

// One manifest page read from its body, as ListPage reads the page at url
// (locator is the folder's first page); at most limit entries are accepted.
Result<Page> ParseManifestPage(std::string body, const std::string& url, std::string_view locator, int limit);

// The locator of a file at an absolute URL: the JSON object {"url": url}.
std::string FileLocator(std::string_view url);

}  // namespace corvane::source
