// Catalogue and reading routes, the acquisition workflow (selections, plans,
// approvals, goals), the semantic agent's ask routes and the shutdown route.
// Handlers are thin: read the request, call one engine operation, write its
// result.
#include "api/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <sstream>

#include "api/fileserve.h"
#include "base/fd.h"
#include "engine/acquire_json.h"
#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "engine/retention_json.h"
#include "engine/share.h"
#include "ref/json.h"
#include "ref/paste.h"
#include "semantic/coordinator.h"
#include "sizes/sizes.h"

namespace corvane::api {

namespace {

using nlohmann::ordered_json;

// The engine's list as it is: null when there is none.
template <class T>
ordered_json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  ordered_json j = ordered_json::array();
  for (const auto& v : items) j.push_back(v);
  return j;
}

ordered_json workJSON(const engine::WorkItem& w) {
  ordered_json j{{"id", w.ID}, {"kind", w.Kind}, {"label", w.Label}, {"bytes_done", w.Done}, {"bytes_total", w.Total}};
  if (w.Percent) j["percent"] = *w.Percent;
  return j;
}

ref::Hosts refHosts(const engine::Engine& e) {
  return ref::Hosts{e.hosts().ipfsGatewayHost, e.hosts().internetArchiveHosts};
}

// The answers to attaching or editing a source that the handler decides.
void writeSourceErr(Response& res, const Error& err) {
  if (const auto* dup = err.payload<engine::DuplicateError>()) {
    writeJSON(res, 409, {{"code", "duplicate"}, {"error", "This source is already saved."}, {"existing", dup->Existing}});
    return;
  }
  if (is(err, engine::ErrUnsupportedLink)) {
    writeJSON(res, 400, {{"error", err.message()}, {"code", "unsupported"}});
    return;
  }
  writeErr(res, err);
}

// A decoded body that must be an object (or null); writes the failure.
std::optional<nlohmann::json> bodyObject(const Request& req, Response& res) {
  auto body = decode(req);
  if (!body) {
    writeErr(res, body.error());
    return std::nullopt;
  }
  if (auto st = needObject(*body); !st) {
    writeErr(res, st.error());
    return std::nullopt;
  }
  return std::move(*body);
}

// Reads string fields; the first failure is written and stops.
bool readStrings(const nlohmann::json& body, Response& res,
                 std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (auto [key, out] : fields) {
    auto v = stringField(body, key);
    if (!v) {
      writeErr(res, v.error());
      return false;
    }
    *out = std::move(*v);
  }
  return true;
}

int atoiOrZero(const std::string& s) {
  auto v = parseInt64(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

template <class T>
void writeResult(Response& res, int status, const Result<T>& r) {
  if (!r) {
    writeErr(res, r.error());
    return;
  }
  writeJSON(res, status, *r);
}

// ---- Sources

void parsePaste(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string text;
  if (!readStrings(*body, res, {{"text", &text}})) return;
  auto paste = ref::ParsePaste(text, refHosts(e));
  if (!paste) {
    writeJSON(res, 400, {{"error", paste.error().message()}, {"code", "paste_limit"}});
    return;
  }
  std::int64_t saved = 0, fresh = 0, invalid = 0;
  ordered_json records = ordered_json::array();
  for (const auto& rec : paste->Records) {
    ordered_json j = rec;
    bool already = false;
    if (!rec.Issue.empty()) {
      ++invalid;
    } else if (rec.Reference) {
      // A failed look-up shows the link as new; attaching it tells the truth.
      auto known = e.IsSaved(req.ctx, rec.Reference->Identity);
      already = known && *known;
      ++(already ? saved : fresh);
    }
    j["already_saved"] = already;
    records.push_back(std::move(j));
  }
  writeJSON(res, 200,
            {{"already_saved", saved}, {"fatal", paste->Problem}, {"invalid", invalid}, {"new", fresh},
             {"records", std::move(records)}});
}

void bulkAttach(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string text, importID;
  if (!readStrings(*body, res, {{"text", &text}, {"import_id", &importID}})) return;
  auto paste = ref::ParsePaste(text, refHosts(e));
  if (!paste) {
    writeJSON(res, 400, {{"error", paste.error().message()}, {"code", "paste_limit"}});
    return;
  }
  std::vector<ref::Record> kept;
  for (auto& rec : paste->Records) {
    if (rec.Reference && rec.Issue.empty()) kept.push_back(std::move(rec));
  }
  writeJSON(res, 201, e.AttachMany(req.ctx, importID, kept));
}

void exportSources(engine::Engine& e, Request& req, Response& res) {
  auto sources = e.ListSources(req.ctx);
  if (!sources) {
    writeErr(res, sources.error());
    return;
  }
  std::vector<ref::Record> records;
  for (const auto& s : *sources) {
    auto parsed = ref::Parse(s.Input, refHosts(e));
    if (!parsed) continue;
    ref::Record rec;
    rec.Reference = std::move(*parsed);
    rec.Description = s.Description.empty() ? s.Label : s.Description;
    records.push_back(std::move(rec));
  }
  res.status = 200;
  res.set("Content-Type", "text/csv; charset=utf-8");
  res.body = ref::SerializeCSV(records);
}

void attachSource(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string input, label, description;
  if (!readStrings(*body, res, {{"input", &input}, {"label", &label}, {"description", &description}})) return;
  auto s = e.AttachSource(req.ctx, input, description.empty() ? label : description);
  if (!s) {
    writeSourceErr(res, s.error());
    return;
  }
  writeJSON(res, 201, *s);
}

void editSource(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  auto description = optStringField(*body, "description");
  if (!description) return writeErr(res, description.error());
  auto link = optStringField(*body, "link");
  if (!link) return writeErr(res, link.error());
  auto s = e.UpdateSource(req.ctx, req.pathValue("id"), *description, *link);
  if (!s) {
    writeSourceErr(res, s.error());
    return;
  }
  writeJSON(res, 200, *s);
}

// ---- Entries

void projectionChanges(engine::Engine& e, Request& req, Response& res) {
  auto after = parseInt64(req.query("after"));
  if (!after || *after < 0) {
    writeJSON(res, 400, {{"error", "invalid projection cursor"}, {"code", ""}});
    return;
  }
  writeResult(res, 200, e.ProjectionChanges(req.ctx, *after, 1000));
}

void resolvePath(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  auto path = stringListField(*body, "path");
  if (!path) return writeErr(res, path.error());
  writeResult(res, 200, e.ResolveProjectedPath(req.ctx, *path));
}

// The body of an answer whose length is known in advance is streamed from
// its first bytes on (when the server offers a stream); otherwise it is held
// in res.body. Origins hand bytes over in small pieces, so they are passed
// on in pieces of kPiece: each one crosses to the connection's thread.
class BodyWriter final : public source::ByteWriter {
 public:
  BodyWriter(Response& res, std::optional<std::int64_t> length)
      : res_(res), length_(length), pending_(workerBuffer()) {
    pending_.clear();
  }

  Status write(const char* data, std::size_t n) override {
    if (!res_.stream || !length_) {
      res_.body.append(data, n);
      return ok();
    }
    // A piece already whole in the caller's buffer goes out from there.
    if (pending_.empty() && n >= kPiece) return send(data, n);
    pending_.append(data, n);
    return pending_.size() >= kPiece ? flush() : ok();
  }

  // Sends what is still pending. A whole body that never filled a piece
  // goes out with its head in one write instead of as a stream; a short one
  // is still streamed, so that the connection closes on it rather than
  // announce fewer bytes.
  Status finish() {
    if (res_.stream && length_ && !res_.stream->started() &&
        pending_.size() == static_cast<std::size_t>(*length_)) {
      res_.body.assign(pending_);
      pending_.clear();
      return ok();
    }
    return flush();
  }

  // Sends what is still pending.
  Status flush() override {
    if (pending_.empty()) return ok();
    auto st = send(pending_.data(), pending_.size());
    pending_.clear();
    return st;
  }

 private:
  Status send(const char* data, std::size_t n) {
    if (!res_.stream->started()) {
      if (auto st = res_.stream->begin(res_, static_cast<std::uint64_t>(*length_)); !st) return st;
    }
    return res_.stream->write(data, n);
  }

  static constexpr std::size_t kPiece = 256 << 10;

  // Each worker thread keeps one buffer for all its answers: a fresh one per
  // answer would cost page faults on every piece.
  static std::string& workerBuffer() {
    thread_local std::string buf = [] {
      std::string b;
      b.reserve(2 * kPiece);
      return b;
    }();
    return buf;
  }

  Response& res_;
  std::optional<std::int64_t> length_;
  std::string& pending_;
};

// A folder's children, written page by page as the pages are read: a folder
// of any size holds one page of entries and one page of text at a time.
// The answer goes out in chunks once the first page is there, so an unknown
// or file ID is still answered with its error; a failure after that cuts
// the answer short.
void children(engine::Engine& e, Request& req, Response& res) {
  std::string text = "[";
  bool first = true;
  bool streaming = false;
  auto listed = e.EachChildPage(req.ctx, req.pathValue("id"), [&](std::vector<engine::EntryView>& views) -> Result<void> {
    for (const auto& v : views) {
      if (!first) text += ',';
      first = false;
      engine::appendEntryJSON(text, v);
    }
    if (!res.stream) return ok();  // no stream offered: one whole answer
    if (!streaming) {
      res.status = 200;
      res.set("Content-Type", "application/json");
      if (auto st = res.stream->beginChunked(res); !st) return st;
      streaming = true;
    }
    auto st = res.stream->write(text.data(), text.size());
    text.clear();
    return st;
  });
  if (!listed) {
    if (streaming) return;  // the head went out: the answer ends short
    return writeErr(res, listed.error());
  }
  text += "]";
  if (!streaming) return writeJSONText(res, 200, std::move(text));
  text += '\n';
  if (auto st = res.stream->write(text.data(), text.size()); !st) return;
  (void)res.stream->end();
}

void readRange(engine::Engine& e, Request& req, Response& res) {
  auto offset = parseInt64(req.query("offset"));
  auto length = parseInt64(req.query("length"));
  if (!offset || !length || *offset < 0 || *length < 1 || *length > engine::Engine::kMaxRange) {
    writeJSON(res, 400, {{"error", "invalid byte range"}});
    return;
  }
  auto id = req.pathValue("id");
  auto entry = e.Entry(req.ctx, id);
  if (!entry) return writeErr(res, entry.error());
  std::string version = req.query("version");
  if (version.empty()) version = entry->VersionID;

  res.status = 200;
  res.set("Content-Type", "application/octet-stream");
  res.set("X-Corvane-Range-Offset", std::to_string(*offset));
  res.set("X-Corvane-Version", version);
  // With the size known the answer's length is too, and the bytes are sent
  // as they arrive; bytes past the catalogued size are not this version's.
  std::int64_t want = *length;
  std::optional<std::int64_t> announce;
  if (entry->Size && *entry->Size > *offset) {
    want = std::min(want, *entry->Size - *offset);
    announce = want;
  }
  BodyWriter body(res, announce);
  auto got = e.ReadRangeVersion(req.ctx, std::move(*entry), version, *offset, want, body);
  if (!got.err) {
    if (auto st = body.finish(); !st) got.err = st.error();
  }
  if (got.err) {
    // Once bytes are out the status is too: the short body closes the
    // connection, which the client sees as a failed read.
    if (res.stream && res.stream->started()) return;
    res.headers.clear();
    if (is(*got.err, source::ErrRepresentationChanged)) {
      writeJSON(res, 409, {{"error", "file version is no longer available"}});
      return;
    }
    writeErr(res, *got.err);
  }
}

void search(engine::Engine& e, Request& req, Response& res) {
  writeResult(res, 200, e.Search(req.ctx, req.query("source"), req.query("q"), atoiOrZero(req.query("limit"))));
}


// ---- Whole files

void entryContent(engine::Engine& e, Request& req, Response& res) {
  auto path = e.LocalVersion(req.ctx, req.pathValue("id"), req.query("version"));
  if (!path) return writeErr(res, path.error());
  e.WarmAfter(req.pathValue("id"));
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return writeErr(res, wrap(sysError(errno), "open {}", *path));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return writeErr(res, wrap(sysError(errno), "stat {}", *path));

  res.set("Content-Type", "application/octet-stream");
  res.set("X-Corvane-Local-Path", *path);
  if (req.hasQuery("version")) res.set("X-Corvane-Version", req.query("version"));
  serveFile(req, res, fd.get(), static_cast<std::int64_t>(st.st_size), st.st_mtime, engine::Engine::kMaxRange);
}

void materialize(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string destination, version;
  if (!readStrings(*body, res, {{"destination", &destination}, {"version", &version}})) return;
  auto n = e.MaterializeVersion(req.ctx, req.pathValue("id"), version, destination);
  if (!n) return writeErr(res, n.error());
  writeJSON(res, 200, {{"bytes", *sizes::WireMaybe(*n)}});
}

void progress(engine::Engine& e, Request& req, Response& res) {
  auto p = e.TransferProgress(req.ctx, req.pathValue("id"));
  if (!p) return writeErr(res, p.error());
  ordered_json total = nullptr;
  if (auto t = sizes::WireMaybe(p->Total)) total = *t;
  writeJSON(res, 200, {{"bytes_done", *sizes::WireMaybe(p->Done)}, {"bytes_total", std::move(total)}});
}


// ---- Acquisition bodies

// The body again with its objects' keys in the order they were sent, so that
// JSON values stored verbatim (interpretations, reasons) keep their shape.
// Called only after decode succeeded on the same body.
ordered_json orderedBody(const Request& req) {
  std::istringstream in(req.body);
  ordered_json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  return j;
}

// A JSON value kept as compact text; an absent or null value is empty.
std::string rawText(const ordered_json& body, std::string_view key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  return engine::jsonText(*it);
}

Result<std::int64_t> intField(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return fail(errorf("json: cannot unmarshal {} into field {} of type int64", it->dump(), key));
}

Result<bool> boolField(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(errorf("json: cannot unmarshal {} into field {} of type bool", it->dump(), key));
  return it->get<bool>();
}

// The array under key (empty when absent or null); anything else fails.
Result<ordered_json> arrayField(const ordered_json& body, std::string_view key) {
  if (!body.is_object()) return ordered_json::array();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return ordered_json::array();
  if (!it->is_array()) return fail(errorf("json: cannot unmarshal {} into field {} of type array", it->dump(), key));
  return *it;
}

Result<std::string> orderedString(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("json: cannot unmarshal {} into field {} of type string", it->dump(), key));
  return it->get<std::string>();
}

Result<std::vector<engine::MemberInput>> memberInputs(const ordered_json& body, std::string_view key) {
  auto list = arrayField(body, key);
  if (!list) return fail(list.error());
  std::vector<engine::MemberInput> out;
  for (const auto& m : *list) {
    if (m.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!m.is_object()) return fail(errorf("json: cannot unmarshal {} into a member of {}", m.dump(), key));
    auto id = orderedString(m, "entry_id");
    if (!id) return fail(id.error());
    auto status = orderedString(m, "status");
    if (!status) return fail(status.error());
    out.push_back({std::move(*id), std::move(*status), rawText(m, "reason")});
  }
  return out;
}

Result<std::vector<engine::Unresolved>> unresolvedItems(const ordered_json& list) {
  std::vector<engine::Unresolved> out;
  for (const auto& u : list) {
    if (u.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!u.is_object()) return fail(errorf("json: cannot unmarshal {} into an unresolved item", u.dump()));
    auto outcome = orderedString(u, "outcome");
    if (!outcome) return fail(outcome.error());
    out.push_back({rawText(u, "requested"), std::move(*outcome), rawText(u, "detail")});
  }
  return out;
}

// Decodes the body twice over: checked and typed, and in sent order for the
// verbatim values. Writes the failure and gives nothing.
struct AcqBody {
  nlohmann::json typed;
  ordered_json ordered;
};
std::optional<AcqBody> acqBody(const Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return std::nullopt;
  return AcqBody{std::move(*body), orderedBody(req)};
}

template <class T>
bool take(Result<T> r, Response& res, T& out) {
  if (!r) {
    writeErr(res, r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// ---- Selections, plans, goals and approvals

void createSelection(engine::Engine& e, Request& req, Response& res) {
  auto body = acqBody(req, res);
  if (!body) return;
  std::string origin;
  std::vector<engine::MemberInput> members;
  if (!take(stringField(body->typed, "origin"), res, origin)) return;
  if (!take(memberInputs(body->ordered, "members"), res, members)) return;
  writeResult(res, 201,
              e.CreateSelection(req.ctx, origin, rawText(body->ordered, "interpretation"), members, {}));
}

void reviseSelection(engine::Engine& e, Request& req, Response& res) {
  auto body = acqBody(req, res);
  if (!body) return;
  engine::Revision rev;
  if (!take(intField(body->typed, "expected_revision"), res, rev.ExpectedRevision)) return;
  if (!take(memberInputs(body->ordered, "add"), res, rev.Add)) return;
  if (!take(stringListField(body->typed, "remove_entry_ids"), res, rev.Remove)) return;
  if (auto it = body->typed.find("set_status"); body->typed.is_object() && it != body->typed.end() && !it->is_null()) {
    if (!it->is_object()) return writeErr(res, errorf("json: cannot unmarshal {} into field set_status", it->dump()));
    for (const auto& [id, status] : it->items()) {
      if (!status.is_string()) {
        return writeErr(res, errorf("json: cannot unmarshal {} into a status of set_status", status.dump()));
      }
      rev.SetStatus[id] = status.get<std::string>();
    }
  }
  // Present, even as an empty list, replaces the unresolved list; absent or
  // null keeps it.
  if (auto it = body->ordered.find("unresolved");
      body->ordered.is_object() && it != body->ordered.end() && !it->is_null()) {
    if (!it->is_array()) return writeErr(res, errorf("json: cannot unmarshal {} into field unresolved", it->dump()));
    std::vector<engine::Unresolved> items;
    if (!take(unresolvedItems(*it), res, items)) return;
    rev.Unresolved = std::move(items);
  }
  rev.Interpretation = rawText(body->ordered, "interpretation");
  writeResult(res, 200, e.ReviseSelection(req.ctx, req.pathValue("id"), rev));
}

void estimatePlan(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string selection, intent;
  std::int64_t revision = 0;
  if (!readStrings(*body, res, {{"selection_id", &selection}, {"intent", &intent}})) return;
  if (!take(intField(*body, "revision"), res, revision)) return;
  writeResult(res, 201, e.Estimate(req.ctx, selection, revision, intent));
}

void approvePlan(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string ref;
  if (!readStrings(*body, res, {{"approval_ref", &ref}})) return;
  writeResult(res, 200, e.Approve(req.ctx, req.pathValue("id"), ref));
}

void submitPlan(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string key;
  if (!readStrings(*body, res, {{"idempotency_key", &key}})) return;
  writeResult(res, 202, e.Submit(req.ctx, req.pathValue("id"), key));
}

// The body is optional: none, or one that does not decode, leaves the keep
// rules in place.
void cancelGoal(engine::Engine& e, Request& req, Response& res) {
  bool removeKeep = false;
  if (auto body = decode(req); body) {
    if (auto v = boolField(*body, "remove_keep"); v) removeKeep = *v;
  }
  writeResult(res, 200, e.CancelGoal(req.ctx, req.pathValue("id"), removeKeep));
}

void requestApproval(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string plan, reason, client;
  if (!readStrings(*body, res, {{"plan_id", &plan}, {"reason", &reason}, {"client", &client}})) return;
  writeResult(res, 201, e.RequestApproval(req.ctx, plan, client, reason));
}

void decideApproval(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  bool approve = false;
  if (!take(boolField(*body, "approve"), res, approve)) return;
  writeResult(res, 200, e.DecideApproval(req.ctx, req.pathValue("id"), approve));
}

// ---- Retention: keep rules, eviction, the storage ledger, retained files

void keepFolder(engine::Engine& e, Request& req, Response& res) {
  writeResult(res, 200, e.KeepFolder(req.ctx, req.pathValue("id")));
}

// The request is the person's approval: selected, estimated, approved and
// submitted in one step.
void keepEntries(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::vector<std::string> ids;
  std::string origin;
  if (!take(stringListField(*body, "entry_ids"), res, ids)) return;
  if (!readStrings(*body, res, {{"origin", &origin}})) return;
  if (origin.empty()) origin = "manual";
  writeResult(res, 202, e.KeepEntries(req.ctx, origin, ids, "app-keep-local"));
}

void removeKeepRule(engine::Engine& e, Request& req, Response& res) {
  auto left = e.RemoveKeepRule(req.ctx, req.pathValue("id"));
  if (!left) return writeErr(res, left.error());
  ordered_json reasons = ordered_json::array();
  for (const auto& k : *left) reasons.push_back(k);
  writeJSON(res, 200, {{"remaining_retention_reasons", reasons}});
}

void retainedFiles(engine::Engine& e, Request& req, Response& res) {
  auto files = e.RetainedFiles(req.ctx, req.query("removed") == "1");
  if (!files) return writeErr(res, files.error());
  ordered_json j = ordered_json::array();
  for (const auto& f : *files) j.push_back(f);
  writeJSON(res, 200, j);
}

// The files written before a failure stay on disk; the answer is the error.
void exportRetained(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  std::vector<std::string> ids;
  std::string destination;
  if (!take(stringListField(*body, "entry_ids"), res, ids)) return;
  if (!readStrings(*body, res, {{"destination", &destination}})) return;
  auto done = e.ExportRetained(req.ctx, ids, destination);
  if (done.Err) return writeErr(res, *done.Err);
  writeJSON(res, 200, {{"copied", done.Copied}});
}

void activity(engine::Engine& e, Request& req, Response& res) {
  auto items = e.Activity(req.ctx, 50);
  if (!items) return writeErr(res, items.error());
  ordered_json j = ordered_json::array();
  for (const auto& a : *items) j.push_back(a);
  writeJSON(res, 200, j);
}

// Adds routes whose handlers take the engine: on(method, pattern, handler).
struct EngineRoute {
  Router& r;
  engine::Engine& e;
  void operator()(std::string method, std::string_view pattern,
                  void (*fn)(engine::Engine&, Request&, Response&)) const {
    r.handle(std::move(method), pattern, [&e = e, fn](Request& req, Response& res) { fn(e, req, res); });
  }
};

void addRetentionRoutes(Router& r, engine::Engine& e) {
  const EngineRoute on{r, e};
  on("POST", "/v1/keep", keepEntries);
  on("DELETE", "/v1/keep-rules/{id}", removeKeepRule);
  on("GET", "/v1/eviction", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.PlanEviction(req.ctx));
  });
  on("POST", "/v1/free-up-space", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.FreeUpSpace(req.ctx));
  });
  on("GET", "/v1/retained", retainedFiles);
  on("POST", "/v1/retained/export", exportRetained);
  on("GET", "/v1/activity", activity);
  on("GET", "/v1/storage", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.Storage(req.ctx));
  });
}

}  // namespace

