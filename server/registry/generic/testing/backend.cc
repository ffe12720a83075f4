#include "server/registry/generic/testing/backend.h"

#include "base/mutex.h"
#include "server/registry/generic/testing/memory_storage.h"

namespace unicorv::server::registry::generic::testing {

struct Env::Hooks {
  base::Mutex mu;
  std::function<void()> after_list GUARDED_BY(mu);
  std::function<void()> Take() {
    base::MutexLock l(mu);
    return std::exchange(after_list, nullptr);
  }
};

namespace {

// Forwards every call; runs the pending hook after a List.
class Hooked final : public storage::Interface {
 public:
  Hooked(std::shared_ptr<storage::Interface> inner, std::shared_ptr<Env::Hooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  const storage::Versioner& Versioner() const override { return inner_->Versioner(); }
  storage::Error Create(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& obj,
                        const runtime::ObjectPtr& out, uint64_t ttl) override {
    return inner_->Create(ctx, key, obj, out, ttl);
  }
  storage::Error Delete(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                        const storage::Preconditions* p) override {
    return inner_->Delete(ctx, key, out, p);
  }
  storage::Error Get(const storage::Context& ctx, const std::string& key, const std::string& rv,
                     const runtime::ObjectPtr& out, bool ignore) override {
    return inner_->Get(ctx, key, rv, out, ignore);
  }
  storage::Error GetToList(const storage::Context& ctx, const std::string& key, const std::string& rv,
                           const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override {
    return inner_->GetToList(ctx, key, rv, pred, list);
  }
  storage::Error List(const storage::Context& ctx, const std::string& key, const std::string& rv,
                      const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override {
    storage::Error err = inner_->List(ctx, key, rv, pred, list);
    if (auto fn = hooks_->Take()) fn();
    return err;
  }
  storage::Error GuaranteedUpdate(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                                  bool ignore, const storage::Preconditions* p, const storage::UpdateFunc& fn,
                                  const runtime::ObjectPtr& suggestion) override {
    return inner_->GuaranteedUpdate(ctx, key, out, ignore, p, fn, suggestion);
  }
  std::pair<storage::WatchPtr, storage::Error> Watch(const storage::Context& ctx, const std::string& key,
                                                     const std::string& rv,
                                                     const storage::SelectionPredicate& pred) override {
    return inner_->Watch(ctx, key, rv, pred);
  }
  std::pair<storage::WatchPtr, storage::Error> WatchList(const storage::Context& ctx, const std::string& key,
                                                         const std::string& rv,
                                                         const storage::SelectionPredicate& pred) override {
    return inner_->WatchList(ctx, key, rv, pred);
  }

 private:
  std::shared_ptr<storage::Interface> inner_;
  std::shared_ptr<Env::Hooks> hooks_;
};

class MemoryEnv final : public Env {
 public:
  MemoryEnv() : mem_(std::make_shared<MemoryStorage>()) { Install(mem_); }
  uint64_t TTL(const std::string& key) override { return mem_->TTL(key); }

 private:
  std::shared_ptr<MemoryStorage> mem_;
};

}  // namespace

void Env::Install(std::shared_ptr<storage::Interface> inner) {
  hooks_ = std::make_shared<Hooks>();
  storage = std::make_shared<Hooked>(std::move(inner), hooks_);
}

void Env::AfterNextList(std::function<void()> fn) {
  base::MutexLock l(hooks_->mu);
  hooks_->after_list = std::move(fn);
}

std::vector<Backend> Backends() { return {Backend::kMemory}; }

std::string BackendName(Backend b) {
  switch (b) {
    case Backend::kMemory:
      return "Memory";
  }
  return "Unknown";
}

std::unique_ptr<Env> NewEnv(Backend b) {
  switch (b) {
    case Backend::kMemory:
      return std::make_unique<MemoryEnv>();
  }
  return nullptr;
}

}  // namespace unicorv::server::registry::generic::testing
