/*
 * Checks key order and which keys are omitted by dumping fixed references and records and
 * comparing the exact JSON text.
 */
#include "ref/json.h"

#include <gtest/gtest.h>

namespace corvane::ref {
namespace {

TEST(RefJSON, KeysInOrderAndEmptyOnesLeftOut) {
  // Aggregate order: original, kind, identity, CID, path, gateway, scoped; every field is set
  // here, so every key appears.
  Reference ipfs{"ipfs://x/a", "ipfs", "ipfs|x|a", "x", {"a"}, "g.example", true};
  EXPECT_EQ(nlohmann::ordered_json(ipfs).dump(),
            R"({"original":"ipfs://x/a","kind":"ipfs","identity":"ipfs|x|a","cid":"x","path":["a"],)"
            R"("gateway":"g.example","scoped":true})");

  // Empty CID, path and gateway and a false scoped leave only the three keys that are always
  // written.
  Reference web{"https://h/m", "http-manifest", "http|https://h/m", "", {}, "", false};
  EXPECT_EQ(nlohmann::ordered_json(web).dump(),
            R"({"original":"https://h/m","kind":"http-manifest","identity":"http|https://h/m"})");

  Record with_ref{3, "https://h/m, d", web, "d", "", ""};
  EXPECT_EQ(nlohmann::ordered_json(with_ref).dump(),
            R"({"line":3,"raw":"https://h/m, d","reference":{"original":"https://h/m","kind":"http-manifest",)"
            R"("identity":"http|https://h/m"},"description":"d"})");

  // Description is written even when empty, while issue and note appear only because they are set.
  Record repeat{4, "x", std::nullopt, "", "Same reference as line 1.", "duplicate_in_paste"};
  EXPECT_EQ(nlohmann::ordered_json(repeat).dump(),
            R"({"line":4,"raw":"x","description":"","issue":"Same reference as line 1.","note":"duplicate_in_paste"})");
}

}  // namespace
}  // namespace corvane::ref
