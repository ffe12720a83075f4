// The path-recording multiplexer: the non-resource routes of an API server
// (health, index, metrics, OpenAPI ...). Exact paths and path prefixes, each
// listed (shown in the server's index) or unlisted; a second registration of
// a path is reported with the first registrant's stack and replaces it; paths
// can be removed while serving; everything unmatched goes to a replaceable
// not-found handler (the next server of a delegation chain).
//
// Thread safety: registrations serialise on a lock and publish a new
// immutable lookup table; serving looks its handler up under the table's
// reader lock (shared by every request, never held while a handler runs).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::server::mux {

class PathRecorderMux {
 public:
  explicit PathRecorderMux(std::string name);

  void Handle(const std::string& path, base::http::Handler h);
  void UnlistedHandle(const std::string& path, base::http::Handler h);
  // A prefix must end in "/"; otherwise the process ends with
  // "%q must end in a trailing slash".
  void HandlePrefix(const std::string& prefix, base::http::Handler h);
  void UnlistedHandlePrefix(const std::string& prefix, base::http::Handler h);
  // Null restores the standard 404 "404 page not found".
  void NotFoundHandler(base::http::Handler h);
  // Removes the path as exact path and as prefix, and one listing of it.
  void Unregister(const std::string& path);

  // The listed paths, sorted, duplicates kept.
  std::vector<std::string> ListedPaths() const;

  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;
  // A handler calling ServeHTTP; this mux must outlive it.
  base::http::Handler AsHandler() const;

  // The prefixes in the order they are tried. For tests.
  std::vector<std::string> PrefixOrderForTest() const;

 private:
  using HandlerPtr = std::shared_ptr<const base::http::Handler>;
  struct Table {
    std::string name;
    std::map<std::string, HandlerPtr, std::less<>> exact;
    std::vector<std::pair<std::string, HandlerPtr>> prefixes;
    HandlerPtr not_found;
  };

  // The handler of a path (the not-found handler when none matches).
  HandlerPtr Find(const std::string& path) const;
  void Record(const std::string& path) REQUIRES(mu_);
  void Rebuild() REQUIRES(mu_);

  const std::string name_;
  mutable base::Mutex mu_;
  HandlerPtr not_found_ GUARDED_BY(mu_);
  std::map<std::string, HandlerPtr> path_to_handler_ GUARDED_BY(mu_);
  std::map<std::string, HandlerPtr> prefix_to_handler_ GUARDED_BY(mu_);
  std::map<std::string, machinery::util::runtime::SavedStack> path_stacks_ GUARDED_BY(mu_);
  std::vector<std::string> exposed_paths_ GUARDED_BY(mu_);
  // Not an atomic shared pointer: its load spins on a lock bit, which every
  // request's thread took in turn.
  mutable base::SharedMutex table_mu_;
  std::shared_ptr<const Table> table_ GUARDED_BY(table_mu_);
};

}  // namespace unicorv::server::server::mux