void addCatalogueRoutes(Router& r, engine::Engine& e) {
  const EngineRoute on{r, e};
  on("GET", "/v1/health", [](engine::Engine& e, Request&, Response& res) {
    writeJSON(res, 200, {{"device_id", e.config().DeviceID}, {"ok", true}, {"product", "Corvane"}});
  });
  on("GET", "/v1/work", [](engine::Engine& e, Request&, Response& res) {
    auto items = e.work().list();
    ordered_json j = items.empty() ? ordered_json(nullptr) : ordered_json::array();
    for (const auto& w : items) j.push_back(workJSON(w));
    writeJSON(res, 200, j);
  });
  on("GET", "/v1/status", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.StatusView(req.ctx));
  });

  on("GET", "/v1/sources", [](engine::Engine& e, Request& req, Response& res) {
    auto s = e.ListSources(req.ctx);
    if (!s) return writeErr(res, s.error());
    ordered_json j = ordered_json::array();
    for (const auto& v : *s) j.push_back(v);
    writeJSON(res, 200, j);
  });
  on("POST", "/v1/sources", attachSource);
  on("GET", "/v1/sources/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.Source(req.ctx, req.pathValue("id")));
  });
  on("PATCH", "/v1/sources/{id}", editSource);
  on("DELETE", "/v1/sources/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.RemoveSource(req.ctx, req.pathValue("id")));
  });
  on("POST", "/v1/sources/parse", parsePaste);
  on("POST", "/v1/sources/bulk", bulkAttach);
  on("GET", "/v1/sources/export", exportSources);

  on("GET", "/v1/projection/root", [](engine::Engine& e, Request& req, Response& res) {
    auto kids = e.RootChildren(req.ctx);
    if (!kids) return writeErr(res, kids.error());
    if (kids->empty()) return writeJSON(res, 200, nullptr);
    writeJSONText(res, 200, engine::entriesJSON(*kids));
  });
  on("GET", "/v1/projection/revision", [](engine::Engine& e, Request& req, Response& res) {
    auto rev = e.ProjectionRevision(req.ctx);
    if (!rev) return writeErr(res, rev.error());
    writeJSON(res, 200, {{"revision", *rev}});
  });
  on("GET", "/v1/projection/changes", projectionChanges);
  on("POST", "/v1/projection/resolve", resolvePath);

  on("GET", "/v1/entries/{id}", [](engine::Engine& e, Request& req, Response& res) {
    auto entry = e.Entry(req.ctx, req.pathValue("id"));
    if (!entry) return writeErr(res, entry.error());
    // open=1: a reader is opening the file (the mount does); the files after
    // it are warmed as they would be after its first read, which may never
    // reach the engine when the mount reads a local copy itself.
    if (req.query("open") == "1" && entry->Kind == "file") e.WarmAfter(entry->ID);
    std::string text;
    engine::appendEntryJSON(text, *entry);
    writeJSONText(res, 200, std::move(text));
  });
  on("GET", "/v1/entries/{id}/children", children);
  on("GET", "/v1/entries/by-path", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.EntryByPath(req.ctx, req.query("source"), req.query("path")));
  });
  on("POST", "/v1/entries/{id}/prepare", [](engine::Engine& e, Request& req, Response& res) {
    auto r = e.PrepareScope(req.ctx, req.pathValue("id"));
    if (!r) return writeErr(res, r.error());
    writeJSON(res, 202, {{"state", "queued"}});
  });
  on("GET", "/v1/entries/{id}/range", readRange);
  on("GET", "/v1/entries/{id}/manifest", [](engine::Engine& e, Request& req, Response& res) {
    auto files = e.Manifest(req.ctx, req.pathValue("id"), atoiOrZero(req.query("limit")));
    if (!files) return writeErr(res, files.error());
    writeJSON(res, 200, listOrNull(*files));
  });
  on("GET", "/v1/entries/{id}/content", entryContent);
  on("POST", "/v1/entries/{id}/materialize", materialize);
  on("GET", "/v1/entries/{id}/progress", progress);
  on("GET", "/v1/search", search);
  on("POST", "/v1/entries/{id}/keep", keepFolder);
}

