/*
 * Implements the request frame: routing of method and path to handlers, query and header lookup,
 * bearer-token authentication in front of the router, and JSON bodies in and out with error kinds
 * mapped to statuses. serve decodes the path into segments and picks the most literal matching
 * route. Only once a route is found does it refuse a malformed query; then it fills pathValues and
 * runs the handler. Header names are matched in any case through one ASCII fold shared by
 * Request::header and Response::set.
 */
#include "api/frame.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include <openssl/crypto.h>

#include "base/quote.h"
#include "engine/errors.h"
#include "source/driver.h"

namespace corvane::api {

namespace {

// ASCII-only case folding: bytes outside A-Z, including every byte of a multi-byte character, must
// match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, which unescape treats as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One leading slash is dropped, then every slash splits, so empty segments survive: "/a/" gives
// "a" and "", and "" or "/" gives a single empty segment. A trailing slash therefore adds a
// segment that no wildcard accepts.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool isWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

void writePlain(Response& res, int status, std::string body) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

std::string typeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  return "null";
}

Error typeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", typeName(v), key, want);
}

}  // namespace

// First match wins, and a header sent with an empty value reads the same as one that is absent.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

namespace {

// The raw value of the first query parameter of that name, or nothing.
std::optional<std::string> findQuery(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A bare key such as "flag" counts as present with an empty value, which is how hasQuery finds
    // it.
    if (eq == std::string_view::npos) return std::string();
    auto value = unescape(pair.substr(eq + 1), true);
    // A pair whose value fails to decode is passed over and the search goes on; under serve such a
    // query never reaches a handler.
    if (value) return *value;
  }
  return std::nullopt;
}

// The first key=value pair of the target's query whose key or value is not
// valid percent-encoding, or nothing.
std::optional<std::string> malformedQueryPair(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The whole pair is decoded, '=' included, so a bad escape on either side is caught; the raw
    // text is returned for the error message.
    if (!unescape(pair, true)) return std::string(pair);
  }
  return std::nullopt;
}

}  // namespace

std::string Request::query(std::string_view name) const { return findQuery(target, name).value_or(""); }

bool Request::hasQuery(std::string_view name) const { return findQuery(target, name).has_value(); }

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

// Replaces the value of the first header whose name matches in any case and keeps that header's
// original spelling; only a new name is appended.
void Response::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end or a lone "%" fails instead of
      // being kept as text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  // One leading '+' is dropped because from_chars accepts only '-'; trailing text or a value
  // outside int64 gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void Router::handle(std::string method, std::string_view pattern, Handler h) {
  Route r;
  r.method = std::move(method);
  for (auto seg : splitPath(pattern)) r.segments.emplace_back(seg);
  r.h = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::serve(Request& req, Response& res) const {
  std::vector<std::string> segments;
  // Each raw segment is decoded without turning '+' into a blank. Splitting came first, so "%2F"
  // yields a '/' inside one segment. Any bad escape ends the request with a plain-text 400 before
  // routing.
  for (auto raw : splitPath(req.path())) {
    auto seg = unescape(raw, false);
    if (!seg) {
      writePlain(res, 400, "400 Bad Request\n");
      return;
    }
    segments.push_back(std::move(*seg));
  }
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      // A wildcard takes any non-empty decoded segment; other segments must match exactly,
      // including case.
      match = isWildcard(r.segments[i]) ? !segments[i].empty() : r.segments[i] == segments[i];
    }
    if (!match) continue;
    // Every route whose path matches adds its method to allowed, even if another route wins later,
    // so a 405 lists them all: GET /v1/x and DELETE /v1/x answer PUT with "DELETE, GET, HEAD".
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
    bool methodOK = r.method == req.method || (req.method == "HEAD" && r.method == "GET");
    if (!methodOK) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // The first place where the two differ decides: a literal beats a
    // wildcard.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Routes that agree at every position keep the earlier one, so of two identical
      // method-and-pattern pairs the first registered wins. For GET /v1/sources/export, the route
      // ending in {id} loses to the one ending in export at the third segment.
      bool bw = isWildcard(best->segments[i]), rw = isWildcard(r.segments[i]);
      if (bw != rw) {
        if (bw) best = &r;
        break;
      }
    }
  }
  // Unknown paths answer 404 before any query check, so a bad query on an unknown path is still a
  // 404.
  if (!best) {
    if (allowed.empty()) {
      writePlain(res, 404, "404 page not found\n");
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.set("Allow", allow);
    writePlain(res, 405, "Method Not Allowed\n");
    return;
  }
  // A parameter that cannot be read is refused rather than left out: a
  // search for "100%" must not answer as though nothing was asked.
  if (auto bad = malformedQueryPair(req.target)) {
    writeJSON(res, 400,
              {{"error", "malformed query string: invalid percent-escape in " + quote(*bad)},
               {"code", "invalid_input"}});
    return;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (isWildcard(best->segments[i])) {
      // The name is the pattern segment without its braces; values are set only for the chosen
      // route.
      req.pathValues[best->segments[i].substr(1, best->segments[i].size() - 2)] = segments[i];
    }
  }
  best->h(req, res);
}

