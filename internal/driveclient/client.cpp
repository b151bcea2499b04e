#include "driveclient/client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "curlconn/conn.h"

namespace corvane::driveclient {

namespace {

constexpr std::size_t kMaxIdle = 32;
constexpr long kTimeoutMs = 600'000;
constexpr std::size_t kMaxErrorBody = 4096;
constexpr std::size_t kMaxEntryBody = 1 << 20;
constexpr std::size_t kMaxChildrenBody = 128 << 20;
constexpr std::int64_t kMaxRange = 64 << 20;
// Large receive buffers: a 1 MiB range arrives in a few reads and callbacks
// instead of sixty-four.
constexpr long kReceiveBuffer = 512 << 10;

// A pooled connection with the header lists of the token it last sent, so
// that a request with the same token builds none.
struct Conn : curlconn::Conn {
  curlconn::SlistPtr headers;      // Authorization
  curlconn::SlistPtr jsonHeaders;  // Authorization, Content-Type
  std::string headersFor;          // the Authorization line the lists hold
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trimHeader(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

int statusOf(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, v);
  return ec == std::errc() && p == line.data() + sp + 4 ? v : 0;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

const ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

// A cut-off answer names its request, as transport errors do.
Error withRequest(Error err, std::string_view method, const std::string& url) {
  if (!is(err, ErrUnexpectedEOF)) return err;
  return wrap(std::move(err), "{} {}", method, url);
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || std::strchr("$&+,:;=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

Result<std::int64_t> Entry::Bytes() const {
  if (IsDir()) return 0;
  if (!size) return fail(Error("file size is not known yet"));
  std::int64_t n = 0;
  const char* first = size->data();
  const char* last = first + size->size();
  // Go's ParseInt takes one leading sign.
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || p != last || first == last || n < 0) return fail(Error("invalid file size"));
  return n;
}

const ErrorKind ErrNoEngine{"the engine is not running"};

int EngineStatus(const Error& err) {
  const auto* e = err.payload<EngineError>();
  return e ? e->status : 0;
}

// ---- Decoding

namespace {

using nlohmann::json;

// Decodes entry records straight from the answer's text, keeping only the
// keys the mount reads: a listing of ten thousand entries is five megabytes
// of records, of which a handful of fields matter. Accepts one object (or
// null), or a list of them (or null; a null in the list is an empty record).
// One parser serves every thread: its buffers grow to the largest listing
// once, and listings are cached by the mount, so they rarely queue.
class EntryDecoder {
 public:
  Result<std::vector<Entry>> decode(std::string& body, bool list) {
    if (body.empty()) return fail(Error("EOF"));
    // The answer's closing newline goes: this simdjson reads a lone null
    // followed by white space as something else.
    auto size = body.find_last_not_of(" \t\r\n") + 1;
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    std::lock_guard lock(mu_);
    std::vector<Entry> entries;
    simdjson::ondemand::document doc;
    if (parser_.iterate(simdjson::padded_string_view(body.data(), size, body.capacity())).get(doc)) {
      return fail(invalid());
    }
    simdjson::ondemand::json_type t;
    if (doc.type().get(t)) return fail(invalid());
    if (t == simdjson::ondemand::json_type::null) {
      bool null = false;
      if (doc.is_null().get(null) || !null) return fail(invalid());
      return entries;
    }
    auto st = list ? decodeList(doc, t, entries) : decodeOne(doc, t, entries);
    if (!st) return fail(st.error());
    // Anything after the value makes the answer as broken as a cut one.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return fail(invalid());
    return entries;
  }

  static Error invalid() { return Error("invalid JSON from the engine"); }

  static const char* typeName(simdjson::ondemand::json_type t) {
    using T = simdjson::ondemand::json_type;
    switch (t) {
      case T::array: return "array";
      case T::object: return "object";
      case T::number: return "number";
      case T::string: return "string";
      case T::boolean: return "boolean";
      case T::null: return "null";
    }
    return "value";
  }
  static Error mismatch(simdjson::ondemand::json_type t, bool list) {
    return errorf("json: cannot decode {} as {}", typeName(t), list ? "a list of entries" : "an entry");
  }

  // One item of a list, on its own in text (which has room for the
  // parser's padding): an entry record, or null for an empty one.
  static Status item(simdjson::ondemand::parser& parser, std::string& text, Entry& out) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document doc;
    simdjson::ondemand::json_type t;
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(doc) ||
        doc.type().get(t)) {
      return fail(invalid());
    }
    if (t == simdjson::ondemand::json_type::null) {
      bool null = false;
      if (doc.is_null().get(null) || !null) return fail(invalid());
      return ok();
    }
    if (t != simdjson::ondemand::json_type::object) return fail(mismatch(t, true));
    simdjson::ondemand::object o;
    if (doc.get_object().get(o)) return fail(invalid());
    if (auto st = record(o, out); !st) return st;
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return fail(invalid());
    return ok();
  }

 private:

  Status decodeList(simdjson::ondemand::document& doc, simdjson::ondemand::json_type t, std::vector<Entry>& out) {
    if (t != simdjson::ondemand::json_type::array) return fail(mismatch(t, true));
    simdjson::ondemand::array items;
    if (doc.get_array().get(items)) return fail(invalid());
    for (auto item : items) {
      simdjson::ondemand::value v;
      if (item.get(v) || v.type().get(t)) return fail(invalid());
      if (t == simdjson::ondemand::json_type::null) {
        if (v.is_null().error()) return fail(invalid());
        out.emplace_back();
        continue;
      }
      if (t != simdjson::ondemand::json_type::object) return fail(mismatch(t, true));
      simdjson::ondemand::object o;
      if (v.get_object().get(o)) return fail(invalid());
      if (auto st = record(o, out.emplace_back()); !st) return st;
    }
    return ok();
  }

  Status decodeOne(simdjson::ondemand::document& doc, simdjson::ondemand::json_type t, std::vector<Entry>& out) {
    if (t != simdjson::ondemand::json_type::object) return fail(mismatch(t, false));
    simdjson::ondemand::object o;
    if (doc.get_object().get(o)) return fail(invalid());
    return record(o, out.emplace_back());
  }

  // One record's keys; a wanted key takes a string or null, anything else
  // is skipped whole.
  static Status record(simdjson::ondemand::object& o, Entry& e) {
    for (auto field : o) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return fail(invalid());
      if (key == "residency") {
        simdjson::ondemand::value v;
        if (field.value().get(v)) return fail(invalid());
        if (auto st = residency(v, e); !st) return st;
        continue;
      }
      std::string* slot = nullptr;
      std::optional<std::string>* optSlot = nullptr;
      for (const auto& [name, str, opt] : kWanted) {
        if (key == name) {
          slot = str ? &(e.*str) : nullptr;
          optSlot = opt ? &(e.*opt) : nullptr;
          key = name;  // the parser's copy of the key lasts only until the value is read
          break;
        }
      }
      if (!slot && !optSlot) continue;
      simdjson::ondemand::value v;
      simdjson::ondemand::json_type t;
      if (field.value().get(v) || v.type().get(t)) return fail(invalid());
      if (t == simdjson::ondemand::json_type::null) {
        if (v.is_null().error()) return fail(invalid());
        continue;
      }
      if (t != simdjson::ondemand::json_type::string) {
        return fail(errorf("json: cannot decode {} of type {} as a string", key, typeName(t)));
      }
      std::string_view text;
      if (v.get_string().get(text)) return fail(invalid());
      if (slot) *slot = std::string(text);
      if (optSlot) *optSlot = std::string(text);
    }
    return ok();
  }

  // The local copy's path, kept only when the residency says the copy is
  // complete; anything but an object there is no copy.
  static Status residency(simdjson::ondemand::value& v, Entry& e) {
    simdjson::ondemand::json_type t;
    if (v.type().get(t)) return fail(invalid());
    if (t != simdjson::ondemand::json_type::object) return ok();
    simdjson::ondemand::object o;
    if (v.get_object().get(o)) return fail(invalid());
    bool complete = false;
    std::string path;
    for (auto f : o) {
      std::string_view key;
      if (f.unescaped_key().get(key)) return fail(invalid());
      if (key == "complete") {
        bool b = false;
        if (!f.value().get_bool().get(b)) complete = b;
      } else if (key == "local_path") {
        std::string_view text;
        if (!f.value().get_string().get(text)) path = std::string(text);
      }
    }
    if (complete) e.localPath = std::move(path);
    return ok();
  }

  struct Wanted {
    std::string_view name;
    std::string Entry::*str;
    std::optional<std::string> Entry::*opt;
  };
  static constexpr Wanted kWanted[] = {
      {"parent_id", nullptr, &Entry::parent},   {"entry_id", &Entry::id, nullptr},
      {"projected_name", &Entry::name, nullptr}, {"kind", &Entry::kind, nullptr},
      {"logical_size_bytes", nullptr, &Entry::size}, {"entry_version", &Entry::version, nullptr},
      {"dir_coverage", nullptr, &Entry::coverage},
  };

  std::mutex mu_;
  simdjson::ondemand::parser parser_;
};

Result<std::vector<Entry>> decodeEntries(std::string& body, bool truncated, bool list) {
  if (truncated) return fail(Error(ErrUnexpectedEOF));
  static EntryDecoder decoder;
  return decoder.decode(body, list);
}

// Decodes a list of entry records as its bytes arrive, handing over each
// record once its text is complete: only the record being read is held,
// whatever the size of the list. The list's text is split at the commas
// between its items (outside strings and nested values); each item is then
// decoded on its own. An answer that is no list (null, or something wrong)
// is held whole, up to a bound, and decoded at the end.
class ListStream {
 public:
  using Each = std::function<Status(Entry&&)>;
  ListStream(const Each& each, std::size_t maxBytes) : each_(each), maxBytes_(maxBytes) {}

