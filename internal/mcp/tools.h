// The tools an assistant is offered: the catalogue (read-only browsing and
// search) and the acquisition workflow up to, never including, approval.
// Each tool is one or a few engine API calls whose JSON answer is passed
// back unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace corvane::mcp {

// The engine as the tools reach it.
class Link {
 public:
  virtual ~Link() = default;
  // method on path ("/v1/..."), with body (compact JSON) when given. The
  // answer's body when its status is below 400; otherwise an error whose
  // text is the engine's error body without surrounding white space.
  virtual Result<std::string> Call(const Context& ctx, std::string_view method, const std::string& path,
                                   const std::optional<std::string>& body) = 0;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  std::string inputSchema;  // a JSON Schema object, as JSON text
  bool readOnly = false;    // announced as {"readOnlyHint":true}
  // Runs a call with its arguments (an object); the value is the tool's
  // text, the engine's JSON answer as it came.
  std::function<Result<std::string>(const Context&, Link&, const nlohmann::json& args)> run;
};

// The 13 tools, in the order they are listed.
const std::vector<Tool>& Catalogue();

// A query value: every byte but letters, digits, '-', '.', '_' and '~'
// written as %XX, as in PathSegment.
std::string URLEscape(std::string_view s);
// One path segment: every byte but letters, digits, '-', '.', '_' and '~'
// written as %XX (upper-case hexadecimal), so '/' becomes %2F.
std::string PathSegment(std::string_view s);

}  // namespace corvane::mcp
