// The OpenAPI document service: one document served in three forms at four
// paths made from the serving path ("/swagger.json"): indented JSON at the
// path itself and at "/swagger-2.0.0.json", the protobuf message of
// openapiv2/document.proto at "/swagger-2.0.0.pb-v1", and that message
// gzip-compressed at "/swagger-2.0.0.pb-v1.gz" (served as the file it is,
// "application/x-gzip", no Content-Encoding). Each answer carries an entity
// tag (SHA-512 of its bytes) and a last-modified time for conditional GETs.
// The document can be replaced at any time; readers see one immutable
// snapshot (the document, its forms, their tags and its time) swapped in
// whole, so an answer's bytes, tag and time always belong to one update.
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
  // serving path without ".json" or a document that is not a JSON OpenAPI
  // 2.0 document.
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

  // One form, kept gzip-compressed (megabytes each, asked for seldom and
  // mostly with a tag already held), with its length and the entity tag of
  // its bytes.
  struct Form {
    std::shared_ptr<const std::string> gz;
    size_t size = 0;
    std::string etag;
    bool compressed = false;  // the served bytes are `gz` itself
    std::string Bytes() const;
  };
  struct Snapshot {
    Form document;  // as given (no tag)
    Form json;      // indented one space per level, lines after the first prefixed by one space
    Form proto;     // the document message, binary
    Form proto_gz;  // `proto` gzip-compressed
    base::clock::Time last_modified;
  };

 private:
  explicit OpenAPIService(base::clock::PassiveClock* clock) : clock_(clock) {}
  // Runs the update hooks, in order, with the request about to be answered.
  void Update(const base::http::ServerRequest& r) const;
  void Serve(const std::string& path, const Form Snapshot::*form, std::string_view content_type,
             base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

  base::clock::PassiveClock* clock_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  mutable base::Mutex hooks_mu_;
  std::vector<std::function<void(const base::http::ServerRequest&)>> hooks_ GUARDED_BY(hooks_mu_);
};

// The entity tag of `data`: its SHA-512 as 128 upper-case hex digits in quotes.
std::string ComputeEtag(std::string_view data);
// gzip at the default level, without name or time in the header.
base::Result<std::string> Gzip(std::string_view data);
// The `size` bytes `gz` holds; empty when it holds no whole gzip stream of
// that length.
std::string Gunzip(std::string_view gz, size_t size);
// The protobuf media type of the binary form.
std::string_view ProtobufMediaType();
// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(base::clock::Time t);

}  // namespace unicorv::server::server::openapi
