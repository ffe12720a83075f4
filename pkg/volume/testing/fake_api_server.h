// An in-memory API server on a loopback port for plug-in tests that reach
// objects through the host's clientset (endpoints, services, secrets,
// persistent volumes, storage classes). Objects are kept as the JSON they
// were created with, under their resource path; create answers 409 for a
// name in use, get and delete 404 for a missing one, a collection GET lists,
// and a collection watch (with a field selector on "metadata.name" or
// "involvedObject.name", or none) streams the changes made after it began.
//
// Thread safety: all members locked; the server serves on its own threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "machinery/watch/queue.h"
#include "pkg/volume/testing/loopback_server.h"

namespace unicorv::pkg::volume::testing {

class FakeAPIServer {
 public:
  FakeAPIServer();
  ~FakeAPIServer();

  std::shared_ptr<client::corvane::Clientset> Clientset() const { return clientset_; }
  // Stores `json` at `path`, e.g. "/api/v1/namespaces/ns/secrets/s".
  void Put(const std::string& path, const std::string& json);
  // Removes the object at `path` (as a DELETE would).
  void Remove(const std::string& path);
  // Watches open now.
  int Watches() const;
  // The object's JSON, or "" when absent.
  std::string Get(const std::string& path) const;
  // Called on every create with the object's path and JSON; what it returns
  // is stored and answered (a test marks a pod as run, for instance).
  void OnCreate(std::function<std::string(const std::string& path, const std::string& json)> hook);
  // "METHOD path" of every request, in order.
  std::vector<std::string> Requests() const;
  // Answers every later `method` request for `path` with a server error.
  void FailRequests(const std::string& method, const std::string& path);

 private:
  struct Watcher {
    std::string collection;
    std::string field;  // "" (every object) or a JSON path such as "metadata.name"
    std::string value;
    std::shared_ptr<machinery::watch::Queue<std::string>> changes;
  };
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  void Watch(base::http::ServerRequest& r, base::http::ResponseWriter& w, const std::string& collection);
  void Notify(const std::string& type, const std::string& path, const std::string& json) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::string> objects_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::function<std::string(const std::string&, const std::string&)> on_create_ GUARDED_BY(mu_);
  std::set<std::string> failing_ GUARDED_BY(mu_);  // "METHOD path"
  std::vector<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
  LoopbackServer server_;
  std::shared_ptr<client::corvane::Clientset> clientset_;
};

}  // namespace unicorv::pkg::volume::testing