void authenticate(const std::string& token, const Request& req, Response& res, const Router& next) {
  // A request carrying either header with a non-empty value is refused before the token is looked
  // at, so a browser gets 403 even with a valid token.
  if (!req.header("Origin").empty() || !req.header("Sec-Fetch-Mode").empty()) {
    writeJSON(res, 403, {{"error", "browser requests are not accepted"}, {"code", "forbidden"}});
    return;
  }
  std::string got = req.header("Authorization");
  // The prefix is stripped only in this exact spelling, so a bare token also passes, while "bearer
  // " stays part of the compared text and fails.
  if (got.starts_with("Bearer ")) got.erase(0, 7);
  // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; the
  // comparison itself takes the same time wherever the bytes differ.
  bool equal = got.size() == token.size() && CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
  if (!equal) {
    writeJSON(res, 401, {{"error", "unauthorized"}, {"code", "unauthorized"}});
    return;
  }
  next.serve(const_cast<Request&>(req), res);
}

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // Invalid UTF-8 inside strings is replaced rather than thrown on; any other dump exception
    // yields the literal null.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    text = "null";
  }
  std::string out;
  out.reserve(text.size() + 1);
  // Outside strings JSON never holds these characters, so escaping them
  // everywhere escapes them inside strings.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  writeJSONText(res, status, std::move(out));
}

void writeJSONText(Response& res, int status, std::string text) {
  text += '\n';
  res.status = status;
  res.set("Content-Type", "application/json");
  res.body = std::move(text);
}

void writeErr(Response& res, const Error& err) {
  struct Row {
    const ErrorKind* kind;
    int status;
    const char* code;
  };
  // The order decides for errors of more than one kind.
  const Row rows[] = {
      {&engine::ErrNotFound, 404, "not_found"},
      {&engine::ErrNotEnoughFreeSpace, 507, "storage_full"},
      {&engine::ErrConflict, 409, "conflict"},
      {&engine::ErrToolBudgetExhausted, 429, "budget"},
      {&engine::ErrInvalidInput, 400, "invalid_input"},
  };
  // A representation change is checked before the table, so it answers 409 with an empty code
  // whatever other kind it also carries.
  if (is(err, source::ErrRepresentationChanged)) {
    writeJSON(res, 409, {{"error", "file version is no longer available"}, {"code", ""}});
    return;
  }
  for (const auto& r : rows) {
    if (is(err, *r.kind)) {
      writeJSON(res, r.status, {{"error", err.message()}, {"code", r.code}});
      return;
    }
  }
  writeJSON(res, 500, {{"error", err.message()}, {"code", "internal"}});
}

Result<nlohmann::json> decode(const Request& req) {
  if (req.bodyTooLarge) return fail(Error("http: request body too large"));
  std::istringstream in(req.body);
  nlohmann::json j;
  // Parsing stops after one JSON value and later text is not read; an empty body throws and so
  // fails.
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
  return j;
}

Status needObject(const nlohmann::json& body) {
  if (body.is_null() || body.is_object()) return ok();
  return fail(errorf("json: cannot unmarshal {} into a request object", typeName(body)));
}

Result<std::string> stringField(const nlohmann::json& body, std::string_view key) {
  auto v = optStringField(body, key);
  if (!v) return fail(v.error());
  return v->value_or("");
}

Result<std::optional<std::string>> optStringField(const nlohmann::json& body, std::string_view key) {
  // A body that is not an object yields no value rather than an error; needObject is the separate
  // check that refuses such bodies.
  if (!body.is_object()) return std::optional<std::string>();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(typeError(*it, key, "string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> stringListField(const nlohmann::json& body, std::string_view key) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(typeError(*it, key, "[]string"));
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(typeError(v, key, "string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace corvane::api
