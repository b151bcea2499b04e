// Person-level settings in the settings table, and the sharing gate.
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/node.h"

namespace corvane::engine {

// Returns the first stored value for key. A failed query and a missing row both fall back to def,
// so an error reads the same as an unset key.
std::string Engine::setting(const Context& ctx, std::string_view key, std::string_view def) {
  (void)ctx;
  auto c = db_->lock();
  auto values = c->texts("SELECT value FROM settings WHERE key = ?", key);
  if (!values || values->empty()) return std::string(def);
  return values->front();
}

Result<void> Engine::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  (void)ctx;
  if (key.empty()) return fail(invalidInput("a setting needs a name"));
  auto c = db_->lock();
  // Upsert on the key column: saving a key a second time replaces its value instead of adding a
  // row.
  return c->exec("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, value);
}

// Only the exact text "true" opens the gate, and an unset key reads as "false", so sharing starts
// off.
bool Engine::sharingAllowed(const Context& ctx) { return setting(ctx, "sharing_allowed", "false") == "true"; }

Result<void> Engine::SetSharingAllowed(const Context& ctx, bool allowed) {
  // The setting is saved first; if saving fails, the method returns before the event is logged or
  // the sharing wake is signalled.
  if (auto r = SetSetting(ctx, "sharing_allowed", allowed ? "true" : "false"); !r) return r;
  event(ctx, "sharing.gate", "global", nlohmann::ordered_json{{"allowed", allowed}});
  shareWake_.wake();
  // The setting stays even when the node cannot follow it now.
  return node_->applySharingGate(ctx, allowed);
}

std::string Engine::localGateway(const Context& ctx) {
  // Precedence: a stored local_gateway setting, then the node's own gateway, then a fixed loopback
  // address.
  auto v = setting(ctx, "local_gateway", "");
  if (!v.empty()) return v;
  if (auto g = node_->gateway(); !g.empty()) return g;
  return "http://127.0.0.1:8080";
}

}  // namespace corvane::engine
