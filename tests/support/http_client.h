// A plain HTTP client for API tests: one libcurl exchange per call, any
// method, headers and body, the whole answer kept in memory.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// The outcome of one exchange. headers keeps every received field in arrival order, so a repeated
// name appears more than once.
struct HTTPAnswer {
  long status = 0;  // 0 when the exchange failed
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Returns the first value with that name, or "" when there is none; has() distinguishes a
  // missing header from an empty one.
  std::string header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers) {
      if (k == lowerName) return v;
    }
    return "";
  }
  bool has(const std::string& lowerName) const {
    for (const auto& [k, v] : headers) {
      if (k == lowerName) return true;
    }
    return false;
  }
};

struct HTTPCall {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  bool sendBody = false;
  long timeoutMs = 30000;
};

// Sends one request and waits for the whole answer, bounded by timeoutMs. On a transport failure,
// status stays 0 and error holds libcurl's message.
inline HTTPAnswer httpDo(const HTTPCall& call) {
  HTTPAnswer a;
  CURL* e = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
  // An empty "Expect:" header stops libcurl from adding Expect: 100-continue to larger bodies.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when tests run
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  if (call.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // A body is sent when sendBody is set or the body is non-empty; sendBody lets a request carry an
  // empty body of length 0.
  if (call.sendBody || !call.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  // The unary + turns each captureless lambda into a plain function pointer, the form libcurl's C
  // callbacks take.
  auto onBody = +[](char* p, size_t s, size_t n, void* u) -> size_t {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  auto onHeader = +[](char* p, size_t s, size_t n, void* u) -> size_t {
    std::string line(p, s * n);
    auto* hs = static_cast<std::vector<std::pair<std::string, std::string>>*>(u);
    // A status line starts a new response, so headers from an earlier interim response such as 100
    // Continue are dropped.
    if (line.rfind("HTTP/", 0) == 0) hs->clear();
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      hs->emplace_back(k, v);
    }
    return s * n;
  };
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  return a;
}

}  // namespace corvane::testing
