// Copying links: of shared items, of catalogue entries and of local files
// and folders, which are identified through the node (storing nothing
// unless hosting is asked for) and remembered under a fingerprint.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "engine/engine.h"
#include "engine/hashcache.h"
#include "engine/ipfs_copies.h"
#include "engine/node.h"
#include "ref/ref.h"
#include "source/driver.h"
#include "source/http.h"

namespace corvane::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNeverServeMessage =
    "you asked Corvane never to serve these contents. Allow them again in Shared first";
constexpr std::string_view kGateOffHosting = "turn on sharing from this computer in Settings before hosting files";

// Normalising keeps a trailing slash, which leaves the filename empty, so the parent's name is
// used instead: "/home/x/docs/" gives "docs".
std::string lastElement(const std::string& path) {
  auto p = fs::path(path).lexically_normal();
  auto name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

// Whether inner is base or lies below it (both absolute and normal).
bool within(const std::string& inner, const std::string& base) {
  // The '/' check after the prefix keeps "/data2" from counting as inside "/data"; a base of "/"
  // contains every absolute path.
  if (base == "/") return true;
  return inner == base || (inner.size() > base.size() && inner.starts_with(base) && inner[base.size()] == '/');
}

// A host error takes precedence over every state, and the gate notice is put in front of whichever
// sentence is chosen.
std::string messageFor(const CopyResult& r) {
  std::string m = r.gateEnabled ? "Sharing from this computer is now on. " : "";
  if (!r.hostError.empty()) return m + "Link copied. This computer could not start sharing these files. " + r.hostError;
  if (r.state == "sharing") return m + "Link copied. This computer is sharing these files while it is running.";
  if (r.state == "paused") return m + "Link copied. Sharing from this computer is paused.";
  if (r.state == "preparing") return m + "Link copied. This computer is collecting these files so it can share them.";
  return m + "Link copied. This computer is not sharing these files.";
}

}  // namespace

// The client is a function-local static, so every importer returned here shares the one instance.
share::Importer Engine::importer() {
  // One client for every import: an import may take hours; its limit is
  // how long the node may go without a byte.
  static const auto kClient = std::make_shared<const source::HTTPClient>(std::chrono::hours(6));
  share::Importer im;
  im.api = ipfsAPI();
  im.client = kClient;
  im.userAgent = source::ProductUserAgent(hosts_.productSite);
  return im;
}

Result<CopyResult> Engine::CopyLink(const Context& ctx, const CopyRequest& req) {
  const auto started = Clock::now();
  const bool declare = req.declare.value_or(true);
  bool gateEnabled = false;
  // The gate is switched on only when hosting and enableSharing are both asked for. If the node is
  // not ready within 45 seconds the copy fails, but the gate stays on.
  if (req.host && req.enableSharing && !sharingAllowed(ctx)) {
    if (auto r = SetSharingAllowed(ctx, true); !r) return fail(r.error());
    if (auto r = waitForIPFS(ctx, 45s); !r) return fail(r.error());
    gateEnabled = true;
  }

  CopyResult out;
  // The first non-empty source wins, in this order: an existing shared item, then a catalogue
  // entry, then a local path.
  if (!req.sharedID.empty()) {
    auto item = Shared(ctx, req.sharedID);
    if (!item) return fail(item.error());
    out.link = item->link;
    out.sharedID = item->id;
    out.state = item->state;
    out.bytes = item->bytes;
    out.files = item->files;
  } else if (!req.entryID.empty()) {
    auto addressed = entryIsContentAddressed(ctx, req.entryID);
    if (!addressed) return fail(addressed.error());
    // Hosting an entry whose source is not content addressed needs a fresh local import. Otherwise
    // the link comes from the entry's own reference.
    if (req.host && !*addressed) {
      auto r = publishEntryCopy(ctx, req.entryID, declare);
      if (!r) return fail(r.error());
      out = std::move(*r);
    } else {
      auto item = declareFromEntry(ctx, req.entryID, declare);
      if (!item) return fail(item.error());
      out.link = item->link;
      out.sharedID = item->id;
      out.state = item->state;
      out.bytes = item->bytes;
    }
  } else if (!req.localPath.empty()) {
    auto r = identifyLocal(ctx, declare, req);
    if (!r) return fail(r.error());
    out = std::move(*r);
  } else {
    return fail(Error("nothing was selected to copy"));
  }

  // Serving is switched on only when a record exists (declare was not false) and no host error was
  // set earlier. A failure here becomes hostError rather than failing the copy.
  if (req.host && !out.sharedID.empty() && out.hostError.empty()) {
    if (auto r = setProvision(ctx, out.sharedID, true); !r) {
      out.hostError = r.error().message();
    } else {
      auto item = Shared(ctx, out.sharedID);
      // The state is read again because provisioning changes it; if that read fails, the state
      // falls back to "link_only".
      out.state = item ? item->state : "link_only";
    }
  }
  out.gateEnabled = gateEnabled;
  out.message = messageFor(out);
  out.elapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return out;
}

