/*
 * Checks FlagSet against tables of argument lists. Each list is parsed into a fresh Daemonish, so
 * no value or wasSet record carries over between cases. The usage text is compared byte for byte.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Members initialise in order, so every flag is defined before any test calls parse. The
// references stay valid because the set owns the values.
struct Daemonish {
  FlagSet fs{"prog"};
  std::string& data = fs.stringFlag("data", "", "data dir");
  std::string& listen = fs.stringFlag("listen", "127.0.0.1:0", "listen address");
  bool& ai = fs.boolFlag("ai", true, "agent");
  bool& ext = fs.boolFlag("external-ipfs", false, "external");
  std::int64_t& n = fs.intFlag("n", 3, "count");
};

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string data, listen;
    bool ai, ext;
    std::int64_t n;
    std::vector<std::string> rest;
  };
  // The "-data=" case shows that parsing stops at "rest", so the later "-ai=false" is left over
  // rather than applied.
  const Case cases[] = {
      {{}, "", "127.0.0.1:0", true, false, 3, {}},
      {{"-data", "/d", "-listen=127.0.0.1:9"}, "/d", "127.0.0.1:9", true, false, 3, {}},
      {{"--data=/d", "--external-ipfs"}, "/d", "127.0.0.1:0", true, true, 3, {}},
      {{"-ai=false", "-n", "12"}, "", "127.0.0.1:0", false, false, 12, {}},
      {{"-ai=0", "-external-ipfs=T"}, "", "127.0.0.1:0", false, true, 3, {}},
      {{"-data", "-looks-like-a-flag"}, "-looks-like-a-flag", "127.0.0.1:0", true, false, 3, {}},
      {{"-data=", "rest", "-ai=false"}, "", "127.0.0.1:0", true, false, 3, {"rest", "-ai=false"}},
      {{"--", "-ai=false"}, "", "127.0.0.1:0", true, false, 3, {"-ai=false"}},
      {{"-data=a=b"}, "a=b", "127.0.0.1:0", true, false, 3, {}},
  };
  for (const auto& c : cases) {
    Daemonish d;
    auto r = d.fs.parse(c.args);
    ASSERT_EQ(r.kind, FlagSet::Outcome::Ok) << r.message;
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(d.listen, c.listen);
    EXPECT_EQ(d.ai, c.ai);
    EXPECT_EQ(d.ext, c.ext);
    EXPECT_EQ(d.n, c.n);
    EXPECT_EQ(d.fs.args(), c.rest);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "---data" fails because the name left after two dashes still starts with '-', and "-=x"
  // because its name starts with '='.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-ai=maybe"}, "invalid boolean value \"maybe\" for -ai: parse error"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"---data"}, "bad flag syntax: ---data"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Daemonish d;
    auto r = d.fs.parse(c.args);
    EXPECT_EQ(r.kind, FlagSet::Outcome::Bad);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, HelpAndWasSet) {
  // "--help" is a help request because two dashes are accepted like one and no flag named help is
  // defined.
  for (auto h : {"-h", "--help", "-help"}) {
    Daemonish d;
    EXPECT_EQ(d.fs.parse(std::vector<std::string>{h}).kind, FlagSet::Outcome::Help);
  }
  Daemonish d;
  ASSERT_EQ(d.fs.parse(std::vector<std::string>{"-listen=", "-ai"}).kind, FlagSet::Outcome::Ok);
  EXPECT_TRUE(d.fs.wasSet("listen")) << "an empty value still counts as given";
  EXPECT_FALSE(d.fs.wasSet("data"));
}

TEST(Flags, UsageListsOptionsByNameWithDefaults) {
  Daemonish d;
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream gives a FILE that writes to a growing heap buffer. fclose fills buf and len,
  // and the buffer must be freed.
  FILE* f = open_memstream(&buf, &len);
  d.fs.printUsage(f);
  std::fclose(f);
  std::string text(buf, len);
  free(buf);
  // Options come out ordered by name, and string and int options show their type. False or empty
  // defaults print no "(default ...)".
  EXPECT_EQ(text,
            "Usage of prog:\n"
            "  -ai\n    \tagent (default true)\n"
            "  -data string\n    \tdata dir\n"
            "  -external-ipfs\n    \texternal\n"
            "  -listen string\n    \tlisten address (default \"127.0.0.1:0\")\n"
            "  -n int\n    \tcount (default 3)\n");
}

}  // namespace
}  // namespace corvane
