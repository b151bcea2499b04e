// Tests' catalogues: collections of release files served by a real nginx as
// manifests (one folder per platform), attached to a real engine and
// prepared to the end.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "tests/support/nginx_origin.h"
#include "tests/support/tempdir.h"

namespace corvane::semantic::testing {

// Folder name → file names.
using Shelves = std::map<std::string, std::vector<std::string>>;

inline std::string escapePath(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Catalogue {
  TempDir web, data;
  std::unique_ptr<NginxOrigin> nginx;
  std::unique_ptr<engine::Engine> e;

  explicit Catalogue(engine::Config cfg = {}) {
    auto n = NginxOrigin::Start({.root = web.path(), .server_extra = ""});
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return;
    }
    nginx = std::move(*n);
    cfg.DataDir = data.path();
    auto opened = engine::Engine::Open(Context::background(), cfg);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    e = std::move(*opened);
  }

  // Writes a collection named name and attaches it; every folder listed is
  // prepared before this returns. Returns the source.
  engine::SourceInfo attach(const std::string& name, const Shelves& shelves) {
    nlohmann::json root = nlohmann::json::array();
    int n = 0;
    for (const auto& [folder, files] : shelves) {
      nlohmann::json entries = nlohmann::json::array();
      for (const auto& f : files) {
        const auto rel = name + "/" + folder + "/" + f;
        std::filesystem::create_directories(std::filesystem::path(web / rel).parent_path());
        std::ofstream(web / rel) << rel;
        entries.push_back({{"name", f}, {"type", "file"}, {"url", escapePath(rel)}, {"size", rel.size()}});
      }
      const auto list = fmt::format("{}-{}.json", name, n++);
      std::ofstream(web / list) << nlohmann::json{{"version", "1"}, {"entries", entries}}.dump();
      root.push_back({{"name", folder}, {"type", "dir"}, {"list", list}});
    }
    std::ofstream(web / (name + ".json")) << nlohmann::json{{"version", "1"}, {"title", name}, {"entries", root}}.dump();
    auto src = e->AttachSource(Context::background(), nginx->url("/" + name + ".json"), name);
    if (!src) {
      ADD_FAILURE() << src.error().message();
      return {};
    }
    for (auto w = e->prepOne(Context::background()); w.did; w = e->prepOne(Context::background())) {
      if (w.err) ADD_FAILURE() << w.err->message();
    }
    auto done = e->Source(Context::background(), src->ID);
    if (!done) ADD_FAILURE() << done.error().message();
    return done ? *done : *src;
  }

  // The entry ID of a file by its path inside the source.
  std::string id(const engine::SourceInfo& src, const std::string& path) {
    auto v = e->EntryByPath(Context::background(), src.ID, path);
    if (!v) ADD_FAILURE() << path << ": " << v.error().message();
    return v ? v->ID : "";
  }
};

}  // namespace corvane::semantic::testing
