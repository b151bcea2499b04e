/*
 * Renders engine answers as fixed-width text for a terminal. Each exported renderer returns
 * nullopt when the answer lacks the shape it expects, so the caller prints the JSON instead. Table
 * gathers rows of cells, measures them with Width, narrows flex columns to the given width, then
 * cuts cells with Fit. residencyOf and sizeOf derive the SIZE and STATE cells that the entry and
 * search tables share. Byte counts arrive as strings; HumanBytes shows "?" for any it cannot
 * parse.
 */
#include "cmd/corvane/tables.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "cmd/corvane/terminal.h"
#include "cmd/corvane/fields.h"
#include "sizes/sizes.h"

namespace corvane::cli {

namespace {

// A list as the engine sends it: null is an empty list.
bool isList(const ordered_json& j) { return j.is_array() || j.is_null(); }

struct Column {
  std::string header;
  bool right = false;  // numbers line up on the right
  // Only flex columns shrink, and never below max(header width, 12).
  bool flex = false;   // this column gives up width when the row is too long
};

// Every row must hold one cell per column: render indexes cells by column without checking.
class Table {
 public:
  explicit Table(std::vector<Column> cols) : cols_(std::move(cols)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }

  // Each column starts as wide as its widest cell or header. Flex columns then give up width, left
  // to right, until the line fits. Example: widths 30, 5 and 8 plus two gaps of 2 make 47; at
  // width 40 a flex first column gives min(7, 30-12) = 7 and becomes 23. If the non-flex columns
  // alone are too wide, lines stay longer than width.
  std::string render(int width) const {
    std::vector<int> w(cols_.size());
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      w[c] = Width(cols_[c].header);
      for (const auto& r : rows_) w[c] = std::max(w[c], Width(r[c]));
    }
    int total = 2 * static_cast<int>(cols_.size() - 1);
    for (int x : w) total += x;
    for (std::size_t c = 0; c < cols_.size() && total > width; ++c) {
      if (!cols_[c].flex) continue;
      int floor = std::max(Width(cols_[c].header), 12);
      int give = std::min(total - width, w[c] - floor);
      if (give > 0) {
        w[c] -= give;
        total -= give;
      }
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
      std::string l;
      for (std::size_t c = 0; c < cols_.size(); ++c) {
        // pad is measured on the fitted cell, so a cut cell still fills its column exactly.
        std::string cell = Fit(cells[c], w[c]);
        int pad = w[c] - Width(cell);
        bool last = c + 1 == cols_.size();
        // Right-aligned columns pad on the left; the last left-aligned column gets no padding.
        if (cols_[c].right) l += std::string(pad, ' ') + cell;
        else l += cell + (last ? "" : std::string(pad, ' '));
        if (!last) l += "  ";
      }
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out += l + "\n";
    };
    std::vector<std::string> head;
    for (const auto& c : cols_) head.push_back(c.header);
    line(head);
    for (const auto& r : rows_) line(r);
    return out;
  }

