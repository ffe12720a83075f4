#include "server/endpoints/request/mapper.h"

#include "base/log.h"

namespace unicorv::server::endpoints::request {

namespace {

class RequestContextMap final : public RequestContextMapper {
 public:
  std::optional<Context> Get(const base::http::ServerRequest& req) const override {
    base::MutexLock l(mu_);
    auto it = contexts_.find(&req);
    if (it == contexts_.end()) return std::nullopt;
    return it->second;
  }

  base::Status Update(const base::http::ServerRequest& req, Context ctx) override {
    base::MutexLock l(mu_);
    auto it = contexts_.find(&req);
    if (it == contexts_.end()) return base::Status(kNoContextAssociated);
    it->second = std::move(ctx);
    return base::OkStatus();
  }

  // Registers an empty context unless the request has one; true when it did.
  bool Init(const base::http::ServerRequest& req) {
    base::MutexLock l(mu_);
    return contexts_.try_emplace(&req, Context()).second;
  }

  void Remove(const base::http::ServerRequest& req) {
    base::MutexLock l(mu_);
    contexts_.erase(&req);
  }

 private:
  mutable base::Mutex mu_;
  std::unordered_map<const base::http::ServerRequest*, Context> contexts_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<RequestContextMapper> NewRequestContextMapper() {
  return std::make_shared<RequestContextMap>();
}

base::http::Handler WithRequestContext(base::http::Handler h,
                                       std::shared_ptr<RequestContextMapper> mapper) {
  auto map = std::dynamic_pointer_cast<RequestContextMap>(mapper);
  if (!map) base::LogFatal("Unknown RequestContextMapper implementation.");
  return [h = std::move(h), map = std::move(map)](base::http::ServerRequest& r,
                                                  base::http::ResponseWriter& w) {
    if (!map->Init(r)) {
      h(r, w);
      return;
    }
    struct Remover {
      RequestContextMap* m;
      base::http::ServerRequest* r;
      ~Remover() { m->Remove(*r); }
    } remover{map.get(), &r};
    h(r, w);
  };
}

}  // namespace unicorv::server::endpoints::request