  // False when the list cannot go on; finish() then says why.
  bool feed(std::string_view bytes) {
    if (err_ || truncated_) return false;
    if (maxBytes_ != 0 && bytes.size() > maxBytes_ - std::min(maxBytes_, total_)) {
      truncated_ = true;
      return false;
    }
    total_ += bytes.size();
    std::size_t i = 0;
    while (i < bytes.size()) {
      const char c = bytes[i];
      switch (at_) {
        case At::Start:
          if (isSpace(c)) {
            ++i;
          } else if (c == '[') {
            at_ = At::Items;
            ++i;
          } else {
            at_ = At::Whole;
          }
          break;
        case At::Whole:
          if (whole_.size() + (bytes.size() - i) > kMaxItem) return stop(EntryDecoder::invalid());
          whole_.append(bytes.substr(i));
          return true;
        case At::Items:
          if (isSpace(c)) {
            ++i;
          } else if (c == ']' && !afterComma_) {
            at_ = At::After;
            ++i;
          } else if (c == ',' || c == ']') {
            return stop(EntryDecoder::invalid());
          } else {
            // The item's first byte is read with the rest.
            at_ = At::Item;
            item_.clear();
            depth_ = 0;
            inString_ = escaped_ = false;
          }
          break;
        case At::Item: {
          // The run of bytes that cannot end the item goes in at once.
          std::size_t end = i;
          while (end < bytes.size() && !special(bytes[end])) ++end;
          item_.append(bytes.data() + i, end - i);
          i = end;
          if (i < bytes.size() && !step(bytes[i++])) return false;
          if (at_ == At::Item && item_.size() > kMaxItem) {
            return stop(errorf("an entry of the engine's answer is larger than {} bytes", kMaxItem));
          }
          break;
        }
        case At::After:
          if (!isSpace(c)) return stop(EntryDecoder::invalid());
          ++i;
          break;
      }
    }
    return true;
  }