 private:
  std::vector<Column> cols_;
  std::vector<std::vector<std::string>> rows_;
};

std::string plural(std::int64_t n, const char* one, const char* many) {
  // plural(1, "file", "files") gives "1 file"; 0 gives "0 files".
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Where a file stands on this device.
std::string residencyOf(const ordered_json& e) {
  if (str(e, "kind") == "dir") {
    std::string cov = str(e, "dir_coverage");
    // A fully listed folder shows no state.
    if (cov.empty() || cov == "complete") return "";
    if (cov == "error") return "listing failed";
    return "not listed yet";
  }
  const auto& res = field(e, "residency");
  const auto& keeps = field(e, "retention_reasons");
  // Any retention reason makes the file count as kept.
  bool kept = keeps.is_array() && !keeps.empty();
  if (flag(res, "complete")) return kept ? "stored, kept" : "stored";
  auto local = sizes::Parse(str(res, "bytes_local"));
  // Some local bytes without completion show as partly stored.
  if (local && *local > 0) return kept ? "partly stored, kept" : "partly stored";
  return kept ? "kept" : "";
}

std::string sizeOf(const ordered_json& e) {
  if (str(e, "kind") == "dir") return "";
  return HumanBytes(field(e, "logical_size_bytes"));
}

}  // namespace

std::string HumanBytes(const ordered_json& wire) {
  // Only string values are parsed; a number on the wire shows as "?".
  if (!wire.is_string()) return "?";
  auto n = sizes::Parse(wire.get<std::string>());
  return n ? sizes::Human(*n) : "?";
}

std::optional<std::string> EntriesTable(const ordered_json& list, int width) {
  if (!isList(list)) return std::nullopt;
  // A null answer counts as an empty list.
  if (list.is_null() || list.empty()) return std::string("(empty folder)\n");
  Table t({{"NAME", false, true}, {"SIZE", true}, {"STATE"}, {"ID"}});
  std::int64_t files = 0, dirs = 0;
  for (const auto& e : list) {
    // One element that is not an object gives up the whole table, and the JSON is printed instead.
    if (!e.is_object()) return std::nullopt;
    bool dir = str(e, "kind") == "dir";
    (dir ? dirs : files)++;
    std::string name = str(e, "projected_name");
    // The projected name is preferred; the plain name is the fallback when it is empty.
    if (name.empty()) name = str(e, "name");
    t.row({dir ? name + "/" : name, sizeOf(e), residencyOf(e), str(e, "entry_id")});
  }
  return t.render(width) + plural(dirs, "folder", "folders") + ", " + plural(files, "file", "files") + "\n";
}

std::optional<std::string> SearchTable(const ordered_json& result, int width) {
  if (!result.is_object() || !isList(field(result, "hits"))) return std::nullopt;
  const auto& hits = field(result, "hits");
  std::string out;
  // On an empty hit list the coverage note below is still added.
  if (hits.is_null() || hits.empty()) {
    out = "No match.\n";
  } else {
    Table t({{"PATH", false, true}, {"SIZE", true}, {"STATE"}, {"ID"}});
    for (const auto& e : hits) {
      if (!e.is_object()) return std::nullopt;
      std::string path = str(e, "original_path");
      t.row({str(e, "kind") == "dir" ? path + "/" : path, sizeOf(e), residencyOf(e), str(e, "entry_id")});
    }
    out = t.render(width);
    // truncated means the engine stopped at this many hits.
    if (flag(result, "truncated")) {
      out += fmt::format("The first {}; more match: narrow the search.\n", plural(hits.size(), "match", "matches"));
    } else {
      out += plural(hits.size(), "match", "matches") + "\n";
    }
  }
  std::string cov = str(field(result, "coverage"), "state");
  // Any coverage state other than complete_for_scope and source_errors is reported as listing
  // still in progress.
  if (!cov.empty() && cov != "complete_for_scope") {
    out += cov == "source_errors" ? "Some folders could not be listed: matches there are missing.\n"
                                  : "The catalogue is still being listed: more may match later.\n";
  }
  return out;
}

std::optional<std::string> SourcesTable(const ordered_json& list, int width) {
  if (!isList(list)) return std::nullopt;
  if (list.is_null() || list.empty()) return std::string("No sources yet: attach one with \"corvane attach <link>\".\n");
  Table t({{"SOURCE"}, {"KIND"}, {"STATE"}, {"FILES", true}, {"LABEL", false, true}, {"LINK", false, true}});
  for (const auto& s : list) {
    if (!s.is_object()) return std::nullopt;
    const auto& cov = field(s, "coverage");
    std::string state = str(s, "state");
    // Errors while listing are flagged in the STATE cell.
    if (str(cov, "state") == "source_errors") state += " (errors)";
    t.row({str(s, "source_id"), str(s, "kind"), state, std::to_string(num(cov, "files_known")), str(s, "label"),
           str(s, "input")});
  }
  return t.render(width);
}

std::optional<std::string> StorageTable(const ordered_json& ledger, int) {
  if (!ledger.is_object()) return std::nullopt;
  // Each label is padded to 22 columns so the values line up.
  auto line = [](const char* what, const std::string& value) { return fmt::format("{:<22}{}\n", what, value); };
  // The engine sends "-1" when free space is unknown, so the string is compared before parsing.
  std::string free = str(ledger, "free_bytes") == "-1" ? "unknown" : HumanBytes(field(ledger, "free_bytes"));
  return line("Stored files", HumanBytes(field(ledger, "objects_bytes"))) +
         line("  of which kept", HumanBytes(field(ledger, "kept_bytes"))) +
         line("Downloads under way", HumanBytes(field(ledger, "staging_bytes"))) +
         line("Read cache", HumanBytes(field(ledger, "ranges_bytes"))) + line("Free on disk", free);
}

std::optional<std::string> RetainedTable(const ordered_json& list, int width) {
  if (!isList(list)) return std::nullopt;
  if (list.is_null() || list.empty()) return std::string("No stored files.\n");
  Table t({{"PATH", false, true}, {"SIZE", true}, {"KEPT"}, {"SOURCE", false, true}, {"ID"}});
  for (const auto& f : list) {
    if (!f.is_object()) return std::nullopt;
    std::string source = str(f, "source_description");
    if (source.empty()) source = str(f, "source_id");
    if (flag(f, "source_removed")) source += " (detached)";
    t.row({str(f, "original_path"), HumanBytes(field(f, "bytes_local")), flag(f, "kept") ? "kept" : "",
           source, str(f, "entry_id")});
  }
  return t.render(width);
}

std::optional<std::string> GoalTable(const ordered_json& goal, int width) {
  if (!goal.is_object() || !isList(field(goal, "members"))) return std::nullopt;
  const auto& sum = field(goal, "summary");
  std::string out = fmt::format("Goal {} ({}): {}\n", str(goal, "goal_id"), str(goal, "intent"), str(goal, "state"));
  // Files already stored count as done. Example: 3 completed and 2 already local of 10 give "5 of
  // 10 files done".
  std::int64_t done = num(sum, "completed_locally") + num(sum, "already_local");
  std::vector<std::string> parts{fmt::format("{} of {} done", done, plural(num(sum, "total"), "file", "files"))};
  // Zero counts are left out of the summary line.
  if (auto n = num(sum, "in_progress")) parts.push_back(fmt::format("{} in progress", n));
  if (auto n = num(sum, "waiting_for_source")) parts.push_back(fmt::format("{} waiting for the source", n));
  if (auto n = num(sum, "failed")) parts.push_back(fmt::format("{} failed", n));
  if (auto n = num(sum, "canceled")) parts.push_back(fmt::format("{} canceled", n));
  std::string counts;
  for (const auto& p : parts) counts += (counts.empty() ? "" : ", ") + p;
  out += counts + "\n";
  const auto& members = field(goal, "members");
  // Without members only the header and the counts are shown.
  if (members.is_null() || members.empty()) return out;
  Table t({{"PATH", false, true}, {"STATE"}, {"RECEIVED", true}, {"ID"}});
  std::string errors;
  for (const auto& m : members) {
    if (!m.is_object()) return std::nullopt;
    t.row({str(m, "original_path"), str(m, "state"), HumanBytes(field(m, "bytes_received")), str(m, "entry_id")});
    // Errors are listed below the table, each cut to the line width, so they do not widen the PATH
    // column.
    if (auto e = str(m, "error"); !e.empty()) errors += Fit(str(m, "original_path") + ": " + e, width) + "\n";
  }
  out += "\n" + t.render(width);
  if (!errors.empty()) out += "\n" + errors;
  return out;
}

std::optional<std::string> ApprovalsTable(const ordered_json& list, int width) {
  if (!isList(list)) return std::nullopt;
  if (list.is_null() || list.empty()) return std::string("No approval requests are waiting.\n");
  std::string out;
  for (const auto& a : list) {
    if (!a.is_object()) return std::nullopt;
    // A blank line separates approval requests.
    if (!out.empty()) out += "\n";
    out += fmt::format("{}  from {}, {}\n", str(a, "approval_id"), str(a, "client"), str(a, "created_at"));
    if (auto reason = str(a, "reason"); !reason.empty()) out += Fit("  Reason: " + reason, width) + "\n";
    const auto& plan = field(a, "plan");
    const std::string planID = str(a, "plan_id");
    // The plan may be missing from the answer, and then only its ID is shown.
    if (!plan.is_object()) {
      out += fmt::format("  Plan {} can no longer be read.\n", planID);
      continue;
    }
    const auto& est = field(plan, "estimate");
    std::string summary = fmt::format("  Plan {} ({}, {}): {}", planID, str(plan, "intent"), str(plan, "status"),
                                      plural(num(est, "selected_files"), "file", "files"));
    if (auto n = num(est, "already_local")) summary += fmt::format(", {} already stored", n);
    summary += fmt::format(", {} to download", HumanBytes(field(est, "additional_download_bytes")));
    // An estimate of unknown quality is a lower bound.
    if (str(est, "quality") == "unknown") summary += " or more";
    out += summary + "\n";
    if (flag(est, "storage_budget_conflict")) {
      out += fmt::format("  Not enough free space: {} free.\n", HumanBytes(field(est, "free_bytes_observed")));
    }
    const auto& changes = field(plan, "changes");
    // Keep counts are shown only for keep_local plans that carry changes.
    if (str(plan, "intent") == "keep_local" && changes.is_object()) {
      out += fmt::format("  Keeps {} new, {} already stored, {} already kept.\n",
                         num(changes, "new_keep_obligations"), num(changes, "already_complete_but_not_kept"),
                         num(changes, "already_kept"));
    }
    // The approve hint appears only while the plan still awaits authorization.
    if (str(plan, "status") == "awaiting_authorization") {
      out += fmt::format("  Approve: corvane approve {} && corvane submit {}\n", planID, planID);
    }
  }
  return out;
}

}  // namespace corvane::cli
