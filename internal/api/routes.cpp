// Catalogue and reading routes (Part 5.2) and the shutdown route (Part 5.3).
// Handlers are thin: read the request, call one engine operation, write its
// result.
#include "api/routes.h"

#include "engine/catalog_json.h"
#include "engine/engine.h"
#include "ref/json.h"
#include "ref/paste.h"

namespace corvane::api {

namespace {

using nlohmann::ordered_json;

ordered_json listOrEmpty(const std::vector<engine::EntryView>& views) {
  ordered_json j = ordered_json::array();
  for (const auto& v : views) j.push_back(v);
  return j;
}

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
  return ref::Hosts{e.hosts().ipfs_gateway_host, e.hosts().internet_archive_hosts};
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
      auto c = e.db().lock();
      auto st = c->prepare("SELECT 1 FROM sources WHERE identity = ? AND state != 'detached' LIMIT 1");
      if (st) {
        st->bind(rec.Reference->Identity);
        auto row = st->step();
        already = row && *row;
      }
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

  source::StringWriter buf;
  auto got = e.ReadRangeVersion(req.ctx, id, version, *offset, *length, buf);
  if (got.err) {
    if (is(*got.err, source::ErrRepresentationChanged)) {
      writeJSON(res, 409, {{"error", "file version is no longer available"}});
      return;
    }
    writeErr(res, *got.err);
    return;
  }
  res.status = 200;
  res.set("Content-Type", "application/octet-stream");
  res.set("X-Corvane-Range-Offset", std::to_string(*offset));
  res.set("X-Corvane-Version", version);
  res.body = std::move(buf.bytes);
}

void search(engine::Engine& e, Request& req, Response& res) {
  writeResult(res, 200, e.Search(req.ctx, req.query("source"), req.query("q"), atoiOrZero(req.query("limit"))));
}

}  // namespace

void addCatalogueRoutes(Router& r, engine::Engine& e) {
  auto on = [&r, &e](std::string method, std::string_view pattern, void (*fn)(engine::Engine&, Request&, Response&)) {
    r.handle(std::move(method), pattern, [&e, fn](Request& req, Response& res) { fn(e, req, res); });
  };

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
    writeJSON(res, 200, listOrNull(*kids));
  });
  on("GET", "/v1/projection/revision", [](engine::Engine& e, Request& req, Response& res) {
    auto rev = e.ProjectionRevision(req.ctx);
    if (!rev) return writeErr(res, rev.error());
    writeJSON(res, 200, {{"revision", *rev}});
  });
  on("GET", "/v1/projection/changes", projectionChanges);
  on("POST", "/v1/projection/resolve", resolvePath);

  on("GET", "/v1/entries/{id}", [](engine::Engine& e, Request& req, Response& res) {
    writeResult(res, 200, e.Entry(req.ctx, req.pathValue("id")));
  });
  on("GET", "/v1/entries/{id}/children", [](engine::Engine& e, Request& req, Response& res) {
    auto kids = e.Children(req.ctx, req.pathValue("id"));
    if (!kids) return writeErr(res, kids.error());
    writeJSON(res, 200, listOrEmpty(*kids));
  });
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
  on("GET", "/v1/search", search);
  // Still to come with their subsystems: GET /v1/entries/{id}/content and
  // POST /v1/entries/{id}/materialize (Part 6.1 LocalVersion and
  // MaterializeVersion), GET /v1/entries/{id}/progress (Part 8.5) and
  // POST /v1/entries/{id}/keep (Part 9.1).
}

void addDaemonRoutes(Router& r, engine::Engine&, std::function<void()> stopSoon) {
  r.handle("POST", "/v1/shutdown", [stopSoon = std::move(stopSoon)](Request&, Response& res) {
    // StopNode (Part 13.1) runs first once the managed node exists; its
    // error becomes the warning.
    writeJSON(res, 200, {{"stopping", "true"}, {"warning", ""}});
    stopSoon();
  });
}

}  // namespace corvane::api