namespace {

// ---- Sharing

void copyLink(engine::Engine& e, Request& req, Response& res) {
  auto body = bodyObject(req, res);
  if (!body) return;
  engine::CopyRequest cr;
  if (!readStrings(*body, res, {{"shared_id", &cr.sharedID}, {"entry_id", &cr.entryID},
                                {"local_path", &cr.localPath}, {"name", &cr.name}})) {
    return;
  }
  for (auto [key, out] : {std::pair<std::string_view, bool*>{"host", &cr.host}, {"enable_sharing", &cr.enableSharing}}) {
    auto v = boolField(*body, key);
    if (!v) return writeErr(res, v.error());
    *out = *v;
  }
  // Absent differs from false: absent records the item.
  if (body->is_object() && body->contains("declare") && !(*body)["declare"].is_null()) {
    auto v = boolField(*body, "declare");
    if (!v) return writeErr(res, v.error());
    cr.declare = *v;
  }
  writeResult(res, 200, e.CopyLink(req.ctx, cr));
}

// The flag of an optional body: a missing or empty body is false.
// strict: a body that is there but malformed fails (400) instead of
// counting as false.
std::optional<bool> optionalFlag(const Request& req, Response& res, std::string_view key, bool strict) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos && !req.bodyTooLarge) return false;
  auto body = decode(req);
  Result<bool> v = body ? (body->is_object() || body->is_null() ? boolField(*body, key)
                                                               : Result<bool>(fail(Error("the body is not an object"))))
                        : Result<bool>(fail(body.error()));
  if (v) return *v;
  if (!strict) return false;
  writeErr(res, engine::invalidInput("the body must be a JSON object with a boolean \"" + std::string(key) +
                                     "\": " + v.error().message()));
  return std::nullopt;
}

