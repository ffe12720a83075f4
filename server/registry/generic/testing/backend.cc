/*
 * Sets up the storage that registry tests run against: in memory, on an embedded hoard server, or
 * on that server behind a cacher. NewEnv builds the Env, whose constructor gives its store to
 * Install, which wraps it in Hooked. Tests can then run a function right after the next List or
 * update and count blocking reads through GetToList. The Env and its wrapper share one Hooks
 * object under a mutex. A HoardEnv that fails to start returns before Install and leaves the
 * reason in `started`, so look there before using it.
 */
#include "server/registry/generic/testing/backend.h"

#include "base/mutex.h"
#include "server/registry/generic/testing/memory_storage.h"
#include "server/registry/generic/testing/widget.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/testing/widget_store.h"
#include "server/storage/storagebackend/factory.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::registry::generic::testing {

// Shared by the Env, which sets the hooks, the Hooked wrapper, which takes them, and asynchronous
// updates still under way.
struct Env::Hooks {
  base::Mutex mu;
  std::function<void()> after_list GUARDED_BY(mu);
  std::function<void()> after_update GUARDED_BY(mu);
  int reads_to_list GUARDED_BY(mu) = 0;
  // Takes the hook out under the lock, so it runs at most once even when two Lists end together.
  // The caller runs it after the lock is released, so a hook may itself list or set the next hook
  // without locking `mu` twice.
  std::function<void()> TakeList() {
    base::MutexLock l(mu);
    return std::exchange(after_list, nullptr);
  }
  std::function<void()> TakeUpdate() {
    base::MutexLock l(mu);
    return std::exchange(after_update, nullptr);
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
  void CreateAsync(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& obj,
                   const runtime::ObjectPtr& out, uint64_t ttl, std::shared_ptr<base::Executor> then,
                   std::function<void(storage::Error)> done) override {
    inner_->CreateAsync(ctx, key, obj, out, ttl, std::move(then), std::move(done));
  }
  storage::Error Delete(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                        const storage::Preconditions* p) override {
    return inner_->Delete(ctx, key, out, p);
  }
  void DeleteAsync(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                   std::optional<storage::Preconditions> p, std::shared_ptr<base::Executor> then,
                   std::function<void(storage::Error)> done) override {
    inner_->DeleteAsync(ctx, key, out, std::move(p), std::move(then), std::move(done));
  }
  storage::Error Get(const storage::Context& ctx, const std::string& key, const std::string& rv,
                     const runtime::ObjectPtr& out, bool ignore) override {
    return inner_->Get(ctx, key, rv, out, ignore);
  }
  void GetAsync(const storage::Context& ctx, const std::string& key, const std::string& rv,
                const runtime::ObjectPtr& out, bool ignore, std::shared_ptr<base::Executor> then,
                std::function<void(storage::Error)> done) override {
    inner_->GetAsync(ctx, key, rv, out, ignore, std::move(then), std::move(done));
  }
  storage::Error GetToList(const storage::Context& ctx, const std::string& key, const std::string& rv,
                           const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override {
    {
      // Counted before the inner call, so a test can see a read that is still blocked in the
      // store. The scope ends first because holding the lock through that read would block the
      // test asking for the count.
      base::MutexLock l(hooks_->mu);
      hooks_->reads_to_list++;
    }
    return inner_->GetToList(ctx, key, rv, pred, list);
  }
  void GetToListAsync(const storage::Context& ctx, const std::string& key, const std::string& rv,
                      const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list,
                      std::shared_ptr<base::Executor> then, std::function<void(storage::Error)> done) override {
    inner_->GetToListAsync(ctx, key, rv, pred, list, std::move(then), std::move(done));
  }
  storage::Error List(const storage::Context& ctx, const std::string& key, const std::string& rv,
                      const storage::SelectionPredicate& pred, const runtime::ObjectPtr& list) override {
    storage::Error err = inner_->List(ctx, key, rv, pred, list);
    // Runs whether or not the List failed, after the store has answered and before the caller sees
    // the result. A write made by the hook therefore lands between the caller's list and its next
    // step.
    if (auto fn = hooks_->TakeList()) fn();
    return err;
  }
  storage::Error GuaranteedUpdate(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                                  bool ignore, const storage::Preconditions* p, const storage::UpdateFunc& fn,
                                  const runtime::ObjectPtr& suggestion) override {
    storage::Error err = inner_->GuaranteedUpdate(ctx, key, out, ignore, p, fn, suggestion);
    // As after a List, a failed update uses up the hook too.
    if (auto hook = hooks_->TakeUpdate()) hook();
    return err;
  }
  void GuaranteedUpdateAsync(const storage::Context& ctx, const std::string& key, const runtime::ObjectPtr& out,
                             bool ignore, std::optional<storage::Preconditions> p, storage::UpdateFunc fn,
                             const runtime::ObjectPtr& suggestion, std::shared_ptr<base::Executor> then,
                             std::function<void(storage::Error)> done) override {
    // The callback holds its own reference to the hooks, so it does not need this wrapper to be
    // alive when the update ends. The hook runs before `done`, keeping the order of the blocking
    // form.
    inner_->GuaranteedUpdateAsync(ctx, key, out, ignore, std::move(p), std::move(fn), suggestion, std::move(then),
                                  [hooks = hooks_, done = std::move(done)](storage::Error err) {
                                    if (auto hook = hooks->TakeUpdate()) hook();
                                    done(std::move(err));
                                  });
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
  // Kept by its concrete type so that TTL can ask the store directly, past the wrapper.
  std::shared_ptr<MemoryStorage> mem_;
};

// Runs its own hoard server, with or without a cacher in front. Each failure in the constructor
// returns early with destroy_ or client_ still null, which the destructor allows for.
class HoardEnv final : public Env {
 public:
  explicit HoardEnv(bool cached) {
    started = hoard_.Started();
    if (!started.ok()) return;
    auto c = std::make_shared<storage::storagebackend::Config>();
    c->Type = storage::storagebackend::kStorageTypeHoard3;
    c->Prefix = "/registry";
    c->ServerList = {hoard_.ClientURL()};
    c->Codec = Codec();
    c->Copier = &Scheme();
    if (cached) {
      // Leaves out "/registry", which is the configuration's Prefix; TTL has to add it when it
      // reads the server itself.
      const std::string prefix = std::string("/") + kGroup + "/" + kResource;
      auto built = registry::StorageWithCacher(100)(
          &Scheme(), c, std::nullopt, runtime::MakeObject(Widget{}), prefix,
          [prefix](runtime::Object& obj) -> std::pair<std::string, Error> {
            const Widget* w = obj.As<Widget>();
            // The key is the prefix, the namespace and the name: widget "a" in namespace "ns" gets
            // prefix + "/ns/a".
            return {prefix + "/" + w->ObjectMeta.Namespace + "/" + w->ObjectMeta.Name, {}};
          },
          [] { return runtime::MakeObject(WidgetList{}); }, WidgetAttrs, storage::NoTriggerPublisher);
      if (!built.ok()) {
        started = built.status();
        return;
      }
      destroy_ = built->destroy;
      Install(built->storage);
    } else {
      auto backend = storage::storagebackend::Create(*c);
      if (!backend.ok()) {
        started = backend.status();
        return;
      }
      destroy_ = backend->Destroy;
      Install(backend->Storage);
    }
    // A separate client, used by TTL to read leases from the server and not through the storage
    // under test.
    client_ = hoard_.NewClient();
  }
  // Order matters: the Env's reference to the storage goes first, then the backend is destroyed,
  // then the client is closed. The server is still there for all three, since members are
  // destroyed after this body.
  ~HoardEnv() override {
    storage.reset();
    if (destroy_) destroy_();
    if (client_) (void)client_->Close();
  }
  uint64_t TTL(const std::string& key) override {
    namespace clientv3 = ::unicorv::hoard::clientv3;
    auto r = client_->kv().Get(clientv3::Context(), "/registry" + key);
    // A failed read, a missing key and a key without a lease all give 0.
    if (!r.ok() || r->kvs_size() == 0 || r->kvs(0).lease() == 0) return 0;
    auto ttl = client_->lease().TimeToLive(clientv3::Context(), r->kvs(0).lease());
    // A negative value must not reach the cast below, where -1 would become 18446744073709551615.
    if (!ttl.ok() || ttl->ttl() < 0) return 0;
    return static_cast<uint64_t>(ttl->ttl());
  }

 private:
  // Declared first, so it is destroyed last, after the client and the destroy function.
  storage::testing::EmbeddedStore hoard_;
  std::shared_ptr<::unicorv::hoard::clientv3::Client> client_;
  storage::storagebackend::DestroyFunc destroy_;
};

}  // namespace

void Env::Install(std::shared_ptr<storage::Interface> inner) {
  // Must come before the wrapper is made, which copies this pointer. Installing again would start
  // with no hooks and a count of zero.
  hooks_ = std::make_shared<Hooks>();
  storage = std::make_shared<Hooked>(std::move(inner), hooks_);
}

int Env::WaitingReadsToList() const {
  base::MutexLock l(hooks_->mu);
  // Counts the blocking GetToList calls begun so far; it does not go down when one returns.
  return hooks_->reads_to_list;
}

void Env::AfterNextList(std::function<void()> fn) {
  base::MutexLock l(hooks_->mu);
  // Replaces a hook that has not run yet, and an empty function clears it.
  hooks_->after_list = std::move(fn);
}

void Env::AfterNextUpdate(std::function<void()> fn) {
  base::MutexLock l(hooks_->mu);
  // One hook serves both the blocking and the asynchronous update, and whichever ends first takes
  // it.
  hooks_->after_update = std::move(fn);
}

// A new Backend value has to be added here as well as to the switches in BackendName and NewEnv.
std::vector<Backend> Backends() { return {Backend::kMemory, Backend::kHoard, Backend::kCachedHoard}; }

std::string BackendName(Backend b) {
  switch (b) {
    case Backend::kMemory:
      return "Memory";
    case Backend::kHoard:
      return "Hoard";
    case Backend::kCachedHoard:
      return "CachedHoard";
  }
  return "Unknown";
}

std::unique_ptr<Env> NewEnv(Backend b) {
  switch (b) {
    case Backend::kMemory:
      return std::make_unique<MemoryEnv>();
    case Backend::kHoard:
      return std::make_unique<HoardEnv>(false);
    case Backend::kCachedHoard:
      return std::make_unique<HoardEnv>(true);
  }
  // Reached only by a value outside the cases above. A non-null result can still have failed to
  // start.
  return nullptr;
}

}  // namespace unicorv::server::registry::generic::testing
