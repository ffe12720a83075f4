/*
 * Checks each request in a fixed order: path and method (404), then credentials (401), then the
 * list. Only a request that passes both checks is recorded, so Searches() shows no refused ones.
 */
#include "pkg/cloudprovider/providers/ovirt/fake/fake.h"

#include "machinery/reflect/json.h"

namespace unicorv::pkg::cloudprovider::ovirt::fake {

base::Result<std::unique_ptr<Engine>> Engine::Start(const fakecloud::Pki& pki, std::string user, std::string password) {
  std::unique_ptr<Engine> e(new Engine());
  // Set before the server starts, because the handler reads it without the lock.
  e->authorization_ = "Basic " + machinery::reflect::Base64Encode(user + ":" + password);
  // The handler keeps this plain pointer; returning e moves the ownership, not the Engine, so the
  // address stays the same.
  Engine* raw = e.get();
  UNICORV_ASSIGN_OR_RETURN(e->server_, fakecloud::Server::Start(pki, [raw](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path != std::string(kPrefix) + "/vms" || r.msg.method_string() != "GET") {
      (void)w.Send(fakecloud::Reply(404, "<html><body>Not Found</body></html>", "text/html"));
      return;
    }
    auto auth = r.msg.find(base::http::bh::field::authorization);
    if (auth == r.msg.end() || auth->value() != raw->authorization_) {
      (void)w.Send(fakecloud::Reply(401, "<html><body>Unauthorized</body></html>", "text/html"));
      return;
    }
    base::MutexLock l(raw->mu_);
    raw->searches_.push_back(fakecloud::QueryParam(r.raw_query, "search"));
    (void)w.Send(fakecloud::Reply(200, raw->vms_, "application/xml"));
  }));
  return e;
}

void Engine::SetVms(std::string xml) {
  base::MutexLock l(mu_);
  vms_ = std::move(xml);
}

std::vector<std::string> Engine::Searches() const {
  base::MutexLock l(mu_);
  return searches_;
}

}  // namespace unicorv::pkg::cloudprovider::ovirt::fake
