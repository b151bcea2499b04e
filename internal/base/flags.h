// Command-line options in the single-dash style every program uses:
// -name value, -name=value, --name, boolean -name and -name=false; "--"
// ends the options and the first non-option argument ends them too.
// -h and -help ask for the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace corvane {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option; the returned reference is filled by parse() and lives
  // as long as the set.
  std::string& stringFlag(const std::string& name, std::string def, std::string usage);
  bool& boolFlag(const std::string& name, bool def, std::string usage);
  std::int64_t& intFlag(const std::string& name, std::int64_t def, std::string usage);

  struct Outcome {
    enum Kind { Ok, Help, Bad } kind = Ok;
    std::string message;  // what was wrong, for Kind bad
  };
  // Parses the arguments after the program name.
  Outcome parse(std::span<const std::string> args);

  // Whether the option appeared on the command line.
  bool wasSet(const std::string& name) const { return set_.contains(name); }
  // What is left after the options.
  const std::vector<std::string>& args() const { return rest_; }

  // Writes "Usage of <program>:" and every option with its help text.
  void printUsage(std::FILE* out) const;
  // Replaces the default usage text.
  void setUsage(std::function<void(std::FILE*)> usage) { usage_ = std::move(usage); }

  // parse() for a program's main: prints the usage and exits 0 on -h, prints
  // the error and the usage and exits 2 on a bad option.
  void parseOrExit(int argc, char** argv);

 private:
  struct Flag {
    enum Type { String, Boolean, Integer } type;
    std::string usage;
    std::string defText;
    std::function<bool(const std::string&)> set;  // false when the value is bad
  };
  Flag& define(const std::string& name, Flag f);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage text
  std::set<std::string> set_;
  std::vector<std::string> rest_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::int64_t>> ints_;
  std::function<void(std::FILE*)> usage_;
};

}  // namespace corvane
