// Commands that wait on the engine's work: following a goal to its end and
// reading a file that may have to be downloaded first. Progress goes to the
// status line (standard error at a terminal); standard output only ever gets
// what the command prints.
#pragma once

#include <chrono>
#include <string>

#include "cmd/corvane/link.h"

namespace corvane::cli {

// Goal states after which nothing changes any more.
bool Finished(std::string_view state);

// Polls the goal every 200 ms from its first answer until it is finished,
// and returns the last answer. Says on standard error what it waits for
// when files wait for their source, and shows files and bytes done with
// the rate on the status line. A goal that has no file left to work on but
// stays open is returned as it is, with a word on why. When the engine goes
// away the error says so.
Result<ordered_json> FollowGoal(const EngineLink& e, const std::string& goalID, ordered_json first);

// Copies the bytes of the entry to write. The request has no total time
// limit: it fails when neither its body nor the download before it has
// moved for stall.
Status Cat(const EngineLink& e, const std::string& entryID, std::chrono::seconds stall, const EngineLink::Sink& write);

}  // namespace corvane::cli
