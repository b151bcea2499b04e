// Reading the engine's JSON answers leniently: a missing key or one of
// another type reads as empty, so a renderer or a follower decides what an
// unexpected shape means instead of throwing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::cli {

using nlohmann::ordered_json;

inline const ordered_json& field(const ordered_json& j, const char* key) {
  static const ordered_json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it != j.end() ? *it : kNull;
}

inline std::string str(const ordered_json& j, const char* key) {
  const auto& v = field(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

inline std::int64_t num(const ordered_json& j, const char* key) {
  const auto& v = field(j, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

inline bool flag(const ordered_json& j, const char* key) {
  const auto& v = field(j, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace corvane::cli
