/*
 * Turns command-line words into option values. Each definition stores a typed setter over a
 * heap-held value. parse walks the words left to right, calling the setter of each named option
 * and recording the name in set_. The words left after the options go to rest_, and parseOrExit
 * wraps parse with fixed exit codes.
 */
#include "base/flags.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"

namespace corvane {

namespace {

std::optional<bool> parseBool(const std::string& s) {
  // Only these twelve spellings are accepted; anything else, such as "yes" or "maybe", makes the
  // setter report a bad value.
  static const std::set<std::string> kYes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kNo{"0", "f", "F", "FALSE", "false", "False"};
  if (kYes.contains(s)) return true;
  if (kNo.contains(s)) return false;
  return std::nullopt;
}

}  // namespace

FlagSet::Flag& FlagSet::define(const std::string& name, Flag f) {
  return flags_.insert_or_assign(name, std::move(f)).first->second;
}

std::string& FlagSet::stringFlag(const std::string& name, std::string def, std::string usage) {
  // Each value lives in its own heap block, so growing the vector never moves it. The reference
  // returned here and captured by the setter stays valid for the set's life.
  auto& v = *strings_.emplace_back(std::make_unique<std::string>(def));
  // An empty default gets empty defText, which keeps "(default ...)" out of the usage text.
  define(name, Flag{Flag::String, std::move(usage), def.empty() ? "" : quote(def), [&v](const std::string& s) {
                      v = s;
                      return true;
                    }});
  return v;
}

bool& FlagSet::boolFlag(const std::string& name, bool def, std::string usage) {
  auto& v = *bools_.emplace_back(std::make_unique<bool>(def));
  define(name, Flag{Flag::Boolean, std::move(usage), def ? "true" : "", [&v](const std::string& s) {
                      auto b = parseBool(s);
                      if (!b) return false;
                      v = *b;
                      return true;
                    }});
  return v;
}

std::int64_t& FlagSet::intFlag(const std::string& name, std::int64_t def, std::string usage) {
  auto& v = *ints_.emplace_back(std::make_unique<std::int64_t>(def));
  define(name, Flag{Flag::Integer, std::move(usage), def == 0 ? "" : std::to_string(def),
                    [&v](const std::string& s) {
                      std::int64_t n = 0;
                      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
                      // A number must use the whole argument: "12x" stops early and fails, and an
                      // out-of-range value sets ec.
                      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return false;
                      v = n;
                      return true;
                    }});
  return v;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or a word without a leading dash ends the options. It is kept, with everything
    // after it, in rest_.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Bad, fmt::format("bad flag syntax: {}", a)};
    }
    std::optional<std::string> value;
    // The split is at the first '=', so "-data=a=b" gives name "data" and value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return {Outcome::Help, {}};
      return {Outcome::Bad, fmt::format("flag provided but not defined: -{}", name)};
    }
    Flag& f = it->second;
    if (f.type == Flag::Boolean) {
      // A bare boolean means true and never takes the next argument, so "-ai false" leaves "false"
      // as the first leftover word.
      if (!f.set(value.value_or("true"))) {
        return {Outcome::Bad, fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name)};
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return {Outcome::Bad, fmt::format("flag needs an argument: -{}", name)};
        // The next word is taken as the value even when it starts with a dash, as in "-data
        // -looks-like-a-flag".
        value = args[++i];
      }
      if (!f.set(*value)) {
        return {Outcome::Bad, fmt::format("invalid value {} for flag -{}: parse error", quote(*value), name)};
      }
    }
    set_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::printUsage(std::FILE* out) const {
  if (usage_) {
    usage_(out);
    return;
  }
  fmt::print(out, "Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.type == Flag::String) line += " string";
    if (f.type == Flag::Integer) line += " int";
    line += "\n    \t" + f.usage;
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    fmt::print(out, "{}\n", line);
  }
}

void FlagSet::parseOrExit(int argc, char** argv) {
  // argv[0] is the program name and is skipped; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto r = parse(args);
  if (r.kind == Outcome::Help) {
    printUsage(stderr);
    std::exit(0);
  }
  if (r.kind == Outcome::Bad) {
    fmt::print(stderr, "{}\n", r.message);
    printUsage(stderr);
    std::exit(2);
  }
}

}  // namespace corvane
