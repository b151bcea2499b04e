/*
 * Builds the fixed list of assistant tools. Each tool pairs a name, texts and a JSON Schema for
 * its arguments with a closure that turns the argument object into engine calls over a Link. The
 * argument readers (text, texts, flag, whole) turn absent or wrongly typed values into empty,
 * false or no value, so no closure fails on malformed arguments. The get and post helpers wrap a
 * path builder and an optional body builder into the shared Run shape, while inspectItems makes
 * one call per ID. The list is built once, on the first Catalogue call, and every ID placed in a
 * path goes through PathSegment.
 */
#include "mcp/tools.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.h"

namespace corvane::mcp {

namespace {

using nlohmann::json;

// Writes compact output (indent -1). With error_handler_t::replace, invalid UTF-8 inside strings
// is replaced rather than raising an exception, so any argument text can be serialised.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- Input schemas

struct Prop {
  std::string name;
  std::string type;  // "string", "integer", "boolean", or "array" of strings
  std::string description;
  // When true, the name is added to the schema's "required" list.
  bool required = false;
};

// Builds an object schema with one entry per Prop under "properties", where array props get string
// items. For schema({}) the result is {"properties":{},"type":"object"}, and keys come out in
// nlohmann's sorted object order.
std::string schema(const std::vector<Prop>& props) {
  json properties = json::object();
  json required = json::array();
  for (const auto& p : props) {
    json d{{"description", p.description}, {"type", p.type}};
    if (p.type == "array") d["items"] = {{"type", "string"}};
    properties[p.name] = std::move(d);
    if (p.required) required.push_back(p.name);
  }
  json s{{"properties", std::move(properties)}, {"type", "object"}};
  // An empty list is left out rather than written as [].
  if (!required.empty()) s["required"] = std::move(required);
  return dump(s);
}

// ---- Arguments: a value of the wrong JSON type counts as missing.

std::string text(const json& args, const char* key) {
  auto it = args.find(key);
  // A number, null or object under key gives the empty string, exactly as an absent key does.
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts(const json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Elements that are not strings are skipped, so ["a", 3, "b"] yields {"a", "b"}.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool flag(const json& args, const char* key) {
  auto it = args.find(key);
  // Only the JSON value true counts; the string "true" or the number 1 reads as false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A number with its fraction dropped; nothing for any other type.
std::optional<std::int64_t> whole(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // Integers come through exactly; an unsigned value above the int64 maximum is clamped to it.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  }
  // Floats are truncated toward zero, so 3.9 gives 3 and -2.7 gives -2.
  double d = std::trunc(it->get<double>());
  // A NaN maps to 0.
  if (std::isnan(d)) return 0;
  // Values at or beyond ±2^63 clamp to the int64 limits, so 1e20 gives INT64_MAX; the cast below
  // only ever sees values in range.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// ---- Engine calls

using Run = std::function<Result<std::string>(const Context&, Link&, const json&)>;

// Wraps a path builder into a Run that issues a GET with no body; the engine's answer or error is
// returned as it is.
Run get(std::function<std::string(const json&)> path) {
  return [path = std::move(path)](const Context& ctx, Link& e, const json& args) {
    return e.Call(ctx, "GET", path(args), std::nullopt);
  };
}

// Works like get but sends a POST. A body builder returning nullopt sends no body; otherwise its
// JSON is sent compact.
Run post(std::function<std::string(const json&)> path, std::function<std::optional<json>(const json&)> body) {
  return [path = std::move(path), body = std::move(body)](const Context& ctx, Link& e, const json& args) {
    auto b = body(args);
    return e.Call(ctx, "POST", path(args), b ? std::optional<std::string>(dump(*b)) : std::nullopt);
  };
}

// Body builder for POSTs that carry no body.
std::optional<json> noBody(const json&) { return std::nullopt; }

// Issues one GET per entry ID, in argument order, and joins the answers into a JSON array; an
// empty or absent entry_ids yields [].
Result<std::string> inspectItems(const Context& ctx, Link& e, const json& args) {
  // Every ID is answered, found or not; nothing is invented for an ID the
  // engine does not know.
  std::string out = "[";
  bool first = true;
  for (const auto& id : texts(args, "entry_ids")) {
    if (!first) out += ',';
    first = false;
    auto view = e.Call(ctx, "GET", "/v1/entries/" + PathSegment(id), std::nullopt);
    // A failed call, or an answer that is not valid JSON, becomes an
    // {"entry_id":…,"error":"unknown"} object. The array therefore keeps one element per ID, and
    // the engine's error text is not passed on.
    if (view && json::accept(*view)) {
      out += Compact(*view);
    } else {
      out += dump(json{{"entry_id", id}, {"error", "unknown"}});
    }
  }
  out += ']';
  // The whole assembled array goes through EscapeHTML before it is returned.
  return EscapeHTML(out);
}

// Each push_back gives the Tool fields in declaration order: name, title, description, schema,
// readOnly and run. readOnly is true for the browsing tools and false for those that prepare,
// select, plan, approve, submit or cancel. The order here is the order in which Catalogue lists
// them.
std::vector<Tool> build() {
  std::vector<Tool> t;
  t.push_back({"list_sources", "List attached sources",
               "List the collections attached to Corvane with their preparation coverage. No payload is downloaded.",
               schema({}), true, get([](const json&) { return std::string("/v1/sources"); })});
  t.push_back({"get_scope_status", "Preparation status",
               "Report which folders are prepared, still preparing, or could not be loaded. Coverage is not the same "
               "as availability.",
               schema({}), true, get([](const json&) { return std::string("/v1/status"); })});
  t.push_back({"search_collection", "Search prepared entries",
               "Search file names in the prepared index. Results carry engine-owned entry IDs and the coverage of the "
               "searched scope, so a miss in an unfinished index is not proof of absence.",
               schema({{"query", "string", "words to match in file names", true},
                       {"source_id", "string", "optional source to restrict to"},
                       {"limit", "integer", "maximum hits (default 100)"}}),
               true, get([](const json& a) {
                 // q and source are always sent, empty when absent; for example, the query "a b"
                 // gives q=a%20b.
                 std::string p = "/v1/search?q=" + URLEscape(text(a, "query")) +
                                 "&source=" + URLEscape(text(a, "source_id"));
                 // limit is added only when it is numeric: 2.5 becomes limit=2, and a string is
                 // ignored.
                 if (auto n = whole(a, "limit")) p += "&limit=" + std::to_string(*n);
                 return p;
               })});
  t.push_back({"list_entries", "List a folder",
               "List the children of a prepared folder, or the drive root when no entry is given.",
               schema({{"entry_id", "string", "folder entry ID; omit for the drive root"}}), true,
               get([](const json& a) {
                 auto id = text(a, "entry_id");
                 // An absent or empty entry_id lists the drive root instead of a folder.
                 return id.empty() ? std::string("/v1/projection/root") : "/v1/entries/" + PathSegment(id) + "/children";
               })});
  t.push_back({"inspect_items", "Inspect entries",
               "Return identity, size, version, local residency and retention reasons for specific entry IDs. Unknown "
               "IDs are reported, never invented.",
               schema({{"entry_ids", "array", "entry IDs to inspect", true}}), true, inspectItems});
  t.push_back({"prepare_scope", "Prepare a folder",
               "Ask the engine to prepare (or retry) the metadata of one folder. This reads names and sizes, not file "
               "contents.",
               schema({{"entry_id", "string", "folder entry ID", true}}), false,
               post([](const json& a) { return "/v1/entries/" + PathSegment(text(a, "entry_id")) + "/prepare"; },
                    noBody)});
  t.push_back({"create_selection", "Create a selection",
               "Freeze a set of real entry IDs as an engine-owned selection. Fabricated IDs are rejected and reported.",
               schema({{"entry_ids", "array", "entry IDs to select", true},
                       {"note", "string", "why these files were chosen"}}),
               false, post([](const json&) { return std::string("/v1/selections"); },
                           [](const json& a) -> std::optional<json> {
                             // Each ID becomes a member marked selected; texts has already dropped
                             // any non-string elements of entry_ids.
                             json members = json::array();
                             for (const auto& id : texts(a, "entry_ids")) {
                               members.push_back({{"entry_id", id}, {"status", "selected"}});
                             }
                             // The note goes under interpretation and is empty when none is given;
                             // origin "mcp" is set at both levels.
                             return json{{"interpretation", {{"note", text(a, "note")}, {"origin", "mcp"}}},
                                         {"members", std::move(members)},
                                         {"origin", "mcp"}};
                           })});
  t.push_back({"estimate_acquisition", "Estimate a plan",
               "Turn a selection into an immutable plan with engine-computed download size, peak disk use, what is "
               "already local, and retention changes.",
               schema({{"selection_id", "string", "selection to estimate", true},
                       {"intent", "string", "keep_local or download_now"}}),
               false, post([](const json&) { return std::string("/v1/plans"); },
                           [](const json& a) -> std::optional<json> {
                             auto intent = text(a, "intent");
                             // Any non-empty intent is forwarded unchecked; only an absent or
                             // empty one becomes keep_local.
                             return json{{"intent", intent.empty() ? "keep_local" : intent},
                                         {"selection_id", text(a, "selection_id")}};
                           })});
  t.push_back({"request_action_approval", "Ask the person to approve",
               "Send a plan to Corvane for the person to review and approve in the app. The agent cannot approve its "
               "own plan; a statement that the user agreed is not authority.",
               schema({{"plan_id", "string", "plan to review", true},
                       {"reason", "string", "one sentence for the person"}}),
               false, post([](const json&) { return std::string("/v1/approvals"); },
                           [](const json& a) -> std::optional<json> {
                             return json{{"client", "mcp"}, {"plan_id", text(a, "plan_id")},
                                         {"reason", text(a, "reason")}};
                           })});
  t.push_back({"submit_acquisition", "Start an approved plan",
               "Start the approved plan as a durable job. Submitted is not downloaded; poll get_goal_status for real "
               "outcomes.",
               schema({{"plan_id", "string", "approved plan", true},
                       {"idempotency_key", "string", "repeat-safe key"}}),
               false, post([](const json& a) { return "/v1/plans/" + PathSegment(text(a, "plan_id")) + "/submit"; },
                           [](const json& a) -> std::optional<json> {
                             // The same plan submitted twice is one job.
                             auto key = text(a, "idempotency_key");
                             // Without a caller key, the key is derived from the plan ID, so plan
                             // p1 submitted twice carries mcp-p1 both times.
                             return json{{"idempotency_key", key.empty() ? "mcp-" + text(a, "plan_id") : key}};
                           })});
  t.push_back({"get_goal_status", "Job status", "Per-file outcomes of a running or finished job, produced by the engine.",
               schema({{"goal_id", "string", "job to report", true}}), true,
               get([](const json& a) { return "/v1/goals/" + PathSegment(text(a, "goal_id")); })});
  t.push_back({"cancel_goal", "Cancel a job",
               "Stop this job's outstanding work. It deletes no bytes and does not affect other jobs or keep rules "
               "unless asked.",
               schema({{"goal_id", "string", "job to cancel", true},
                       {"remove_keep", "boolean", "also release this job's keep rules"}}),
               false, post([](const json& a) { return "/v1/goals/" + PathSegment(text(a, "goal_id")) + "/cancel"; },
                           [](const json& a) -> std::optional<json> {
                             // remove_keep is false unless the argument is the JSON value true.
                             return json{{"remove_keep", flag(a, "remove_keep")}};
                           })});
  t.push_back({"get_share_link", "Read a shared link",
               "Return an existing shared declaration's exact link. It never hashes local files, starts a provider, or "
               "publishes anything new.",
               schema({{"shared_id", "string", "shared item ID; omit to list all"}}), true,
               [](const Context& ctx, Link& e, const json& a) {
                 // With no shared_id, the list of shared items is fetched. With one, a POST to the
                 // copy endpoint carries the ID in the body rather than in the path.
                 auto id = text(a, "shared_id");
                 if (id.empty()) return e.Call(ctx, "GET", "/v1/share", std::nullopt);
                 return e.Call(ctx, "POST", "/v1/share/copy", dump(json{{"shared_id", id}}));
               }});
  return t;
}

}  // namespace

const std::vector<Tool>& Catalogue() {
  // A function-local static is initialised once, even when first calls run concurrently, and lives
  // until exit, so the returned reference stays valid.
  static const std::vector<Tool> kTools = build();
  return kTools;
}

std::string URLEscape(std::string_view s) {
  // The daemon decodes every %XX and reads '+' as a blank, so everything
  // but the unreserved characters is escaped: a '%' or '+' of the text
  // arrives as itself.
  return PathSegment(s);
}

// Percent-encodes byte by byte, treating the text as raw bytes: "a/b c" becomes a%2Fb%20c, and a
// UTF-8 é (bytes C3 A9) becomes %C3%A9.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Writes the high nibble, then the low one: '/' is 0x2F, giving '2' and then 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace corvane::mcp
