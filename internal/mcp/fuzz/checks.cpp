#include "mcp/fuzz/checks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/log.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace corvane::mcp::fuzz {

namespace {

using nlohmann::json;

// A memory file holding the bytes, read from its start.
UniqueFd memFile(std::string_view bytes) {
  UniqueFd fd(::memfd_create("mcp-fuzz", MFD_CLOEXEC));
  if (!fd) return {};
  for (std::string_view rest = bytes; !rest.empty();) {
    auto n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

std::string readBack(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// ASCII without NUL bytes, which nlohmann/json takes for the end of input.
bool ascii(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Escapes of lone surrogates are JSON by its grammar, but nlohmann/json
// refuses them.
bool hasUnicodeEscape(std::string_view s) { return s.find("\\u") != std::string_view::npos; }

// Whether nlohmann/json reads the text; nothing when it cannot tell: it
// stops at a number beyond a double's range, which the JSON grammar allows.
std::optional<bool> nlohmannAccepts(std::string_view text) {
  try {
    auto j = json::parse(text);
    return !j.is_discarded();
  } catch (const json::out_of_range&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return false;
  }
}

// One answer object: jsonrpc "2.0", an id, and exactly one of result and
// error, the error with an integer code and a text message.
std::string checkAnswer(const json& a) {
  if (!a.is_object()) return "an answer is not an object: " + a.dump();
  if (a.value("jsonrpc", json()) != "2.0") return "an answer without jsonrpc 2.0: " + a.dump();
  if (!a.contains("id")) return "an answer without an id: " + a.dump();
  const auto& id = a["id"];
  if (!(id.is_string() || id.is_number() || id.is_null())) return "an answer with an id of another type: " + a.dump();
  if (a.contains("result") == a.contains("error")) return "an answer needs a result or an error: " + a.dump();
  if (a.contains("error")) {
    const auto& e = a["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string()) {
      return "a malformed error: " + a.dump();
    }
  }
  if (a.size() != 3) return "an answer with other keys: " + a.dump();
  return "";
}

}  // namespace

std::string CheckRequest(std::string_view text) {
  auto msg = ParseMessage(text);
  if (!msg && !is(msg.error(), ErrMalformed)) return "a failure that is not a parse error: " + msg.error().message();

  // The stream reader sees the same text as one value exactly when the
  // parser does (a top-level number is left to the parser by the reader).
  UniqueFd fd = memFile(text);
  if (!fd) return "";
  std::vector<std::string> items;
  // A small buffer: values cross many reads.
  Reader reader(fd.get(), Reader::kMaxMessage, 7);
  for (int i = 0; i < 64; ++i) {
    auto v = reader.Next();
    if (!v) {
      items.push_back("!" + v.error().message());
      continue;
    }
    if (!*v) break;
    items.push_back(**v);
  }
  fd.reset();
  const auto whole = trim(text);
  const bool oneValue = items.size() == 1 && items[0] == whole;
  const bool number = !whole.empty() && (whole.front() == '-' || (whole.front() >= '0' && whole.front() <= '9'));
  if (msg && !oneValue) return fmt::format("the parser read one message that the reader split into {} items", items.size());
  if (!msg && oneValue && !number && msg.error().message() != "invalid UTF-8") {
    return "the reader passed a value the parser refused: " + msg.error().message();
  }

  // JSON as nlohmann/json knows it, for ASCII text.
  if (ascii(text) && !hasUnicodeEscape(text)) {
    const auto accepted = nlohmannAccepts(text);
    if (accepted && msg && !*accepted) return "parsed text that is not JSON";
    if (accepted && !msg && *accepted && msg.error().message() != "exceeded max depth") {
      return "refused JSON: " + msg.error().message();
    }
  }

  if (!msg) return "";
  for (const auto& req : msg->requests) {
    if (req.invalid.empty()) {
      if (req.jsonrpc != "2.0") return "a valid request without jsonrpc 2.0";
    }
    if (req.id) {
      auto answer = ResultJSON(*req.id, "{}");
      if (!hasUnicodeEscape(text)) {
        auto a = json::parse(answer, nullptr, false);
        if (a.is_discarded()) {
          if (nlohmannAccepts(answer).value_or(true) == false) return "an answer that is not JSON: " + answer;
        } else if (auto broken = checkAnswer(a); !broken.empty()) {
          return broken;
        }
      }
    }
  }
  return "";
}

std::string CheckServe(std::string_view input) {
  UniqueFd in = memFile(input);
  UniqueFd out(::memfd_create("mcp-fuzz-out", MFD_CLOEXEC));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (!in || !out || devnull == nullptr) {
    if (devnull) std::fclose(devnull);
    return "";
  }
  Logger log(devnull, "");
  Options opts{Catalogue(), []() -> Result<std::unique_ptr<Link>> { return fail(Error("engine not running")); }, 13};
  const int status = Serve(in.get(), out.get(), log, opts);
  const std::string written = readBack(out.get());
  in.reset();
  out.reset();
  std::fclose(devnull);
  if (status != 0) return fmt::format("serving ended with status {}", status);

  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) return "an empty answer line";
    if (line.find_first_of("<>&") != std::string::npos) return "an answer with HTML characters: " + line;
    if (hasUnicodeEscape(input)) continue;
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      if (nlohmannAccepts(line).value_or(true) == false) return "an answer line that is not JSON: " + line;
      continue;  // an id beyond a double's range, echoed
    }
    if (j.is_array()) {
      if (j.empty()) return "an empty batch answer";
      for (const auto& a : j) {
        if (auto broken = checkAnswer(a); !broken.empty()) return broken;
      }
    } else if (auto broken = checkAnswer(j); !broken.empty()) {
      return broken;
    }
  }
  if (!written.empty() && written.back() != '\n') return "an answer line without its newline";
  return "";
}

}  // namespace corvane::mcp::fuzz