Result<bool> Engine::entryIsContentAddressed(const Context& ctx, std::string_view entryID) {
  (void)ctx;
  auto c = db_->lock();
  auto kinds = c->texts("SELECT s.kind FROM entries e JOIN sources s ON s.id = e.source_id WHERE e.id = ?", entryID);
  if (!kinds) return fail(kinds.error());
  // An entry with no joined source row is reported as not found rather than as not addressed.
  if (kinds->empty()) return fail(ErrNotFound);
  return kinds->front() == "ipfs";
}

// The content ID a locator's path names: the ID itself, or the folder or
// file a path below it leads to, each step through the directory cache.
Result<std::string> Engine::resolveIPFSPath(const Context& ctx, const std::string& cidPath) {
  // Splitting "/ipfs/X/a//b/" gives X, a, "", b. A trailing slash adds no part, and the erase
  // below drops the inner empty part, leaving X, a, b.
  std::vector<std::string> parts;
  std::string_view rest = cidPath;
  if (rest.starts_with("/ipfs/")) rest.remove_prefix(6);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The first element is skipped by the erase, so an empty root stays and is rejected by
  // normalizeCID.
  parts.erase(std::remove(parts.begin() + (parts.empty() ? 0 : 1), parts.end(), std::string()), parts.end());
  if (parts.empty()) return fail(ErrNoKnownReference);
  std::string cid = normalizeCID(parts.front());
  if (cid.empty()) return fail(ErrNoKnownReference);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // "." and ".." are rejected rather than interpreted, so a path can never climb above its root.
    if (parts[i] == "." || parts[i] == "..") return fail(ErrNoKnownReference);
    // Each step lists the current folder through the directory cache and follows the first item
    // whose name matches exactly.
    auto page = ipfs_->ipfsDirectory(ctx, cid);
    if (!page) return fail(wrap(page.error(), "resolve {}", cidPath));
    std::string next;
    for (const auto& item : page->Items) {
      if (item.Name == parts[i]) {
        next = normalizeCID(ipfsLocatorPath(item.Locator));
        break;
      }
    }
    if (next.empty()) return fail(wrap(Error(source::ErrObjectNotFound), "no {} in {}", quote(parts[i]), cid));
    cid = std::move(next);
  }
  return cid;
}

Result<SharedItem> Engine::declareFromEntry(const Context& ctx, std::string_view entryID, bool declare) {
  // The entry is loaded first, so a missing entry fails before the locator query runs.
  auto e = Entry(ctx, entryID);
  if (!e) return fail(e.error());
  std::string kind, locator, input;
  {
    auto c = db_->lock();
    auto st = c->prepare("SELECT s.kind, e.locator, s.input FROM entries e JOIN sources s ON s.id = e.source_id "
                         "WHERE e.id = ?");
    if (!st) return fail(st.error());
    st->bind(entryID);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    kind = st->text(0);
    locator = st->text(1);
    input = st->text(2);
  }
  SharedItem item;
  item.label = e->Name;
  item.entryID = e->ID;
  if (kind == "ipfs") {
    const std::string path = ipfsLocatorPath(locator);
    if (path.empty()) return fail(ErrNoKnownReference);
    // A source attached below a content ID keeps that path on its root
    // entry: the link is the sub-folder's own content, never its parent.
    auto cid = resolveIPFSPath(ctx, path);
    if (!cid) return fail(cid.error());
    // The file part of the identity stays empty: the link names the resolved content ID itself.
    item.identity = "ipfs|" + *cid + "|";
    item.link = ref::GatewayURL("", *cid, {}, e->Kind == "dir", refHosts());
    item.cid = *cid;
    // A negative size is treated as unknown and leaves bytes unset.
    if (e->Size && *e->Size >= 0) item.bytes = *e->Size;
  } else {
    // For other source kinds, the link is the source's original input exactly as parsed.
    auto r = ref::Parse(input, refHosts());
    if (!r) return fail(kindf(ErrNoKnownReference, "this source has no content link to copy"));
    item.identity = r->Identity;
    item.link = r->Original;
  }
  // With declare false, nothing is stored and the item is returned as a link only.
  if (!declare) {
    item.state = "link_only";
    return item;
  }
  return upsertShared(ctx, item);
}