void addShareRoutes(Router& r, engine::Engine& e) {
  const EngineRoute on{r, e};
  on("POST", "/v1/share/copy", copyLink);
  on("GET", "/v1/share", [](engine::Engine& e, Request& req, Response& res) {
    auto items = e.SharedItems(req.ctx);
    if (!items) return writeErr(res, items.error());
    writeJSON(res, 200, listOrNull(*items));
  });
  on("GET", "/v1/share/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.Shared(req.ctx, req.pathValue("id")));
  });
  // A missing or malformed body stops sharing the item.
  on("POST", "/v1/share/{id}/provision", [](engine::Engine& e, Request& req, Response& res) {
    const bool start = *optionalFlag(req, res, "on", false);
    const auto id = req.pathValue("id");
    writeResult(res, 200, start ? e.ShareFromThisComputer(req.ctx, id) : e.StopSharingItem(req.ctx, id));
  });
  // A missing body allows serving again; a malformed one never lifts a
  // block by accident.
  on("POST", "/v1/share/{id}/never", [](engine::Engine& e, Request& req, Response& res) {
    auto never = optionalFlag(req, res, "never", true);
    if (!never) return;
    const auto id = req.pathValue("id");
    writeResult(res, 200, *never ? e.NeverServe(req.ctx, id) : e.AllowServing(req.ctx, id));
  });
  on("GET", "/v1/share/{id}/discovery", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.SharedDiscoveryStatus(req.ctx, req.pathValue("id")));
  });
  on("GET", "/v1/share/{id}/local", [](engine::Engine& e, Request& req, Response& res) {
    auto link = e.LocalGatewayLink(req.ctx, req.pathValue("id"));
    if (!link) return writeErr(res, link.error());
    writeJSON(res, 200, {{"link", *link}});
  });
  on("POST", "/v1/share/{id}/latest", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.ShareLatestVersion(req.ctx, req.pathValue("id")));
  });
  on("DELETE", "/v1/share/{id}", [](engine::Engine& e, Request& req, Response& res) {
    const auto id = req.pathValue("id");
    if (auto r = e.RemoveShared(req.ctx, id); !r) return writeErr(res, r.error());
    writeJSON(res, 200, {{"removed", id}});
  });
}

}  // namespace

