// An in-memory API server on a loopback port for plug-in tests that reach
// objects through the host's clientset (endpoints, services, secrets,
// persistent volumes, storage classes). Objects are kept as the JSON they
// were created with, under their resource path; create answers 409 for a
// name in use, get and delete 404 for a missing one, a collection GET lists.
//
// Thread safety: all members locked; the server serves on its own threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "pkg/volume/testing/loopback_server.h"

namespace unicorv::pkg::volume::testing {

class FakeAPIServer {
 public:
  FakeAPIServer();
  ~FakeAPIServer();

  std::shared_ptr<client::corvane::Clientset> Clientset() const { return clientset_; }
  // Stores `json` at `path`, e.g. "/api/v1/namespaces/ns/secrets/s".
  void Put(const std::string& path, const std::string& json);
  // The object's JSON, or "" when absent.
  std::string Get(const std::string& path) const;
  // Called on every create with the object's path and JSON; what it returns
  // is stored and answered (a test marks a pod as run, for instance).
  void OnCreate(std::function<std::string(const std::string& path, const std::string& json)> hook);
  // "METHOD path" of every request, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

  mutable base::Mutex mu_;
  std::map<std::string, std::string> objects_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::function<std::string(const std::string&, const std::string&)> on_create_ GUARDED_BY(mu_);
  LoopbackServer server_;
  std::shared_ptr<client::corvane::Clientset> clientset_;
};

}  // namespace unicorv::pkg::volume::testing