  // Once the body has ended (or the transfer was stopped): why the list is
  // not complete, if it is not.
  Status finish() {
    if (err_) return fail(*err_);
    if (truncated_) return fail(Error(ErrUnexpectedEOF));
    switch (at_) {
      case At::Start:
        return fail(Error("EOF"));
      case At::Whole: {
        auto list = decodeEntries(whole_, false, true);
        if (!list) return fail(list.error());
        for (auto& e : *list) {
          if (auto st = each_(std::move(e)); !st) return st;
        }
        return ok();
      }
      case At::After:
        return ok();
      default:
        return fail(EntryDecoder::invalid());
    }
  }

 private:
  static constexpr std::size_t kMaxItem = 1 << 20;
  enum class At { Start, Whole, Items, Item, After };

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Bytes that may change the state of an item being read.
  bool special(char c) const {
    if (escaped_) return true;
    if (inString_) return c == '"' || c == '\\';
    return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',';
  }

  // One byte of an item that special() picked out; false when the list
  // cannot go on.
  bool step(char d) {
    if (inString_) {
      item_ += d;
      if (escaped_) {
        escaped_ = false;
      } else if (d == '\\') {
        escaped_ = true;
      } else if (d == '"') {
        inString_ = false;
      }
      return true;
    }
    if (depth_ == 0 && (d == ',' || d == ']')) {
      // The item ends here; so does the list at its ']'.
      if (!emit()) return false;
      at_ = d == ']' ? At::After : At::Items;
      afterComma_ = d == ',';
      return true;
    }
    item_ += d;
    if (d == '"') {
      inString_ = true;
    } else if (d == '{' || d == '[') {
      ++depth_;
    } else if ((d == '}' || d == ']') && depth_ > 0) {  // a stray one is left to the item's decoder
      --depth_;
    }
    return true;
  }