namespace {

// Peers of IPFS collections: the remembered ones, and a connection the
// person asks for.
void addPeerRoutes(Router& r, engine::Engine& e) {
  const EngineRoute on{r, e};
  on("GET", "/v1/peers", [](engine::Engine& e, Request& req, Response& res) {
    auto peers = e.Peers(req.ctx, req.query("source"));
    if (!peers) return writeErr(res, peers.error());
    writeJSON(res, 200, listOrNull(*peers));
  });
  on("POST", "/v1/peers/connect", [](engine::Engine& e, Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string address, sourceID;
    if (!readStrings(*body, res, {{"address", &address}, {"source_id", &sourceID}})) return;
    if (auto c = e.ConnectPeer(req.ctx, address, sourceID); !c) return writeErr(res, c.error());
    writeJSON(res, 200, {{"connected", true}});
  });
}

}  // namespace

// The generic settings store and the sharing gate.
void addSettingsRoutes(Router& r, engine::Engine& e) {
  const EngineRoute on{r, e};
  on("GET", "/v1/settings/{key}", [](engine::Engine& e, Request& req, Response& res) {
    auto key = req.pathValue("key");
    writeJSON(res, 200, {{"key", key}, {"value", e.setting(req.ctx, key, "")}});
  });
  on("POST", "/v1/settings/{key}", [](engine::Engine& e, Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string value;
    if (!readStrings(*body, res, {{"value", &value}})) return;
    auto key = req.pathValue("key");
    if (auto r = e.SetSetting(req.ctx, key, value); !r) return writeErr(res, r.error());
    writeJSON(res, 200, {{"key", key}, {"value", value}});
  });
  on("GET", "/v1/sharing", [](engine::Engine& e, Request& req, Response& res) {
    writeJSON(res, 200, {{"allowed", e.sharingAllowed(req.ctx)}});
  });
  // Never fails on the engine's account: the gate as now stored, and why
  // the node could not follow it.
  on("POST", "/v1/sharing", [](engine::Engine& e, Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    auto allowed = boolField(*body, "allowed");
    if (!allowed) return writeErr(res, allowed.error());
    auto applied = e.SetSharingAllowed(req.ctx, *allowed);
    ordered_json j{{"allowed", e.sharingAllowed(req.ctx)}};
    if (!applied) j["warning"] = applied.error().message();
    writeJSON(res, 200, j);
  });
}

