// Content for the test IPFS peer: a folder of named files added through the
// node's RPC (add), with the content ID of the folder and of every file.
// Header-only: its users link the node RPC client (corvane_source).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ref/cid.h"
#include "source/noderpc.h"
#include "tests/support/tempdir.h"

namespace corvane::testing {

struct PeerFolder {
  std::string root;                         // the folder's content ID (version 1)
  std::map<std::string, std::string> cids;  // by path below the folder, files and folders
};

// Adds files (path below the folder → bytes) as one folder named name and
// pins it. Folders are made for every path's parents.
inline Result<PeerFolder> AddFolder(const source::NodeRPC& rpc, const std::string& name,
                                    const std::map<std::string, std::string>& files) {
  TempDir dir;
  std::set<std::string> folders{name};
  std::vector<source::AddPart> parts;
  for (const auto& [path, bytes] : files) {
    const auto local = std::filesystem::path(dir.path()) / name / path;
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << bytes;
    for (auto p = std::filesystem::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
      folders.insert(name + "/" + p.string());
    }
  }
  for (const auto& f : folders) parts.push_back({.name = f, .dir = true});
  for (const auto& [path, bytes] : files) {
    parts.push_back({.name = name + "/" + path, .path = (std::filesystem::path(dir.path()) / name / path).string()});
  }
  source::NodeQuery q{{"cid-version", "1"}, {"raw-leaves", "true"}, {"chunker", "size-262144"}, {"pin", "true"}};
  source::MultipartBody body(source::MultipartBody::Parts(std::move(parts)));
  PeerFolder out;
  auto [ctx, stop] = withTimeout(Context::background(), std::chrono::seconds(120));
  auto r = rpc.Add(ctx, q, body, [&](const source::AddEvent& e) -> Status {
    if (e.name == name) {
      out.root = e.hash;
    } else if (e.name.starts_with(name + "/")) {
      out.cids[e.name.substr(name.size() + 1)] = e.hash;
    }
    return {};
  });
  stop();
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(errorf("add: {} {}", r->status, r->body));
  if (out.root.empty()) return fail(Error("add: no folder in the answer"));
  return out;
}

// Whether the test peer with this repository pins cid: its pins are files
// of its datastore named by the ID in base36 (reading them changes
// nothing, unlike asking the node to unpin).
inline bool PeerPins(const std::string& repo, const std::string& cid) {
  auto c = ref::ContentID::Decode(cid);
  if (!c) return false;
  const auto name = ref::MultibaseEncode(ref::Multibase::Base36, c->ToBytes()) + ".data";
  return std::filesystem::exists(std::filesystem::path(repo) / "datastore" / "pin" / name);
}

// The version-0 text of a dag-pb SHA-256 content ID.
inline std::string V0(const std::string& cid) {
  auto c = ref::ContentID::Decode(cid);
  if (!c) return {};
  auto v0 = ref::ContentID::FromBytes(ref::EncodeMultihash(c->Hash()));
  return v0 ? v0->String() : std::string();
}

}  // namespace corvane::testing