Result<CopyResult> Engine::publishEntryCopy(const Context& ctx, std::string_view entryID, bool declare) {
  auto e = Entry(ctx, entryID);
  if (!e) return fail(e.error());
  if (e->Kind == "dir") {
    return fail(Error("this folder comes from a source that is not content addressed. Keep its files locally first, "
                      "then share the folder from this computer"));
  }
  // The gate is checked before EnsureLocal, so nothing is fetched from the source while hosting is
  // off.
  if (!sharingAllowed(ctx)) return fail(Error(std::string(kGateOffHosting)));
  auto local = EnsureLocal(ctx, entryID);
  if (!local) return fail(wrap(local.error(), "these files could not be read from their source"));
  CopyRequest req;
  req.localPath = *local;
  req.host = true;
  req.entryID = std::string(entryID);
  req.name = e->Name;
  // fromObjectStore lets the entry's local copy pass the data-folder check in identifyLocal.
  return identifyLocal(ctx, declare, req, /*fromObjectStore=*/true);
}

Result<CopyResult> Engine::identifyLocal(const Context& ctx, bool declare, const CopyRequest& req,
                                         bool fromObjectStore) {
  // Only absolute paths: the daemon's own working folder means nothing to
  // the person. Corvane's data folder holds the API's token: never shared
  // (its object store only through an entry's own copy).
  if (!fs::path(req.localPath).is_absolute()) {
    return fail(wrap(invalidInput("the path must be absolute"), "that item could not be read"));
  }
  const std::string abs = fs::path(req.localPath).lexically_normal().string();
  std::string data = fs::path(cfg_.DataDir).lexically_normal().string();
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  // Both directions are refused: a path inside the data folder, and a folder that contains the
  // data folder.
  if (!fromObjectStore && (within(abs, data) || within(data, abs))) {
    return fail(invalidInput("Corvane's own data folder cannot be shared"));
  }
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return fail(wrap(sysError(errno), "that item could not be read"));
  const bool gateOn = sharingAllowed(ctx);
  // Asking to host while the gate is off is an error; when host is false, the gate does not
  // matter.
  if (req.host && !gateOn) return fail(Error(std::string(kGateOffHosting)));
  bool hosting = req.host && gateOn;

  auto im = importer();
  if (hosting) {
    auto filestore = node_->config(ctx, "Experimental.FilestoreEnabled");
    // No-copy importing is used only when the node reports its file-store option as exactly
    // "true".
    im.noCopy = filestore && *filestore == "true";
  }
  const auto profile = share::PublishingProfile();
  // If fingerprinting fails, the hash cache is neither read nor written, and the item is always
  // imported.
  auto fp = fingerprintAndSize(abs, profile);
  // Entries that look like secrets are shown before anything is served:
  // such a folder is only identified, and the person shares it from Shared
  // once they have looked.
  std::string hostError;
  // A sensitive entry turns hosting off for this call. The link is still produced, and hostError
  // explains why nothing is served.
  if (hosting && fp && !fp->sensitive.empty()) {
    std::string list;
    for (const auto& s : fp->sensitive) list += (list.empty() ? "" : ", ") + s;
    hostError = "Some entries look like they hold secrets (" + list +
                "). Review them, then share this item from this computer in Shared.";
    hosting = false;
    im.noCopy = false;
  }

  std::optional<HashAnswer> answer;
  bool reused = false;
  if (fp) {
    // A cached answer is reused when not hosting, or when its content was already stored. A
    // link-only hit is imported again before hosting.
    if (auto hit = lookupHash(*db_, fp->text); hit && (!hosting || hit->stored)) {
      answer = std::move(*hit);
      reused = true;
    }
  }
  if (fp && !reused && hosting) {
    // Before a fresh import, a cached ID on the never-serve list is unpinned and the copy fails
    // without importing.
    if (auto hit = lookupHash(*db_, fp->text); hit && (blocked(ctx, hit->cid) || blocked(ctx, hit->fileCID))) {
      (void)im.Pin(ctx, hit->cid, false);
      return fail(Error(std::string(kNeverServeMessage)));
    }
  }
  if (!reused) {
    if (!node_->online(ctx)) {
      return fail(Error("the local IPFS service is not running, so a new link cannot be calculated yet"));
    }
    const std::string label = req.name.empty() ? lastElement(abs) : req.name;
    // The progress item is ended after both import attempts, including failed ones, so it never
    // stays open.
    const std::string work = work_.begin("publish", label, fp ? fp->bytes : 0);
    im.onBytes = [this, &work](std::int64_t done) { work_.advance(work, done); };
    // Hosting takes the content off the list of what waits to be unpinned.
    auto imported = im.ImportNamed(ctx, abs, req.name, hosting);
    // If the node refuses to reference the files in place, the import is retried once as a full
    // copy.
    if (!imported && im.noCopy &&
        (imported.error().message().find("outside ipfs root") != std::string::npos ||
         imported.error().is(share::ErrNoPublishedRoot))) {
      im.noCopy = false;
      imported = im.ImportNamed(ctx, abs, req.name, hosting);
    }
    work_.end(work);
    if (!imported) return fail(imported.error());
    if (hosting) {
      // The new root is taken off the unpin list before the never-serve check, which unpins it
      // again and fails if either ID is blocked.
      forgetUnpin(imported->rootCID);
      if (blocked(ctx, imported->rootCID) || blocked(ctx, imported->fileCID)) {
        (void)im.Pin(ctx, imported->rootCID, false);
        return fail(Error(std::string(kNeverServeMessage)));
      }
    }
    // stored records whether the content is pinned here; the cache lookup above relies on it when
    // hosting.
    HashAnswer a{.cid = imported->rootCID,
                 .fileCID = imported->fileCID,
                 .name = imported->name,
                 .isDir = imported->isDir,
                 .bytes = imported->bytes,
                 .files = imported->files,
                 .stored = hosting,
                 .excluded = imported->excluded,
                 .sensitive = imported->sensitive};
    if (fp) {
      // A cache write failure is only logged, and the copy still succeeds.
      if (auto r = rememberHash(*db_, fp->text, a); !r) logger().printf("identification cache: {}", r.error());
    }
    answer = std::move(a);
  }

  const bool isDir = answer->isDir;
  const std::string published = answer->name;
  std::vector<std::string> segments;
  // A file's link names it under its root, for example root X with file "a.txt"; a folder's link
  // is the root alone.
  if (!isDir) segments.push_back(published);
  CopyResult out;
  out.link = ref::GatewayURL("", answer->cid, segments, isDir, refHosts());
  // The backing is "referenced" only when hosting with no-copy still on after any retry, "owned"
  // for other hosting, and "none" otherwise.
  const std::string backing = hosting ? (im.noCopy ? kBackingReferenced : kBackingOwned) : kBackingNone;

  SharedItem item;
  item.identity = "ipfs|" + answer->cid + "|" + (isDir ? std::string() : published);
  item.link = out.link;
  item.cid = answer->cid;
  item.path = isDir ? std::string() : published;
  // Without a requested name, the label is the path's last element; with one, it is the published
  // name.
  item.label = req.name.empty() ? lastElement(abs) : answer->name;
  item.origin = abs;
  if (!req.entryID.empty()) item.entryID = req.entryID;
  item.provision = hosting;
  item.backing = backing;
  item.bytes = answer->bytes;
  item.files = answer->files;

  out.cid = answer->cid;
  // identified is true only when this call ran a new import, not when a cached answer was reused.
  out.identified = !reused;
  out.bytes = answer->bytes;
  out.files = answer->files;
  out.excluded = answer->excluded;
  std::sort(out.excluded.begin(), out.excluded.end());
  out.sensitive = answer->sensitive;
  out.state = hosting ? "sharing" : "link_only";
  out.hostError = hostError;
  // Without declare no record is made, sharedID stays empty, and CopyLink therefore skips
  // provisioning.
  if (!declare) return out;
  auto stored = upsertShared(ctx, item);
  if (!stored) return fail(stored.error());
  out.sharedID = stored->id;
  out.state = stored->state;
  // Only hosted items are announced, and the state comes from the stored record rather than the
  // local guess.
  if (hosting) announceShared(stored->id, stored->cid);
  return out;
}

}  // namespace corvane::engine
