// The states of goals, their members, sources and the preparation frontier
// as types. Each has one text form,
// the one stored in the database and written in JSON; code compares the
// enumerators, never the texts.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::engine {

enum class MemberState {
  Queued,
  Downloading,
  Verifying,
  WaitingForSource,
  CompletedLocally,
  AlreadyLocal,
  Canceled,
  IntegrityFailure,
  SourceVersionChanged,
};

enum class GoalState {
  Queued,
  Running,
  Completed,
  PartiallyCompleted,
  Failed,
  Canceled,
};

// A source as the registry shows it.
enum class SourceState {
  Preparing,
  Prepared,
  Partial,
  Detached,
};

// A folder of a source on the preparation frontier.
enum class FrontierState {
  Pending,
  Listing,
  Complete,
  Error,
};

std::string_view text(MemberState s);
std::string_view text(GoalState s);
std::string_view text(SourceState s);
std::string_view text(FrontierState s);
// The state a stored text names; nothing for a text no state has.
std::optional<MemberState> parseMemberState(std::string_view s);
std::optional<GoalState> parseGoalState(std::string_view s);
std::optional<SourceState> parseSourceState(std::string_view s);
std::optional<FrontierState> parseFrontierState(std::string_view s);

// A state as an SQL string literal ('queued'), and several as a list for
// IN (('queued', 'running')), for statements whose text names them.
template <class State>
std::string sql(State s) {
  // Appended rather than "'" + ...: g++ 12's -Wrestrict misfires on that form.
  std::string out(1, '\'');
  out += text(s);
  out += '\'';
  return out;
}
template <class State>
std::string sqlList(std::initializer_list<State> states) {
  std::string out = "(";
  for (State s : states) {
    if (out.size() > 1) out += ", ";
    out += sql(s);
  }
  return out + ")";
}

// A member that an acquisition task may still work or is working.
bool isActive(MemberState s);
// A member whose file is here.
bool isLocal(MemberState s);
// A goal that has not reached its end.
bool isOpen(GoalState s);

// The member states that count as active (isActive), as an SQL list for IN.
const std::string& activeMemberStatesSQL();

// The member state a transfer's error gives: the version moved on, the
// source failed (tried again later), or the bytes or the disk did.
MemberState memberStateOf(const Error& err);

}  // namespace corvane::engine