void addDaemonRoutes(Router& r, engine::Engine& e, std::function<void()> stopSoon) {
  const EngineRoute on{r, e};
  on("POST", "/v1/selections", createSelection);
  on("GET", "/v1/selections/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.GetSelection(req.ctx, req.pathValue("id"), 0));
  });
  on("POST", "/v1/selections/{id}/revise", reviseSelection);
  on("POST", "/v1/plans", estimatePlan);
  on("GET", "/v1/plans/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.GetPlan(req.ctx, req.pathValue("id")));
  });
  on("POST", "/v1/plans/{id}/approve", approvePlan);
  on("POST", "/v1/plans/{id}/submit", submitPlan);
  on("GET", "/v1/goals/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.GoalStatus(req.ctx, req.pathValue("id")));
  });
  on("POST", "/v1/goals/{id}/cancel", cancelGoal);

  on("POST", "/v1/approvals", requestApproval);
  on("GET", "/v1/approvals", [](engine::Engine& e, Request& req, Response& res) {
    auto pending = e.PendingApprovals(req.ctx);
    if (!pending) return writeErr(res, pending.error());
    ordered_json j = ordered_json::array();
    for (const auto& a : *pending) j.push_back(a);
    writeJSON(res, 200, j);
  });
  on("POST", "/v1/approvals/{id}/decide", decideApproval);

  addRetentionRoutes(r, e);

  addSettingsRoutes(r, e);
  addPeerRoutes(r, e);
  addShareRoutes(r, e);
  addStateRoutes(r, e);

  r.handle("POST", "/v1/shutdown", [&e, stopSoon = std::move(stopSoon)](Request& req, Response& res) {
    // The node stops first; a node that would not stop is only a warning.
    auto stopped = e.StopNode(req.ctx);
    writeJSON(res, 200, {{"stopping", "true"}, {"warning", stopped ? "" : stopped.error().message()}});
    stopSoon();
  });
}

