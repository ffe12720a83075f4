// The OpenAPI document service: one document served as indented JSON at
// the serving path and at its "-2.0.0.json" twin, with an entity tag
// (SHA-512 of the bytes) and a last-modified time for conditional GETs.
// The document can be replaced at any time; readers see one immutable
// snapshot (the document, its encodings and its time) swapped in whole, so
// an answer's bytes, tag and time always belong to the same update.
//
// Thread safety: handlers run on any number of request threads; UpdateSpec
// may run concurrently with them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/server/mux/pathrecorder.h"

namespace unicorv::server::server::openapi {

class OpenAPIService {
 public:
  // Registers the handlers on `mux`; fails (registering nothing) for a
  // serving path without ".json" or a document that is not JSON.
  static base::Result<std::shared_ptr<OpenAPIService>> Register(const std::string& document,
                                                                const std::string& serving_path,
                                                                mux::PathRecorderMux& mux,
                                                                base::clock::PassiveClock* clock = nullptr);

  // Replaces the document and all its forms at once; on error nothing changes.
  base::Status UpdateSpec(const std::string& document);
  // The document as last given.
  std::string GetSpec() const;
  // Runs before every answer with the request.
  void AddUpdateHook(std::function<void(const base::http::ServerRequest&)> hook);

  // The served bytes; for tests.
  std::string JSONBytes() const;

  struct Snapshot {
    std::string document;
    std::string json;  // indented one space per level, lines after the first prefixed by one space
    std::string gzip;  // json compressed
    base::clock::Time last_modified;
  };

 private:
  explicit OpenAPIService(base::clock::PassiveClock* clock) : clock_(clock) {}
  void Serve(const std::string& path, base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

  base::clock::PassiveClock* clock_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  mutable base::Mutex hooks_mu_;
  std::vector<std::function<void(const base::http::ServerRequest&)>> hooks_ GUARDED_BY(hooks_mu_);
};

// The entity tag of `data`: its SHA-512 as 128 upper-case hex digits in quotes.
std::string ComputeEtag(std::string_view data);
// gzip at the default level, without name or time in the header.
std::string Gzip(std::string_view data);
// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(base::clock::Time t);

}  // namespace unicorv::server::server::openapi
