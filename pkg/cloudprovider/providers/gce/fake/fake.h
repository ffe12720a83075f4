// A fake of the GCE compute API, its metadata service and the hosted-cluster
// listing, on a loopback HTTPS port: resources live in memory by collection
// path, inserts and deletes answer with an operation that is done at its
// first read, lists page (two items a page, behind opaque tokens that a
// query must escape) and filter by "name eq <regex>",
// and the compute API's error records come back for 404, 409 and the 400s
// of resources in use (any other record holding the resource's link).
// Instance groups take addInstances/removeInstances and list their members
// (paged) with listInstances; a "set..." verb writes its body's fields into
// the record; getHealth answers every backend healthy.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::gce::fake {

struct Options {
  std::string project = "proj-1";
  std::vector<std::string> zones = {"us-central1-b", "us-central1-c"};
  std::string local_instance = "node-0";  // the instance the provider "runs on"
  size_t page_size = 2;
};

class FakeGce {
 public:
  static base::Result<std::unique_ptr<FakeGce>> Start(const fakecloud::Pki& pki, Options o = {});
  std::string Url() const { return server_->Url(); }
  fakecloud::Server& server() { return *server_; }

  void AddInstance(const std::string& zone, const std::string& name, const std::string& internal_ip,
                   const std::string& external_ip, const std::vector<std::string>& tags);
  // The JSON text of one resource ("" when absent); `path` below the
  // project, e.g. "regions/us-central1/forwardingRules/a123".
  std::string Resource(const std::string& path) const;
  // The names in one collection, e.g. "global/routes".
  std::vector<std::string> Names(const std::string& collection) const;
  // A resource written by the test (replaces one of that name).
  void Put(const std::string& collection, const std::string& name, const std::string& json);
  // The bodies the alternate token source was posted, and the bearer of
  // every API request after the metadata service and the token source, in
  // order.
  std::vector<std::string> TokenBodies() const;
  std::vector<std::string> ApiBearers() const;

 private:
  FakeGce() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

  Options o_;
  std::unique_ptr<fakecloud::Server> server_;
  mutable base::Mutex mu_;
  // collection path -> name -> record (JSON text), names in order.
  std::map<std::string, std::map<std::string, std::string>> store_ GUARDED_BY(mu_);
  int ops_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> token_bodies_ GUARDED_BY(mu_);
  std::vector<std::string> api_bearers_ GUARDED_BY(mu_);
  int next_ip_ GUARDED_BY(mu_) = 10;
};

}  // namespace unicorv::pkg::cloudprovider::gce::fake
