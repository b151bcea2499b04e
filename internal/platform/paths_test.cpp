/*
 * Tests the path rules by setting HOME and XDG_DATA_HOME through EnvGuard. MakeDataDir is checked
 * against a fresh directory, named by the process ID, under the system temporary folder.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    // Only the first set of a name records its old value, so the destructor restores what the
    // variable held before the guard, however often it was set.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value unsets the variable, which the nullptr case below relies on.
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
  // Each case gets its own guard, so both variables are restored before the next case; relative
  // and empty values both fall back to HOME.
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

TEST(Paths, MakeDataDirCreatesPrivateParentsAndRefusesAFile) {
  auto root = std::filesystem::temp_directory_path() / ("corvane-paths-" + std::to_string(::getpid()));
  // Removes leftovers from an earlier run with the same process ID before creating the root.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto data = root / "a" / "b";
  ASSERT_TRUE(MakeDataDir(data.string()));
  // Both the created parent and the leaf must come out with mode 0700.
  for (const auto& p : {root / "a", data}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MakeDataDir(data.string())) << "an existing folder is fine";

  auto file = root / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A regular file must fail with an error whose text contains "mkdir " followed by the path.
  auto r = MakeDataDir(file.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("mkdir " + file.string()), std::string::npos) << r.error().message();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace corvane::platform