  bool stop(Error err) {
    err_ = std::move(err);
    return false;
  }

  bool emit() {
    while (!item_.empty() && isSpace(item_.back())) item_.pop_back();
    if (item_.empty()) return stop(EntryDecoder::invalid());
    Entry e;
    if (auto st = EntryDecoder::item(parser_, item_, e); !st) return stop(st.error());
    if (auto st = each_(std::move(e)); !st) return stop(st.error());
    return true;
  }

  const Each& each_;
  const std::size_t maxBytes_;  // 0 for no bound
  std::size_t total_ = 0;
  bool truncated_ = false;
  std::optional<Error> err_;
  At at_ = At::Start;
  bool afterComma_ = false;
  std::string item_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  std::string whole_;
  simdjson::ondemand::parser parser_;
};

}  // namespace

// ---- Endpoint

Result<Endpoint> ReadEndpoint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(wrap(sysError(errno), "open {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(wrap(sysError(errno), "read {}", path));
  auto j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return fail(errorf("decode {}: invalid JSON", path));
  Endpoint ep;
  if (!j.is_object()) return fail(errorf("decode {}: not an object", path));
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(errorf("decode {}: port is not an integer", path));
    auto p = it->get<std::int64_t>();
    ep.port = p < 0 || p > 65535 ? 0 : static_cast<int>(p);
  }
  if (auto it = j.find("token"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(errorf("decode {}: token is not a string", path));
    ep.token = it->get<std::string>();
  }
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) ep.pid = it->get<std::int64_t>();
  if (ep.port < 1 || ep.port > 65535 || ep.token.empty()) return fail(Error("invalid engine endpoint"));
  return ep;
}

// ---- Transport

struct Client::Pool : curlconn::Pool<Conn> {
  Pool() : curlconn::Pool<Conn>(kMaxIdle) {}
};

// What one request collects from its answer.
struct Client::Exchange {
  // Where a 200 body goes: a bounded text, or the caller's buffer.
  std::string* text = nullptr;
  std::size_t textLimit = 0;
  std::span<char> out;
  std::string_view wantVersion;  // checked before the first body byte when set
  bool anyStatus = false;        // every answer's body goes to text, none is an error
  bool jsonType = false;         // the request says "Content-Type: application/json"
  const BodySink* sink = nullptr;  // takes the body instead of text or out
  bool sinkStopped = false;

