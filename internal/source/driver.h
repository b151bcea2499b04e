// The contract between the engine and the origins: a Driver lists one page of
// one directory and opens sessions that read the bytes of one file. Drivers
// keep no state in the database; the engine stores everything they return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::source {

extern const ErrorKind ErrRepresentationChanged;  // "source representation changed"
extern const ErrorKind ErrRangeIgnored;           // "origin ignored range request"
extern const ErrorKind ErrSourceUnavailable;      // "source unavailable"
extern const ErrorKind ErrObjectNotFound;         // "source object not found"
// A body that ended before the bytes it announced: "unexpected EOF".
extern const ErrorKind ErrUnexpectedEOF;

// "source unavailable: <detail>", of kind ErrSourceUnavailable: the form of
// every transient origin failure, which preparation retries.
Error Unavailable(std::string_view detail);

// The product User-Agent, "Corvane/0.1 (+<site>)", or with a note
// "Corvane/0.1 (+<site>; <note>)". The site comes from the productSite
// setting so that no address is fixed in code.
std::string ProductUserAgent(std::string_view site, std::string_view note = {});

// Where fetched bytes go (a staging file, a socket, a memory buffer). A write
// either takes all the bytes or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write(const char* data, std::size_t n) = 0;
  // Sends what was written so far on its way now, where the writer can
  // (an API answer); others keep it as written.
  virtual Status flush() { return ok(); }
};

// Collects bytes in memory.
class StringWriter final : public ByteWriter {
 public:
  Status write(const char* data, std::size_t n) override {
    bytes.append(data, n);
    return ok();
  }
  std::string bytes;
};

// One entry of a listing page.
struct Item {
  std::string Name;  // never empty, ".", "..", nor holding '/' or NUL
  bool IsDir = false;
  std::optional<std::int64_t> Size;  // absent when the origin does not say
  // The digest the origin asserts: bare hex means SHA-256, otherwise
  // "<algorithm>:<hex>". Empty when none.
  std::string SHA256;
  // For a directory the locator to pass to ListPage, for a file the one to
  // pass to Open.
  std::string Locator;
  std::string Version;  // content version of a file, passed back to Open
};

// One listing page of one directory, accepted whole or not at all.
struct Page {
  std::vector<Item> Items;  // in the origin's order
  std::string NextCursor;   // empty on the last page
  std::string Version;      // the listing's version as the origin states it
  std::string Title;        // display title, when the origin has one
};

// What a source can do, as reported with every source.
struct Capabilities {
  bool Enumeration = false;
  bool VersionPinning = false;
  bool RangedRetrieval = false;
  bool IndependentRangeHash = false;
  bool WholeFileDigest = false;
  bool Resume = false;
  bool PeerServing = false;
};

// The record's JSON keys in their declared order, for whoever writes it.
inline constexpr std::array<std::pair<std::string_view, bool Capabilities::*>, 7> kCapabilityKeys{{
    {"enumeration", &Capabilities::Enumeration},
    {"version_pinning", &Capabilities::VersionPinning},
    {"ranged_retrieval", &Capabilities::RangedRetrieval},
    {"independent_range_verification", &Capabilities::IndependentRangeHash},
    {"whole_file_verification", &Capabilities::WholeFileDigest},
    {"resume", &Capabilities::Resume},
    {"peer_serving", &Capabilities::PeerServing},
}};

// The one set the engine reports for every source of every kind.
Capabilities EngineCapabilities();

// Compact JSON object with the keys of kCapabilityKeys.
std::string to_json(const Capabilities& c);

// The outcome of a fetch: the bytes the writer took, and the error, if any,
// that ended it. Bytes written before an error stay written.
struct Fetched {
  std::int64_t n = 0;
  std::optional<Error> err;
};

// The validators an HTTP session holds; empty text means none.
struct Validators {
  std::string ETag;
  std::string LastModified;
};

// A weak entity tag ("W/" and more): it names a representation only up to
// equivalence, so it may not go into If-Range nor vouch for stored bytes.
inline bool IsWeakETag(std::string_view etag) { return etag.size() > 1 && etag.starts_with("W/"); }


// Validator pinning, offered by sessions of HTTP-kind origins: once pinned,
// every answer must carry the same validators, so bytes of two
// representations are never mixed.
class Pinnable {
 public:
  // Sets both validators; later answers are held to them.
  virtual void Pin(std::string etag, std::string lastModified) = 0;
  // The validators held now: those pinned, or those of the first answer.
  virtual Validators PinState() const = 0;

 protected:
  ~Pinnable() = default;
};

// One open file of an origin. Used by one task at a time; the owner closes
// it on every way out.
class Session {
 public:
  virtual ~Session() = default;

  // Writes at most length bytes from offset into w.
  virtual Fetched FetchRange(const Context& ctx, std::int64_t offset, std::int64_t length, ByteWriter& w) = 0;
  // Writes the whole file into w.
  virtual Fetched FetchWhole(const Context& ctx, ByteWriter& w) = 0;
  virtual Status Close() = 0;

  // The session's validator pinning, or null when it offers none.
  virtual Pinnable* Pinning() { return nullptr; }
};

// Closes a session (its error ignored) on every way out of the scope that
// opened it.
class SessionCloser {
 public:
  explicit SessionCloser(Session* s) : s_(s) {}
  ~SessionCloser() {
    if (s_) (void)s_->Close();
  }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  Session* s_;
};

// One kind of origin. Shared by all tasks: implementations are safe for
// concurrent use.
class Driver {
 public:
  virtual ~Driver() = default;

  // One page of the directory at locator, starting at cursor (empty for the
  // first page). max is the largest page wanted; 0 means the driver's own
  // limit.
  virtual Result<Page> ListPage(const Context& ctx, std::string_view locator, std::string_view cursor,
                                int max) const = 0;
  // A session reading the file at locator in the given version.
  virtual Result<std::unique_ptr<Session>> Open(const Context& ctx, std::string_view locator,
                                                std::string_view version) const = 0;
};

}  // namespace corvane::source
