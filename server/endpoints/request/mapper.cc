#include "server/endpoints/request/mapper.h"

#include <array>
#include <cstdint>

#include "base/log.h"

namespace unicorv::server::endpoints::request {

namespace {

// Every filter of every request looks its context up here, from every
// handler thread and event loop at once: the requests are spread over
// shards by their address, each with its own lock.
class RequestContextMap final : public RequestContextMapper {
 public:
  std::optional<Context> Get(const base::http::ServerRequest& req) const override {
    const Shard& s = ShardOf(&req);
    base::MutexLock l(s.mu);
    auto it = s.contexts.find(&req);
    if (it == s.contexts.end()) return std::nullopt;
    return it->second;
  }

  base::Status Update(const base::http::ServerRequest& req, Context ctx) override {
    Shard& s = ShardOf(&req);
    base::MutexLock l(s.mu);
    auto it = s.contexts.find(&req);
    if (it == s.contexts.end()) return base::Status(kNoContextAssociated);
    it->second = std::move(ctx);
    return base::OkStatus();
  }

  // Registers `ctx` (an empty one) unless the request has one; true when
  // it did.
  bool Init(const base::http::ServerRequest& req, Context ctx = Context()) {
    Shard& s = ShardOf(&req);
    base::MutexLock l(s.mu);
    return s.contexts.try_emplace(&req, std::move(ctx)).second;
  }

  void Remove(const base::http::ServerRequest& req) {
    Shard& s = ShardOf(&req);
    base::MutexLock l(s.mu);
    s.contexts.erase(&req);
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable base::Mutex mu;
    std::unordered_map<const base::http::ServerRequest*, Context> contexts GUARDED_BY(mu);
  };
  Shard& ShardOf(const base::http::ServerRequest* r) const {
    // The address's low bits are the same for every request (alignment):
    // a multiplicative hash spreads the rest.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r)) * 0x9E3779B97F4A7C15ull;
    return shards_[h >> 60];
  }

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace

std::shared_ptr<RequestContextMapper> NewRequestContextMapper() {
  return std::make_shared<RequestContextMap>();
}

namespace {
// Takes the request's entry away on every way out of its handler.
struct Remover {
  RequestContextMap* m;
  base::http::ServerRequest* r;
  ~Remover() { m->Remove(*r); }
};
}  // namespace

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
    Remover remover{map.get(), &r};
    h(r, w);
  };
}

void ServeCopy(RequestContextMapper& mapper, base::http::ServerRequest& copy, Context ctx,
               const base::http::Handler& h, base::http::ResponseWriter& w) {
  auto* map = dynamic_cast<RequestContextMap*>(&mapper);
  if (!map) base::LogFatal("Unknown RequestContextMapper implementation.");
  (void)map->Init(copy, std::move(ctx));  // a live object of its own: it has none yet
  Remover remover{map, &copy};
  h(copy, w);
}

}  // namespace unicorv::server::endpoints::request