  int status = 0;
  std::string version;  // X-Corvane-Version of the final answer
  bool hasVersion = false;
  std::size_t contentLength = 0;  // as announced, 0 when not
  bool headChecked = false;
  std::string errorBody;
  std::size_t received = 0;  // body bytes of a 200 answer
  bool overflow = false;     // the body went past what was asked for
  std::optional<Error> stop;  // why the exchange was ended early
  bool unreachable = false;   // nobody listens on the daemon's port
  bool untimed = false;       // no total timeout: the context alone ends it
};

namespace {

std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Client::Exchange*>(p);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    x->status = statusOf(line);
    x->hasVersion = false;
    x->version.clear();
    x->contentLength = 0;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && equalFoldASCII(trimHeader(line.substr(0, colon)), "Content-Length")) {
    auto v = trimHeader(line.substr(colon + 1));
    std::from_chars(v.data(), v.data() + v.size(), x->contentLength);
  }
  if (colon != std::string_view::npos && equalFoldASCII(trimHeader(line.substr(0, colon)), "X-Corvane-Version")) {
    x->hasVersion = true;
    x->version = std::string(trimHeader(line.substr(colon + 1)));
  }
  return size * n;
}

// False when the head says the body must not be read.
bool checkHead(Client::Exchange* x) {
  x->headChecked = true;
  if (x->status != 200 || x->wantVersion.empty()) return true;
  if (!x->hasVersion || x->version != x->wantVersion) {
    x->stop = Error("engine returned a different file version");
    return false;
  }
  return true;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Client::Exchange*>(p);
  std::size_t len = size * n;
  if (!x->headChecked && !checkHead(x)) return CURL_WRITEFUNC_ERROR;
  // Without anyStatus, only a 200 body goes to the sink; another is the
  // error's text.
  if (x->sink && (x->anyStatus || x->status == 200)) {
    if ((*x->sink)(x->status, std::string_view(buf, len))) return len;
    x->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (x->status != 200 && !x->anyStatus) {
    std::size_t take = std::min(len, kMaxErrorBody - x->errorBody.size());
    x->errorBody.append(buf, take);
    // The rest of an error body is not needed.
    return x->errorBody.size() < kMaxErrorBody ? len : CURL_WRITEFUNC_ERROR;
  }
  if (x->text) {
    if (x->text->empty()) x->text->reserve(std::min(x->contentLength, x->textLimit));
    if (x->text->size() + len > x->textLimit) {
      x->text->append(buf, x->textLimit - x->text->size());
      x->overflow = true;
      return CURL_WRITEFUNC_ERROR;
    }
    x->text->append(buf, len);
    return len;
  }
  std::size_t room = x->out.size() - x->received;
  if (len > room) {
    x->overflow = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::memcpy(x->out.data() + x->received, buf, len);
  x->received += len;
  return len;
}

}  // namespace

namespace {

std::string baseOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string authOf(const std::string& token) { return "Authorization: Bearer " + token; }

}  // namespace

Client::Client(int port, std::string token)
    : target_(std::make_shared<const Target>(Target{baseOf(port), authOf(token)})), pool_(std::make_unique<Pool>()) {
  curlconn::initOnce();
}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Open(const std::string& endpointFile) {
  auto ep = ReadEndpoint(endpointFile);
  if (!ep) return fail(ep.error());
  auto c = New(ep->port, ep->token);
  c->endpointFile_ = endpointFile;
  return c;
}

std::shared_ptr<const Client::Target> Client::target() const {
  std::lock_guard g(mu_);
  return target_;
}

std::string Client::base() const { return target()->base; }

std::shared_ptr<const Client::Target> Client::follow(const std::shared_ptr<const Target>& was) const {
  // A file being rewritten by a starting daemon may not parse yet; the
  // request then fails as it is and the next one looks again.
  auto ep = ReadEndpoint(endpointFile_);
  if (!ep) return nullptr;
  auto now = std::make_shared<const Target>(Target{baseOf(ep->port), authOf(ep->token)});
  std::lock_guard g(mu_);
  // Another request may have moved on already.
  if (target_ != was && (target_->base != was->base || target_->auth != was->auth)) return target_;
  if (now->base == was->base && now->auth == was->auth) return nullptr;
  target_ = now;
  return now;
}

std::unique_ptr<Client> Client::New(int port, std::string token) {
  return std::unique_ptr<Client>(new Client(port, std::move(token)));
}

void Client::Close() { pool_->clear(); }

Status Client::get(const Context& ctx, const std::string& target, Exchange& x) const {
  return send(ctx, "GET", target, {}, x);
}

Status Client::send(const Context& ctx, std::string_view method, const std::string& target, std::string_view body,
                    Exchange& x) const {
  auto to = this->target();
  const Exchange blank = x;
  auto st = sendTo(ctx, *to, method, target, body, x);
  // A daemon that is gone, or that does not know our token, may have been
  // restarted: its endpoint file then names the new one.
  // (A sink that takes every answer already has the refusal's body.)
  bool refused = x.status == 401 && !(x.sink && x.anyStatus);
  if (endpointFile_.empty() || ctx.done() || !(x.unreachable || refused)) return st;
  auto next = follow(to);
  if (!next) return st;
  x = blank;
  if (x.text) x.text->clear();
  return sendTo(ctx, *next, method, target, body, x);
}

Status Client::sendTo(const Context& ctx, const Target& to, std::string_view method, const std::string& target,
                      std::string_view body, Exchange& x) const {
  const std::string url = to.base + target;
  const std::string& auth = to.auth;
  const std::string verb(method);
  auto transportErr = [&](Error cause) { return wrap(std::move(cause), "{} {}", verb, url); };
  if (auto e = ctx.err()) return fail(transportErr(*e));

  auto conn = pool_->take();
  if (!conn) return fail(Error("cannot create an HTTP handle"));
  if (conn->headersFor != auth) {
    conn->headers.reset(curl_slist_append(nullptr, auth.c_str()));
    // Appending to a list keeps its head; a failed append leaves the list as it was.
    conn->jsonHeaders.reset(curl_slist_append(nullptr, auth.c_str()));
    if (conn->jsonHeaders && (!curl_slist_append(conn->jsonHeaders.get(), "Content-Type: application/json") ||
                              !curl_slist_append(conn->jsonHeaders.get(), "Expect:"))) {
      conn->jsonHeaders.reset();
    }
    if (!conn->headers || !conn->jsonHeaders) return fail(Error("out of memory building request headers"));
    conn->headersFor = auth;
  }
  CURL* e = conn->easy.get();
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // The daemon is on this machine: a proxy named in the environment would
  // be sent the token and could not reach the loopback address anyway.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, x.untimed ? 0L : kTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.jsonType ? conn->jsonHeaders.get() : conn->headers.get());
  if (verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (verb == "POST" || !body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  const curlconn::Outcome done = curlconn::perform(ctx, *conn);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give(std::move(conn));

  const CURLcode result = done.result;
  if (done.aborted || (result != CURLE_OK && ctx.done())) return fail(transportErr(*ctx.err()));
  if (done.multiFailure) return fail(transportErr(Error(curl_multi_strerror(*done.multiFailure))));
  if (x.stop) return fail(std::move(*x.stop));
  if (!x.anyStatus && x.status != 0 && x.status != 200 && (result == CURLE_OK || result == CURLE_WRITE_ERROR)) {
    std::string msg = x.errorBody;
    return fail(errorf("engine HTTP {}: {}", x.status, msg)
                    .withPayload(std::make_shared<EngineError>(x.status, std::move(msg))));
  }
  if (x.overflow || x.sinkStopped) return ok();  // the caller decides what that means
  if (result != CURLE_OK) {
    if (result == CURLE_PARTIAL_FILE) return fail(Error(ErrUnexpectedEOF));
    x.unreachable = result == CURLE_COULDNT_CONNECT;
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    return fail(transportErr(x.unreachable ? Error::ofKind(ErrNoEngine, std::move(why)) : Error(std::move(why))));
  }
  if (!x.headChecked && !checkHead(&x)) return fail(std::move(*x.stop));
  return ok();
}

Result<Answer> Client::Call(const Context& ctx, std::string_view method, const std::string& target,
                           std::string_view body) const {
  Answer a;
  Exchange x;
  x.text = &a.body;
  x.textLimit = kMaxChildrenBody;
  x.anyStatus = true;
  x.jsonType = true;
  if (auto st = send(ctx, method, target, body, x); !st) return fail(withRequest(st.error(), method, base() + target));
  if (x.overflow) return fail(errorf("{} {}: the engine's answer is larger than {} bytes", method, target, x.textLimit));
  a.status = x.status;
  return a;
}

Result<int> Client::Stream(const Context& ctx, const std::string& target, const BodySink& sink,
                           Timing timing) const {
  Exchange x;
  x.anyStatus = true;
  x.sink = &sink;
  x.untimed = timing == Timing::Untimed;
  if (auto st = send(ctx, "GET", target, {}, x); !st) return fail(withRequest(st.error(), "GET", base() + target));
  return x.status;
}

Status Client::Health(const Context& ctx) const {
  std::string body;
  Exchange x;
  x.text = &body;
  x.textLimit = kMaxErrorBody;
  return get(ctx, "/v1/health", x);
}

Result<Entry> Client::Entry(const Context& ctx, std::string_view id) const {
  return entryAt(ctx, "/v1/entries/" + PathEscape(id));
}

Result<Entry> Client::EntryToRead(const Context& ctx, std::string_view id) const {
  return entryAt(ctx, "/v1/entries/" + PathEscape(id) + "?open=1");
}

Result<Entry> Client::entryAt(const Context& ctx, const std::string& target) const {
  std::string body;
  Exchange x;
  x.text = &body;
  x.textLimit = kMaxEntryBody;
  if (auto st = get(ctx, target, x); !st) return fail(st.error());
  auto one = decodeEntries(body, x.overflow, false);
  if (!one) return fail(one.error());
  return one->empty() ? driveclient::Entry{} : std::move(one->front());
}

namespace {

std::string childrenTarget(std::string_view id) {
  return id.empty() ? "/v1/projection/root" : "/v1/entries/" + PathEscape(id) + "/children";
}

}  // namespace

Result<std::vector<Entry>> Client::Children(const Context& ctx, std::string_view id) const {
  std::vector<driveclient::Entry> out;
  auto st = eachEntry(ctx, childrenTarget(id), kMaxChildrenBody, [&](driveclient::Entry&& e) -> Status {
    out.push_back(std::move(e));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Status Client::EachChild(const Context& ctx, std::string_view id, const EachEntry& each) const {
  return eachEntry(ctx, childrenTarget(id), 0, each);
}

Status Client::eachEntry(const Context& ctx, const std::string& target, std::size_t maxBytes,
                         const EachEntry& each) const {
  ListStream list(each, maxBytes);
  const BodySink sink = [&](int, std::string_view bytes) { return list.feed(bytes); };
  Exchange x;
  x.sink = &sink;
  if (auto st = get(ctx, target, x); !st) return st;
  return list.finish();
}

Status Client::ReadRange(const Context& ctx, std::string_view id, std::string_view version, std::int64_t offset,
                         std::span<char> out) const {
  auto length = static_cast<std::int64_t>(out.size());
  if (version.empty() || offset < 0 || length < 1 || length > kMaxRange) {
    return fail(Error("invalid versioned range"));
  }
  // Keys in alphabetical order, as Go's url.Values encodes them.
  std::string target = "/v1/entries/" + PathEscape(id) + "/range?length=" + std::to_string(length) +
                       "&offset=" + std::to_string(offset) + "&version=" + QueryEscape(version);
  Exchange x;
  x.out = out;
  x.wantVersion = version;
  if (auto st = get(ctx, target, x); !st) return st;
  if (x.overflow || x.received != out.size()) return fail(Error(ErrUnexpectedEOF));
  return ok();
}

Result<std::string> Client::ReadRange(const Context& ctx, std::string_view id, std::string_view version,
                                      std::int64_t offset, std::int64_t length) const {
  if (length < 1 || length > kMaxRange) return fail(Error("invalid versioned range"));
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (auto st = ReadRange(ctx, id, version, offset, std::span<char>(bytes)); !st) return fail(st.error());
  return bytes;
}

}  // namespace corvane::driveclient
