// The person's state: the decisions exported as one document, imported
// again, and a backup written now.
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "engine/backup.h"
#include "engine/engine.h"

namespace corvane::api {

void addStateRoutes(Router& r, engine::Engine& e) {
  r.handle("GET", "/v1/state", [&e](Request& req, Response& res) {
    auto doc = e.ExportState(req.ctx);
    if (!doc) return writeErr(res, doc.error());
    writeJSON(res, 200, *doc);
  });
  // A document that does not read, or names a link this engine cannot
  // use, is refused whole (400, naming the field) and changes nothing.
  r.handle("POST", "/v1/state", [&e](Request& req, Response& res) {
    auto body = decode(req);
    if (!body) return writeErr(res, body.error());
    auto doc = engine::parseBackup(*body);
    if (!doc) return writeErr(res, doc.error());
    auto imported = e.ImportState(req.ctx, *doc);
    if (!imported) return writeErr(res, imported.error());
    writeJSON(res, 200, *imported);
  });
  r.handle("POST", "/v1/state/backup", [&e](Request& req, Response& res) {
    auto path = e.BackupNow(req.ctx);
    if (!path) return writeErr(res, path.error());
    writeJSON(res, 200, {{"written", *path}});
  });
}

}  // namespace corvane::api