void addAgentRoutes(Router& r, semantic::Coordinator* co) {
  // Both answer 503 without the agent, before looking at the body.
  auto disabled = [co](Response& res) {
    if (co) return false;
    writeJSON(res, 503, {{"error", "semantic agent disabled"}, {"code", "ai_disabled"}});
    return true;
  };
  r.handle("POST", "/v1/ask", [co, disabled](Request& req, Response& res) {
    if (disabled(res)) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string source, request;
    if (!readStrings(*body, res, {{"source_id", &source}, {"request", &request}})) return;
    if (request.size() > 2000) return writeErr(res, Error("request too long"));
    auto o = co->Run(req.ctx, source, request);
    // A sentence the agent does not understand is the person's to rephrase.
    if (!o) {
      if (const auto* refused = o.error().payload<semantic::NotUnderstood>()) {
        writeJSON(res, 400, {{"error", o.error().message()}, {"code", "not_understood"}, {"understood", refused->Shapes}});
        return;
      }
    }
    writeResult(res, 200, o);
  });
  r.handle("POST", "/v1/ask/refresh", [co, disabled](Request& req, Response& res) {
    if (disabled(res)) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string selection, intent;
    if (!readStrings(*body, res, {{"selection_id", &selection}, {"intent", &intent}})) return;
    writeResult(res, 200, co->Refresh(req.ctx, selection, intent));
  });
}

}  // namespace corvane::api
