#include "platform/paths.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, DataDirFollowsXdgDataHomeOnlyWhenAbsolute) {
  const struct {
    const char* xdg;
    std::string want;
  } cases[] = {
      {"/x", "/x/corvane"},
      {"relative/dir", "/home/u/.local/share/corvane"},
      {"", "/home/u/.local/share/corvane"},
      {nullptr, "/home/u/.local/share/corvane"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(DataDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(Endpoint(), c.want + "/engine.json");
  }
}

TEST(Paths, MountDirIsInHome) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(MountDir(), "/home/u/Corvane");
}

}  // namespace
}  // namespace corvane::platform
