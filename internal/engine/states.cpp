/*
 * Converts member, goal, source and frontier states to and from their stored text using fixed
 * tables, each scanned in order by two shared templates. It also sorts member and goal states into
 * groups, builds the SQL list of active member states once, and maps a transfer error to the
 * member state it leaves the member in.
 */
#include "engine/states.h"

#include <array>
#include <utility>

#include "source/driver.h"

namespace corvane::engine {

namespace {

// Each state needs its own row here; a state without one gets empty text and cannot be parsed
// back.
constexpr std::array<std::pair<MemberState, std::string_view>, 9> kMemberTexts{{
    {MemberState::Queued, "queued"},
    {MemberState::Downloading, "downloading"},
    {MemberState::Verifying, "verifying"},
    {MemberState::WaitingForSource, "waiting_for_source"},
    {MemberState::CompletedLocally, "completed_locally"},
    {MemberState::AlreadyLocal, "already_local"},
    {MemberState::Canceled, "canceled"},
    {MemberState::IntegrityFailure, "integrity_failure"},
    {MemberState::SourceVersionChanged, "source_version_changed"},
}};

constexpr std::array<std::pair<GoalState, std::string_view>, 6> kGoalTexts{{
    {GoalState::Queued, "queued"},
    {GoalState::Running, "running"},
    {GoalState::Completed, "completed"},
    {GoalState::PartiallyCompleted, "partially_completed"},
    {GoalState::Failed, "failed"},
    {GoalState::Canceled, "canceled"},
}};

constexpr std::array<std::pair<SourceState, std::string_view>, 4> kSourceTexts{{
    {SourceState::Preparing, "preparing"},
    {SourceState::Prepared, "prepared"},
    {SourceState::Partial, "partial"},
    {SourceState::Detached, "detached"},
}};

constexpr std::array<std::pair<FrontierState, std::string_view>, 4> kFrontierTexts{{
    {FrontierState::Pending, "pending"},
    {FrontierState::Listing, "listing"},
    {FrontierState::Complete, "complete"},
    {FrontierState::Error, "error"},
}};

// A linear scan over the table; a state missing from it yields an empty view rather than an error.
template <class State, std::size_t N>
std::string_view textOf(const std::array<std::pair<State, std::string_view>, N>& texts, State s) {
  for (const auto& [state, t] : texts) {
    if (state == s) return t;
  }
  return {};
}

// Matching is exact and case-sensitive, so "Queued" or " queued" gives nullopt.
template <class State, std::size_t N>
std::optional<State> stateOf(const std::array<std::pair<State, std::string_view>, N>& texts, std::string_view t) {
  for (const auto& [state, name] : texts) {
    if (name == t) return state;
  }
  return std::nullopt;
}

}  // namespace

std::string_view text(MemberState s) { return textOf(kMemberTexts, s); }
std::string_view text(GoalState s) { return textOf(kGoalTexts, s); }
std::string_view text(SourceState s) { return textOf(kSourceTexts, s); }
std::string_view text(FrontierState s) { return textOf(kFrontierTexts, s); }
std::optional<MemberState> parseMemberState(std::string_view s) { return stateOf(kMemberTexts, s); }
std::optional<GoalState> parseGoalState(std::string_view s) { return stateOf(kGoalTexts, s); }
std::optional<SourceState> parseSourceState(std::string_view s) { return stateOf(kSourceTexts, s); }
std::optional<FrontierState> parseFrontierState(std::string_view s) { return stateOf(kFrontierTexts, s); }

// activeMemberStatesSQL builds its list from this test, so changing it here also changes which
// rows that SQL list matches.
bool isActive(MemberState s) {
  return s == MemberState::Queued || s == MemberState::Downloading || s == MemberState::Verifying ||
         s == MemberState::WaitingForSource;
}

bool isLocal(MemberState s) { return s == MemberState::CompletedLocally || s == MemberState::AlreadyLocal; }

bool isOpen(GoalState s) { return s == GoalState::Queued || s == GoalState::Running; }

const std::string& activeMemberStatesSQL() {
  // Built on the first call and then reused; the size check puts ", " only between entries, so the
  // four active states come out as "(a, b, c, d)".
  static const std::string kList = [] {
    std::string out = "(";
    for (const auto& [state, t] : kMemberTexts) {
      if (!isActive(state)) continue;
      if (out.size() > 1) out += ", ";
      out += sql(state);
    }
    return out + ")";
  }();
  return kList;
}

// Errors that match none of the listed kinds fall through to IntegrityFailure, including a digest
// mismatch.
MemberState memberStateOf(const Error& err) {
  if (is(err, source::ErrRepresentationChanged)) return MemberState::SourceVersionChanged;
  if (is(err, source::ErrSourceUnavailable) || is(err, source::ErrUnexpectedEOF) || is(err, source::ErrRangeIgnored)) {
    return MemberState::WaitingForSource;
  }
  return MemberState::IntegrityFailure;
}

}  // namespace corvane::engine
