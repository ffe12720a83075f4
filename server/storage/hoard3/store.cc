#include "server/storage/hoard3/store.h"

#include <fmt/format.h>

#include <utility>

#include "base/clock/clock.h"
#include "base/waiting_executor.h"
#include "base/log.h"
#include "base/strings/url.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/runtime/runtime.h"
#include "hoard/clientv3/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "server/storage/hoard/api_object_versioner.h"
#include "server/storage/hoard3/client_context.h"
#include "server/storage/hoard3/watcher.h"
#include "server/storage/known_revision.h"
#include "server/storage/stored_list.h"
#include "server/storage/util.h"
#include "server/util/trace/trace.h"

namespace unicorv::server::storage::hoard3 {

namespace meta = machinery::api::meta;
namespace pb = clientv3::pb;
namespace reflect = ::unicorv::machinery::reflect;

std::string PathPrefix(std::string_view prefix) {
  return base::strings::CleanPath("/" + std::string(prefix));
}

namespace {

// A list of one compare or op, moved in: a braced list copies its elements,
// a put's whole value with them, and every write passes here.
template <typename T>
std::vector<T> One(T v) {
  std::vector<T> out;
  out.push_back(std::move(v));
  return out;
}

// Where the member in this process makes a write's answer (a create's, an
// update's, a delete's): on `then`, the request's own line, straight from the apply stage (no answer worker and
// its wake-up between), with the answer's decode and the call's release on
// that line too. The call's callback, reached inside such a post, goes on
// there at once: a second post would only queue it behind itself.
class AnswerHere final : public base::Executor, public std::enable_shared_from_this<AnswerHere> {
 public:
  explicit AnswerHere(std::shared_ptr<base::Executor> then) : then_(std::move(then)) {}
  void Post(std::function<void()> f) override {
    then_->Post([self = shared_from_this(), f = std::move(f)] {
      AnswerHere* const outer = std::exchange(running_, self.get());
      f();
      running_ = outer;
    });
  }
  // Runs `f` now when called inside this executor's post (once: what `f`
  // calls in turn is posted as before), else posts it to `then`.
  void Continue(std::function<void()> f) {
    if (running_ == this) {
      running_ = nullptr;
      return f();
    }
    then_->Post(std::move(f));
  }

 private:
  static thread_local AnswerHere* running_;
  const std::shared_ptr<base::Executor> then_;
};
thread_local AnswerHere* AnswerHere::running_ = nullptr;

// One key's state during an update or a conditional delete.
struct State {
  ObjectPtr obj;
  ResponseMeta meta;
  int64_t rev = 0;
  std::string data;  // after TransformFromStorage
  bool stale = false;
};

// Logs operations that took at least `threshold`.
class SlowLog {
 public:
  SlowLog(std::string name, base::clock::Duration threshold)
      : name_(std::move(name)), threshold_(threshold), start_(base::clock::RealClock::Get().SteadyNow()) {}
  // Named "`what`: <the object's type>" once it is logged: reads name no
  // type on every call.
  SlowLog(std::string_view what, const ObjectPtr* named_by, base::clock::Duration threshold)
      : name_(what), named_by_(named_by), threshold_(threshold), start_(base::clock::RealClock::Get().SteadyNow()) {}
  ~SlowLog() {
    auto took = base::clock::RealClock::Get().SteadyNow() - start_;
    if (took >= threshold_) {
      if (named_by_) name_ += ": " + (*named_by_ ? (*named_by_)->TypeName() : std::string("<nil>"));
      base::LogInfo("Trace \"{}\" took {} ms", name_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
  }

 private:
  std::string name_;
  const ObjectPtr* named_by_ = nullptr;
  base::clock::Duration threshold_;
  base::clock::SteadyTime start_;
};

// The error of a failed write. One the store refused for its size is the
// client's object being too large: the member's own refusal, or, for a far
// larger one, its gRPC message limit (ResourceExhausted, none of the
// store's typed errors).
Error WriteError(const ClientContext& cc, const base::Status& err, size_t stored_bytes) {
  namespace rpctypes = ::unicorv::hoard::hoardserver::api::v3rpc::rpctypes;
  if (base::Is(err, rpctypes::kErrGRPCRequestTooLarge) ||
      (err.code() == base::Code::kResourceExhausted && !clientv3::IsStoreError(err))) {
    return NewRequestTooLargeError(stored_bytes, rpctypes::kMaxRequestBytes);
  }
  return cc.Map(err);
}

class Store final : public Interface, public KnownRevisionGetter, public StoredLister {
 public:
  Store(ClientPtr client, CodecPtr codec, std::string prefix, value::TransformerPtr transformer, bool quorum,
        base::clock::PassiveClock* clock)
      : client_(std::move(client)),
        codec_(std::move(codec)),
        transformer_(std::move(transformer)),
        path_prefix_(PathPrefix(prefix)),
        quorum_(quorum),
        clock_(clock ? clock : &base::clock::RealClock::Get()),
        watcher_(client_, codec_, &hoard::Versioner(), transformer_) {}

  const storage::Versioner& Versioner() const override { return hoard::Versioner(); }

  Error Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
               uint64_t ttl) override;
  void CreateAsync(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                   uint64_t ttl, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  Error Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
               const Preconditions* preconditions) override;
  void DeleteAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                   std::optional<Preconditions> preconditions, std::shared_ptr<base::Executor> then,
                   std::function<void(Error)> done) override;
  Error Get(const Context& ctx, const std::string& key, const std::string& resource_version, const ObjectPtr& out,
            bool ignore_not_found) override;
  void GetAsync(const Context& ctx, const std::string& key, const std::string& resource_version, const ObjectPtr& out,
                bool ignore_not_found, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) override;
  Error GetUnlessRevision(const Context& ctx, const std::string& key, uint64_t known,
                          const std::function<ObjectPtr()>& make, ObjectPtr* out, bool* same) override;
  Error GetToList(const Context& ctx, const std::string& key, const std::string& resource_version,
                  const SelectionPredicate& pred, const ObjectPtr& list) override;
  void GetToListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                      const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                      std::function<void(Error)> done) override;
  Error List(const Context& ctx, const std::string& key, const std::string& resource_version,
             const SelectionPredicate& pred, const ObjectPtr& list) override;
  void ListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                 const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                 std::function<void(Error)> done) override;
  Error ListStored(const Context& ctx, const std::string& key, std::vector<StoredItem>* items,
                   uint64_t* revision) override;
  Error ListStoredIndex(const Context& ctx, const std::string& key, StoredNames* items, uint64_t* revision,
                        bool* indexed) override;
  Error ReadStoredAt(const Context& ctx, const std::string& key, uint64_t revision,
                     const std::vector<StoredItem*>& want) override;
  Error DecodeStored(const StoredItem& item, const ObjectPtr& out) const override;
  Error GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                         const Preconditions* preconditions, const UpdateFunc& try_update,
                         const ObjectPtr& suggestion) override;
  void GuaranteedUpdateAsync(const Context& ctx, const std::string& key, const ObjectPtr& out, bool ignore_not_found,
                             std::optional<Preconditions> preconditions, UpdateFunc try_update,
                             const ObjectPtr& suggestion, std::shared_ptr<base::Executor> then,
                             std::function<void(Error)> done) override;
  std::pair<WatchPtr, Error> Watch(const Context& ctx, const std::string& key, const std::string& resource_version,
                                   const SelectionPredicate& pred) override {
    return StartWatch(ctx, key, resource_version, pred, false);
  }
  std::pair<WatchPtr, Error> WatchList(const Context& ctx, const std::string& key,
                                       const std::string& resource_version, const SelectionPredicate& pred) override {
    return StartWatch(ctx, key, resource_version, pred, true);
  }

 private:
  // Get's read into `out`, or into what `make` makes (then only once the
  // answer is to be decoded); with `same`, a mod revision of `known` leaves
  // `out` as it was.
  Error ReadKey(const Context& ctx, const std::string& key, uint64_t known, ObjectPtr& out,
                const std::function<ObjectPtr()>* make, bool ignore_not_found, bool* same) const;
  // What ReadKey answers from the read of store key `k`.
  Error TakeRead(const pb::RangeResponse& read, const std::string& k, uint64_t known, ObjectPtr& out,
                 const std::function<ObjectPtr()>* make, bool ignore_not_found, bool* same) const;
  std::string StoreKey(const std::string& key) const {
    std::string joined;
    joined.reserve(path_prefix_.size() + 1 + key.size());
    joined.append(path_prefix_).append("/").append(key);
    return base::strings::CleanPath(joined);
  }
  // The listed key of a list under `key`: its store key ending in '/'.
  std::string ListKey(const std::string& key) const {
    std::string k = StoreKey(key);
    if (k.empty() || k.back() != '/') k += "/";
    return k;
  }
  // Hands the value of `kv` (read for the list under `k`) to `item` through
  // the transformer; false when the transformer refuses it (reported, as a
  // list reports it).
  bool TakeStored(const std::string& k, ::mvccpb::KeyValue& kv, StoredItem* item) const;
  clientv3::OpOptions GetOps() const {
    if (quorum_) return {};
    return {clientv3::WithSerializable()};
  }
  std::pair<WatchPtr, Error> StartWatch(const Context& ctx, const std::string& key, const std::string& rv,
                                        const SelectionPredicate& pred, bool recursive) {
    auto [rev, err] = ParseWatchResourceVersion(rv);
    if (err) return {nullptr, err};
    return {watcher_.Watch(ctx, StoreKey(key), rev, recursive, pred), {}};
  }

  // Decodes `data` into `out` and sets its version (a failure there is ignored).
  Error Decode(std::string_view data, const ObjectPtr& out, int64_t rev) const {
    return DecodeWith(*codec_, data, out, rev);
  }
  static Error DecodeWith(const runtime::Codec& codec, std::string_view data, const ObjectPtr& out, int64_t rev) {
    // Nothing of what `out` held before may survive into the result.
    (void)runtime::SetZeroValue(out.get());
    base::Status st = runtime::DecodeInto(codec, data, out);
    if (!st.ok()) return st;
    (void)hoard::Versioner().UpdateObject(*out, static_cast<uint64_t>(rev));
    return {};
  }
  // A create's encoded object, its stored form and the lease it is put
  // with; what the two forms of Create send.
  struct Created {
    std::string data;
    std::string key;
    clientv3::OpOptions lease;
    std::string stored;  // moved into the transaction, which keeps only its size
    size_t stored_size = 0;
  };
  Error PrepareCreate(const ClientContext& cc, const std::string& key, const ObjectPtr& obj, uint64_t ttl,
                      Created* c) const;
  // What a create's commit comes to: its error, else `out` decoded.
  static Error Committed(const ClientContext& cc, const Created& c, const runtime::Codec& codec,
                         const base::Result<clientv3::TxnResponse>& txn, const ObjectPtr& out) {
    if (!txn.ok()) return WriteError(cc, txn.status(), c.stored_size);
    if (!txn->succeeded()) return NewKeyExistsError(c.key, 0);
    if (out) return DecodeWith(codec, c.data, out, txn->responses(0).response_put().header().revision());
    return {};
  }
  // Made once a create: the stored bytes move into it.
  std::unique_ptr<clientv3::Txn> CreateTxn(const ClientContext& cc, Created& c,
                                           std::shared_ptr<base::Executor> answer_on = nullptr) const {
    auto txn = client_->kv().NewTxn(answer_on ? cc.get().AnsweredOn(std::move(answer_on)) : cc.get());
    txn->If(One(clientv3::Compare(clientv3::ModRevision(c.key), "=", 0)))
        .Then(One(clientv3::OpPut(c.key, std::move(c.stored), c.lease)));
    return txn;
  }
  base::Result<value::FromStorageResult> FromStorage(std::string_view data, const std::string& key) const {
    return transformer_->TransformFromStorage(data, value::DefaultContext(key));
  }
  // The state of the key from a read (a range response).
  Error GetState(const pb::RangeResponse& read, const std::string& key, const ObjectPtr& type_of,
                 bool ignore_not_found, State* st) const;
  Error StateFromObject(const ObjectPtr& suggestion, State* st) const;
  // Runs the update function on the state; its refusal comes back in
  // res->Err. The new object's resource version is then cleared; a missing
  // object or a versioning failure is returned.
  Error UpdateState(const UpdateFunc& try_update, const State& st, UpdateResult* res) const;
  // A lease of `ttl` seconds granted without waiting for the member; `next`
  // runs on `then` with the failure, or the put options that bind to it.
  void WithLease(const std::shared_ptr<ClientContext>& cc, uint64_t ttl, std::shared_ptr<base::Executor> then,
                 std::function<void(Error, clientv3::OpOptions)> next) const;
  base::Result<clientv3::OpOptions> LeaseOptions(const ClientContext& cc, uint64_t ttl) const {
    if (ttl == 0) return clientv3::OpOptions{};
    auto lease = client_->lease().Grant(cc.get(), static_cast<int64_t>(ttl));
    if (!lease.ok()) return lease.status();
    return clientv3::OpOptions{clientv3::WithLease(lease->id())};
  }
  Error AppendItems(const std::vector<std::pair<std::string, int64_t>>& elems, const FilterFunc& filter,
                    const ObjectPtr& list) const;
  // What GetToList answers from the read of the key `k`.
  Error TakeOneToList(pb::RangeResponse& read, const std::string& k, const SelectionPredicate& pred,
                      const ObjectPtr& list) const;
  using TakeToList = Error (Store::*)(pb::RangeResponse& read, const std::string& k, const SelectionPredicate& pred,
                                      const ObjectPtr& list) const;
  // One read of `k` into `list` (`what` names it in the slow log) that the
  // store answers later, `take` making the list from it on `then`.
  void ReadToListLater(const Context& ctx, const char* what, std::string k, clientv3::OpOptions ops,
                       const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                       std::function<void(Error)> done, TakeToList take);
  // What List answers from the read of the listed key `k`.
  Error TakeList(pb::RangeResponse& read, const std::string& k, const SelectionPredicate& pred,
                 const ObjectPtr& list) const;

  // One guaranteed update on its way: read, update, compare-and-swap, and
  // again after a conflict, each store call answered later.
  struct Updating;
  // Reads the key's state; `step` marks it in the update's trace.
  void UpdateRead(std::shared_ptr<Updating> u, const char* step) const;
  void UpdateTry(std::shared_ptr<Updating> u) const;
  // The compare-and-swap of the new value, put with `lease`.
  void UpdateCommit(std::shared_ptr<Updating> u, std::string stored, clientv3::OpOptions lease) const;
  // One delete with preconditions on its way: the compare-and-delete of
  // the state read, again after a conflict.
  struct Deleting;
  void DeleteTry(std::shared_ptr<Deleting> d, const pb::RangeResponse& read) const;

  ClientPtr client_;
  CodecPtr codec_;
  value::TransformerPtr transformer_;
  std::string path_prefix_;
  bool quorum_;
  base::clock::PassiveClock* clock_;
  hoard3::Watcher watcher_;
};

ObjectPtr NewOfType(const ObjectPtr& like) { return std::make_shared<runtime::Object>(runtime::Object::New(like->type())); }

Error RequireOutput(const ObjectPtr& out) {
  if (out == nullptr || out->empty()) base::LogFatal("unable to convert output object to pointer");
  return {};
}

Error Store::GetState(const pb::RangeResponse& read, const std::string& key, const ObjectPtr& type_of,
                      bool ignore_not_found, State* st) const {
  st->obj = NewOfType(type_of);
  st->meta = ResponseMeta{};
  st->rev = 0;
  st->data.clear();
  st->stale = false;
  if (read.kvs_size() == 0) {
    if (!ignore_not_found) return NewKeyNotFoundError(key, 0);
    return {};
  }
  const auto& kv = read.kvs(0);
  auto from = FromStorage(kv.value(), key);
  if (!from.ok()) return NewInternalError(from.status().message());
  st->rev = kv.mod_revision();
  st->meta.ResourceVersion = static_cast<uint64_t>(kv.mod_revision());
  st->data = std::move(from->Data);
  st->stale = from->Stale;
  return Decode(st->data, st->obj, st->rev);
}

Error Store::StateFromObject(const ObjectPtr& suggestion, State* st) const {
  // A copy: the suggestion may be shared with the watch cache's readers.
  st->obj = std::make_shared<runtime::Object>(*suggestion);
  auto rv = Versioner().ObjectResourceVersion(*st->obj);
  if (!rv.ok()) return base::InvalidArgument("couldn't get resource version: " + rv.status().message());
  st->rev = static_cast<int64_t>(*rv);
  st->meta = ResponseMeta{0, *rv};
  if (!Versioner().UpdateObject(*st->obj, 0).ok()) {
    return base::InvalidArgument("resourceVersion cannot be set on objects store in hoard");
  }
  st->data.clear();
  base::Status enc = codec_->Encode(*st->obj, &st->data);
  (void)Versioner().UpdateObject(*st->obj, *rv);
  if (!enc.ok()) return enc;
  st->stale = false;
  return {};
}

Error Store::PrepareCreate(const ClientContext& cc, const std::string& key, const ObjectPtr& obj, uint64_t ttl,
                           Created* c) const {
  if (auto rv = Versioner().ObjectResourceVersion(*obj); rv.ok() && *rv != 0) {
    return base::InvalidArgument("resourceVersion should not be set on objects to be created");
  }
  if (base::Status st = codec_->Encode(*obj, &c->data); !st.ok()) return st;
  c->key = StoreKey(key);
  auto lease = LeaseOptions(cc, ttl);
  if (!lease.ok()) return cc.Map(lease.status());
  c->lease = std::move(*lease);
  auto stored = transformer_->TransformToStorage(c->data, value::DefaultContext(c->key));
  if (!stored.ok()) return NewInternalError(stored.status().message());
  c->stored = std::move(*stored);
  c->stored_size = c->stored.size();
  return {};
}

Error Store::Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                    uint64_t ttl) {
  SlowLog slow("Create hoard3: " + obj->TypeName(), std::chrono::milliseconds(500));
  ClientContext cc(ctx);
  Created c;
  if (Error err = PrepareCreate(cc, key, obj, ttl, &c)) return err;
  return Committed(cc, c, *codec_, CreateTxn(cc, c)->Commit(), out);
}

void Store::CreateAsync(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                        uint64_t ttl, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  auto slow = std::make_shared<SlowLog>("Create hoard3: " + obj->TypeName(), std::chrono::milliseconds(500));
  auto cc = std::make_shared<ClientContext>(ctx);
  auto c = std::make_shared<Created>();
  // The lease, if any, is granted by a call of its own, after the rest.
  if (Error err = PrepareCreate(*cc, key, obj, 0, c.get())) return done(err);
  auto commit = [this, slow, cc, c, out, then](std::function<void(Error)> done) mutable {
    auto here = std::make_shared<AnswerHere>(std::move(then));
    CreateTxn(*cc, *c, here)->CommitAsync([slow = std::move(slow), cc, c, out = std::move(out), codec = codec_,
                                           here, done = std::move(done)](base::Result<clientv3::TxnResponse> txn) mutable {
      // Any other thread (a refusal before the proposal, a time-out) only
      // hands the answer on.
      here->Continue([slow = std::move(slow), cc = std::move(cc), c = std::move(c), out = std::move(out),
                      codec = std::move(codec), txn = std::move(txn), done = std::move(done)]() mutable {
        Error err = Committed(*cc, *c, *codec, txn, out);
        cc->End();
        done(std::move(err));
      });
    });
  };
  if (ttl == 0) return commit(std::move(done));
  WithLease(cc, ttl, std::move(then),
            [c, commit = std::move(commit), done = std::move(done)](Error err, clientv3::OpOptions lease) mutable {
              if (err) return done(err);
              c->lease = std::move(lease);
              commit(std::move(done));
            });
}

void Store::WithLease(const std::shared_ptr<ClientContext>& cc, uint64_t ttl, std::shared_ptr<base::Executor> then,
                      std::function<void(Error, clientv3::OpOptions)> next) const {
  client_->lease().GrantAsync(
      cc->get(), static_cast<int64_t>(ttl),
      [cc, then = std::move(then), next = std::move(next)](base::Result<clientv3::LeaseGrantResponse> lease) mutable {
        // The member's thread only hands the answer on.
        then->Post([cc = std::move(cc), next = std::move(next), lease = std::move(lease)]() mutable {
          if (!lease.ok()) return next(cc->Map(lease.status()), {});
          next({}, clientv3::OpOptions{clientv3::WithLease(lease->id())});
        });
      });
}

Error Store::Get(const Context& ctx, const std::string& key, const std::string&, const ObjectPtr& out,
                 bool ignore_not_found) {
  ObjectPtr into = out;
  return ReadKey(ctx, key, 0, into, nullptr, ignore_not_found, nullptr);
}

void Store::GetAsync(const Context& ctx, const std::string& key, const std::string&, const ObjectPtr& out,
                     bool ignore_not_found, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  RequireOutput(out);
  struct Reading {
    Reading(const Context& ctx, ObjectPtr o, std::string key)
        : out(std::move(o)), slow("Get hoard3", &out, std::chrono::milliseconds(500)), cc(ctx), k(std::move(key)) {}
    ObjectPtr out;
    SlowLog slow;
    ClientContext cc;
    const std::string k;
  };
  auto r = std::make_shared<Reading>(ctx, out, StoreKey(key));
  // A transaction of the one read, which the store answers later.
  auto txn = client_->kv().NewTxn(r->cc.get());
  txn->Then({clientv3::OpGet(r->k, GetOps())});
  txn->CommitAsync([this, r, ignore_not_found, then = std::move(then),
                    done = std::move(done)](base::Result<clientv3::TxnResponse> read) mutable {
    then->Post([this, r = std::move(r), ignore_not_found, read = std::move(read), done = std::move(done)]() mutable {
      Error err = read.ok() ? TakeRead(read->responses(0).response_range(), r->k, 0, r->out, nullptr,
                                       ignore_not_found, nullptr)
                            : r->cc.Map(read.status());
      r->cc.End();
      done(std::move(err));
    });
  });
}

Error Store::GetUnlessRevision(const Context& ctx, const std::string& key, uint64_t known,
                               const std::function<ObjectPtr()>& make, ObjectPtr* out, bool* same) {
  *same = false;
  return ReadKey(ctx, key, known, *out, &make, false, same);
}

Error Store::ReadKey(const Context& ctx, const std::string& key, uint64_t known, ObjectPtr& out,
                     const std::function<ObjectPtr()>* make, bool ignore_not_found, bool* same) const {
  SlowLog slow("Get hoard3", &out, std::chrono::milliseconds(500));
  if (make == nullptr) RequireOutput(out);
  std::string k = StoreKey(key);
  ClientContext cc(ctx);
  auto read = client_->kv().Get(cc.get(), k, GetOps());
  if (!read.ok()) return cc.Map(read.status());
  return TakeRead(*read, k, known, out, make, ignore_not_found, same);
}

Error Store::TakeRead(const pb::RangeResponse& read, const std::string& k, uint64_t known, ObjectPtr& out,
                      const std::function<ObjectPtr()>* make, bool ignore_not_found, bool* same) const {
  if (read.kvs_size() == 0) {
    if (ignore_not_found) {
      (void)runtime::SetZeroValue(out.get());
      return {};
    }
    return NewKeyNotFoundError(k, 0);
  }
  const auto& kv = read.kvs(0);
  if (same != nullptr && known != 0 && static_cast<uint64_t>(kv.mod_revision()) == known) {
    *same = true;
    return {};
  }
  if (make != nullptr) {
    out = (*make)();
    RequireOutput(out);
  }
  auto from = FromStorage(kv.value(), k);
  if (!from.ok()) return NewInternalError(from.status().message());
  return Decode(from->Data, out, kv.mod_revision());
}

Error Store::AppendItems(const std::vector<std::pair<std::string, int64_t>>& elems, const FilterFunc& filter,
                         const ObjectPtr& list) const {
  auto items = meta::GetItemsPtr(*list);
  if (!items.ok()) return items.status();
  const reflect::TypeInfo* lt = items->type;
  const reflect::TypeInfo* elem = lt->elem;
  if (elem == nullptr || elem->kind != reflect::Kind::kRecord) base::LogFatal("need ptr to slice");
  // Sized once for every item (a list grown one at a time moves all it holds
  // at each growth), then cut to the items kept.
  const size_t first = lt->list.size(items->record);
  size_t n = first;
  lt->list.resize(items->record, first + elems.size());
  for (const auto& [data, rev] : elems) {
    auto obj = std::make_shared<runtime::Object>(runtime::Object::New(elem));
    if (base::Status st = runtime::DecodeInto(*codec_, data, obj); !st.ok()) {
      lt->list.resize(items->record, n);
      return st;
    }
    (void)Versioner().UpdateObject(*obj, static_cast<uint64_t>(rev));
    if (filter && !filter(*obj)) continue;
    elem->copy(obj->record(), lt->list.at(items->record, n++));
  }
  lt->list.resize(items->record, n);
  return {};
}

Error Store::GetToList(const Context& ctx, const std::string& key, const std::string&,
                       const SelectionPredicate& pred, const ObjectPtr& list) {
  SlowLog slow("GetToList hoard3: " + list->TypeName(), std::chrono::milliseconds(500));
  if (auto items = meta::GetItemsPtr(*list); !items.ok()) return items.status();
  std::string k = StoreKey(key);
  ClientContext cc(ctx);
  auto read = client_->kv().Get(cc.get(), k, GetOps());
  if (!read.ok()) return cc.Map(read.status());
  return TakeOneToList(*read, k, pred, list);
}

void Store::GetToListAsync(const Context& ctx, const std::string& key, const std::string&,
                           const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                           std::function<void(Error)> done) {
  // As GetAsync: one read in a transaction the store answers later.
  ReadToListLater(ctx, "GetToList", StoreKey(key), GetOps(), pred, list, std::move(then), std::move(done),
                  &Store::TakeOneToList);
}

void Store::ReadToListLater(const Context& ctx, const char* what, std::string k, clientv3::OpOptions ops,
                            const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                            std::function<void(Error)> done, TakeToList take) {
  if (auto items = meta::GetItemsPtr(*list); !items.ok()) return done(items.status());
  struct Listing {
    Listing(const Context& ctx, const char* what, ObjectPtr l, std::string key, const SelectionPredicate& p)
        : list(std::move(l)),
          slow(fmt::format("{} hoard3: {}", what, list->TypeName()), std::chrono::milliseconds(500)),
          cc(ctx),
          k(std::move(key)),
          pred(p) {}
    ObjectPtr list;
    SlowLog slow;
    ClientContext cc;
    const std::string k;
    const SelectionPredicate pred;
  };
  auto l = std::make_shared<Listing>(ctx, what, list, std::move(k), pred);
  auto txn = client_->kv().NewTxn(l->cc.get());
  txn->Then({clientv3::OpGet(l->k, std::move(ops))});
  txn->CommitAsync([this, l, take, then = std::move(then),
                    done = std::move(done)](base::Result<clientv3::TxnResponse> read) mutable {
    then->Post([this, l = std::move(l), take, read = std::move(read), done = std::move(done)]() mutable {
      Error err = read.ok() ? (this->*take)(*read->mutable_responses(0)->mutable_response_range(), l->k, l->pred, l->list)
                            : l->cc.Map(read.status());
      l->cc.End();
      done(std::move(err));
    });
  });
}

Error Store::TakeOneToList(pb::RangeResponse& read, const std::string& k, const SelectionPredicate& pred,
                           const ObjectPtr& list) const {
  if (read.kvs_size() == 0) return {};
  const auto& kv = read.kvs(0);
  auto from = FromStorage(kv.value(), k);
  if (!from.ok()) return NewInternalError(from.status().message());
  if (Error err = AppendItems({{std::move(from->Data), kv.mod_revision()}}, SimpleFilter(pred), list)) return err;
  return Versioner().UpdateList(*list, static_cast<uint64_t>(read.header().revision()));
}

bool Store::TakeStored(const std::string& k, ::mvccpb::KeyValue& kv, StoredItem* item) const {
  // The answer is this list's own: its values are handed on, not copied.
  auto from = transformer_->TakeFromStorage(std::move(*kv.mutable_value()), value::KeyContext(kv.key()));
  if (!from.ok()) {
    machinery::util::runtime::HandleError(base::Internal(
        fmt::format("unable to transform key {}: {}", base::strings::Quote(k), from.status().message())));
    return false;
  }
  item->Data = std::move(from->Data);
  return true;
}

Error Store::ListStored(const Context& ctx, const std::string& key, std::vector<StoredItem>* items,
                        uint64_t* revision) {
  items->clear();
  const std::string k = ListKey(key);
  ClientContext cc(ctx);
  // Lists are always linearizable.
  auto read = client_->kv().Get(cc.get(), k, {clientv3::WithPrefix()});
  if (!read.ok()) return cc.Map(read.status());
  items->reserve(read->kvs_size());
  for (auto& kv : *read->mutable_kvs()) {
    StoredItem& item = items->emplace_back();
    if (!TakeStored(k, kv, &item)) {
      items->pop_back();
      continue;
    }
    // A key keeps its bytes, less the listed prefix.
    item.Name = std::move(*kv.mutable_key());
    item.Name.erase(0, k.size());
    item.Revision = static_cast<uint64_t>(kv.mod_revision());
  }
  *revision = static_cast<uint64_t>(read->header().revision());
  return {};
}

Error Store::ListStoredIndex(const Context& ctx, const std::string& key, StoredNames* items, uint64_t* revision,
                             bool* indexed) {
  *items = StoredNames{};
  *indexed = false;
  const std::string k = ListKey(key);
  ClientContext cc(ctx);
  // Linearizable, as ListStored.
  auto read = client_->kv().GetIndex(cc.get(), k, {clientv3::WithPrefix()});
  if (!read.ok() && read.status().code() == base::Code::kUnimplemented) return {};
  if (!read.ok()) return cc.Map(read.status());
  *indexed = true;
  // The keys as read: each name follows the listed prefix.
  items->Keys = std::move(read->keys);
  items->Skip = k.size();
  items->Ends = std::move(read->ends);
  items->Revisions = std::move(read->mod_revisions);
  *revision = static_cast<uint64_t>(read->header.revision());
  return {};
}

Error Store::ReadStoredAt(const Context& ctx, const std::string& key, uint64_t revision,
                          const std::vector<StoredItem*>& want) {
  if (want.empty()) return {};
  const std::string k = ListKey(key);
  ClientContext cc(ctx);
  // The revision was read here already: this member answers it without a
  // read point of its own.
  const auto at = clientv3::WithRev(static_cast<int64_t>(revision));
  auto take = [&](::mvccpb::KeyValue& kv, StoredItem* item) -> Error {
    if (static_cast<uint64_t>(kv.mod_revision()) != item->Revision) {
      return base::Internal(fmt::format("{} changed at revision {}", kv.key(), revision));
    }
    item->Left = !TakeStored(k, kv, item);
    return {};
  };
  // A few items are read one by one; more, with the whole list at the revision.
  constexpr size_t kPointReads = 32;
  if (want.size() <= kPointReads) {
    for (StoredItem* item : want) {
      auto read = client_->kv().Get(cc.get(), k + item->Name, {at, clientv3::WithSerializable()});
      if (!read.ok()) return cc.Map(read.status());
      if (read->kvs_size() != 1) return base::Internal(fmt::format("{}{} gone at revision {}", k, item->Name, revision));
      if (Error err = take(*read->mutable_kvs(0), item)) return err;
    }
    return {};
  }
  auto read = client_->kv().Get(cc.get(), k, {clientv3::WithPrefix(), at, clientv3::WithSerializable()});
  if (!read.ok()) return cc.Map(read.status());
  // Both in key order: one pass.
  auto* kvs = read->mutable_kvs();
  int j = 0;
  for (StoredItem* item : want) {
    for (; j < kvs->size(); ++j) {
      std::string_view name = std::string_view(kvs->Get(j).key()).substr(k.size());
      if (name >= item->Name) break;
    }
    if (j == kvs->size() || std::string_view(kvs->Get(j).key()).substr(k.size()) != item->Name) {
      return base::Internal(fmt::format("{}{} gone at revision {}", k, item->Name, revision));
    }
    if (Error err = take(*kvs->Mutable(j), item)) return err;
  }
  return {};
}

Error Store::DecodeStored(const StoredItem& item, const ObjectPtr& out) const {
  if (base::Status st = runtime::DecodeInto(*codec_, item.Data, out); !st.ok()) return st;
  (void)Versioner().UpdateObject(*out, item.Revision);
  return {};
}

Error Store::List(const Context& ctx, const std::string& key, const std::string&, const SelectionPredicate& pred,
                  const ObjectPtr& list) {
  SlowLog slow("List hoard3: " + list->TypeName(), std::chrono::milliseconds(500));
  if (auto items = meta::GetItemsPtr(*list); !items.ok()) return items.status();
  std::vector<StoredItem> stored;
  uint64_t revision = 0;
  if (Error err = ListStored(ctx, key, &stored, &revision)) return err;
  std::vector<std::pair<std::string, int64_t>> elems;
  elems.reserve(stored.size());
  for (StoredItem& item : stored) elems.emplace_back(std::move(item.Data), static_cast<int64_t>(item.Revision));
  FilterFunc filter;
  if (!pred.Empty()) filter = SimpleFilter(pred);
  if (Error err = AppendItems(elems, filter, list)) return err;
  return Versioner().UpdateList(*list, revision);
}

void Store::ListAsync(const Context& ctx, const std::string& key, const std::string&, const SelectionPredicate& pred,
                      const ObjectPtr& list, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  // Linearizable, as List: one read in a transaction the store answers later.
  ReadToListLater(ctx, "List", ListKey(key), {clientv3::WithPrefix()}, pred, list, std::move(then), std::move(done),
                  &Store::TakeList);
}

Error Store::TakeList(pb::RangeResponse& read, const std::string& k, const SelectionPredicate& pred,
                      const ObjectPtr& list) const {
  std::vector<std::pair<std::string, int64_t>> elems;
  elems.reserve(read.kvs_size());
  for (auto& kv : *read.mutable_kvs()) {
    StoredItem item;
    if (TakeStored(k, kv, &item)) elems.emplace_back(std::move(item.Data), kv.mod_revision());
  }
  FilterFunc filter;
  if (!pred.Empty()) filter = SimpleFilter(pred);
  if (Error err = AppendItems(elems, filter, list)) return err;
  return Versioner().UpdateList(*list, static_cast<uint64_t>(read.header().revision()));
}

struct Store::Deleting {
  Deleting(const Context& ctx, std::string key, ObjectPtr o, std::optional<Preconditions> pre,
           std::shared_ptr<base::Executor> t, std::function<void(Error)> d)
      : cc(ctx), k(std::move(key)), out(std::move(o)), preconditions(std::move(pre)), then(std::move(t)),
        here(std::make_shared<AnswerHere>(then)), done(std::move(d)) {}
  ClientContext cc;
  const std::string k;
  const ObjectPtr out;
  const std::optional<Preconditions> preconditions;
  const std::shared_ptr<base::Executor> then;
  const std::shared_ptr<AnswerHere> here;  // where the member makes its writes' answers
  std::function<void(Error)> done;
  State st;

  void Finish(Error err) {
    cc.End();
    auto d = std::move(done);
    d(std::move(err));
  }
};

Error Store::Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
                    const Preconditions* preconditions) {
  return base::RunWaiting<Error>([&](auto here, auto done) {
    DeleteAsync(ctx, key, out, preconditions ? std::optional<Preconditions>(*preconditions) : std::nullopt, here,
                std::move(done));
  });
}

void Store::DeleteAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                        std::optional<Preconditions> preconditions, std::shared_ptr<base::Executor> then,
                        std::function<void(Error)> done) {
  RequireOutput(out);
  auto d = std::make_shared<Deleting>(ctx, StoreKey(key), out, std::move(preconditions), std::move(then),
                                      std::move(done));
  auto txn = client_->kv().NewTxn(d->cc.get().AnsweredOn(d->here));
  if (!d->preconditions) {
    txn->Then({clientv3::OpGet(d->k), clientv3::OpDelete(d->k)});
  } else {
    // The state the preconditions are checked on, read first.
    txn->Then({clientv3::OpGet(d->k)});
  }
  txn->CommitAsync([this, d](base::Result<clientv3::TxnResponse> txn) mutable {
    Deleting* raw = d.get();
    raw->here->Continue([this, d = std::move(d), txn = std::move(txn)]() mutable {
      if (!txn.ok()) return d->Finish(d->cc.Map(txn.status()));
      const auto& read = txn->responses(0).response_range();
      if (d->preconditions) return DeleteTry(std::move(d), read);
      if (read.kvs_size() == 0) return d->Finish(NewKeyNotFoundError(d->k, 0));
      const auto& kv = read.kvs(0);
      auto from = FromStorage(kv.value(), d->k);
      if (!from.ok()) return d->Finish(NewInternalError(from.status().message()));
      d->Finish(Decode(from->Data, d->out, kv.mod_revision()));
    });
  });
}

void Store::DeleteTry(std::shared_ptr<Deleting> d, const pb::RangeResponse& read) const {
  if (Error err = GetState(read, d->k, d->out, false, &d->st)) return d->Finish(err);
  if (Error err = CheckPreconditions(d->k, &*d->preconditions, *d->st.obj)) return d->Finish(err);
  auto txn = client_->kv().NewTxn(d->cc.get().AnsweredOn(d->here));
  txn->If({clientv3::Compare(clientv3::ModRevision(d->k), "=", d->st.rev)})
      .Then({clientv3::OpDelete(d->k)})
      .Else({clientv3::OpGet(d->k)});
  txn->CommitAsync([this, d](base::Result<clientv3::TxnResponse> txn) mutable {
    Deleting* raw = d.get();
    raw->here->Continue([this, d = std::move(d), txn = std::move(txn)]() mutable {
      if (!txn.ok()) return d->Finish(d->cc.Map(txn.status()));
      if (txn->succeeded()) return d->Finish(Decode(d->st.data, d->out, d->st.rev));
      UNICORV_V(4)("deletion of {} failed because of a conflict, going to retry", d->k);
      DeleteTry(std::move(d), txn->responses(0).response_range());
    });
  });
}

struct Store::Updating {
  Updating(const Context& ctx, std::string key, ObjectPtr o, bool ignore, std::optional<Preconditions> pre,
           UpdateFunc f, std::shared_ptr<base::Executor> t, std::function<void(Error)> d,
           base::clock::PassiveClock* clock)
      : trace("GuaranteedUpdate hoard3: " + o->TypeName(), clock),
        cc(std::make_shared<ClientContext>(ctx)),
        k(std::move(key)),
        out(std::move(o)),
        ignore_not_found(ignore),
        preconditions(std::move(pre)),
        try_update(std::move(f)),
        then(std::move(t)),
        here(std::make_shared<AnswerHere>(then)),
        done(std::move(d)) {}
  // Its steps follow the update's attempts; logged on the way out when the
  // whole update took 500 ms or more.
  util::trace::Trace trace;
  const std::shared_ptr<ClientContext> cc;
  const std::string k;
  const ObjectPtr out;
  const bool ignore_not_found;
  const std::optional<Preconditions> preconditions;
  const UpdateFunc try_update;
  const std::shared_ptr<base::Executor> then;
  const std::shared_ptr<AnswerHere> here;  // where the member makes its writes' answers
  std::function<void(Error)> done;
  State st;
  // A suggested (cached) state may be out of date: it is trusted for a
  // write, whose transaction checks it, but never for reporting a no-op.
  bool from_suggestion = false;
  std::string data;  // the new value being written
  size_t stored_bytes = 0;

  void Finish(Error err) {
    cc->End();
    trace.LogIfLong(std::chrono::milliseconds(500));
    auto d = std::move(done);
    d(std::move(err));
  }
  const Preconditions* pre() const { return preconditions ? &*preconditions : nullptr; }
};

Error Store::GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out,
                              bool ignore_not_found, const Preconditions* preconditions,
                              const UpdateFunc& try_update, const ObjectPtr& suggestion) {
  // The chain's steps run here, on the caller's thread.
  return base::RunWaiting<Error>([&](auto here, auto done) {
    GuaranteedUpdateAsync(ctx, key, out, ignore_not_found,
                          preconditions ? std::optional<Preconditions>(*preconditions) : std::nullopt, try_update,
                          suggestion, here, std::move(done));
  });
}

void Store::GuaranteedUpdateAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                  bool ignore_not_found, std::optional<Preconditions> preconditions,
                                  UpdateFunc try_update, const ObjectPtr& suggestion,
                                  std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  RequireOutput(out);
  auto u = std::make_shared<Updating>(ctx, StoreKey(key), out, ignore_not_found, std::move(preconditions),
                                      std::move(try_update), std::move(then), std::move(done), clock_);
  u->from_suggestion = suggestion != nullptr && !suggestion->empty();
  if (!u->from_suggestion) return UpdateRead(std::move(u), "initial value restored");
  if (Error err = StateFromObject(suggestion, &u->st)) return u->Finish(err);
  u->trace.Step("initial value restored");
  UpdateTry(std::move(u));
}

void Store::UpdateRead(std::shared_ptr<Updating> u, const char* step) const {
  // A transaction of the one read: the store answers it later as it does a
  // write, where a plain read would wait for it.
  auto txn = client_->kv().NewTxn(u->cc->get());
  txn->Then({clientv3::OpGet(u->k, GetOps())});
  txn->CommitAsync([this, u, step](base::Result<clientv3::TxnResponse> read) mutable {
    Updating* raw = u.get();
    raw->then->Post([this, u = std::move(u), step, read = std::move(read)]() mutable {
      if (!read.ok()) return u->Finish(u->cc->Map(read.status()));
      const pb::RangeResponse& range = read->responses(0).response_range();
      if (Error err = GetState(range, u->k, u->out, u->ignore_not_found, &u->st)) return u->Finish(err);
      u->trace.Step(step);
      UpdateTry(std::move(u));
    });
  });
}

Error Store::UpdateState(const UpdateFunc& try_update, const State& st, UpdateResult* res) const {
  *res = try_update(st.obj, st.meta);
  if (res->Err) return {};
  if (res->Object == nullptr || res->Object->empty()) return base::Internal("update function returned no object");
  auto rv = Versioner().ObjectResourceVersion(*res->Object);
  if (!rv.ok()) return rv.status();
  if (*rv != 0) {
    if (base::Status s = Versioner().UpdateObject(*res->Object, 0); !s.ok()) {
      return base::Internal("UpdateObject failed: " + s.message());
    }
  }
  return {};
}

void Store::UpdateTry(std::shared_ptr<Updating> u) const {
  State& st = u->st;
  Error failed = CheckPreconditions(u->k, u->pre(), *st.obj);
  UpdateResult res;
  if (!failed) {
    if (Error err = UpdateState(u->try_update, st, &res)) return u->Finish(err);
    failed = res.Err;
  }
  if (failed) {
    // A cached suggestion may be stale: judge only the stored state.
    if (u->from_suggestion) {
      u->from_suggestion = false;
      return UpdateRead(std::move(u), "Retry value restored");
    }
    return u->Finish(failed);
  }
  u->data.clear();
  if (base::Status s = codec_->Encode(*res.Object, &u->data); !s.ok()) return u->Finish(s);

  if (!st.stale && u->data == st.data) {
    if (u->from_suggestion) {
      // Check against the store before reporting success.
      u->from_suggestion = false;
      return UpdateRead(std::move(u), "Retry value restored");
    }
    return u->Finish(Decode(st.data, u->out, st.rev));
  }

  auto stored = transformer_->TransformToStorage(u->data, value::DefaultContext(u->k));
  if (!stored.ok()) return u->Finish(NewInternalError(stored.status().message()));
  u->stored_bytes = stored->size();
  if (res.TTL.value_or(0) == 0) return UpdateCommit(std::move(u), std::move(*stored), {});
  // A lease is granted by a call of its own first.
  Updating* raw = u.get();
  WithLease(raw->cc, *res.TTL, raw->then,
            [this, u = std::move(u), stored = std::move(*stored)](Error err, clientv3::OpOptions lease) mutable {
              if (err) return u->Finish(err);
              UpdateCommit(std::move(u), std::move(stored), std::move(lease));
            });
}

void Store::UpdateCommit(std::shared_ptr<Updating> u, std::string stored, clientv3::OpOptions lease) const {
  u->trace.Step("Transaction prepared");
  auto txn = client_->kv().NewTxn(u->cc->get().AnsweredOn(u->here));
  txn->If(One(clientv3::Compare(clientv3::ModRevision(u->k), "=", u->st.rev)))
      .Then(One(clientv3::OpPut(u->k, std::move(stored), lease)))
      .Else({clientv3::OpGet(u->k)});
  txn->CommitAsync([this, u](base::Result<clientv3::TxnResponse> txn) mutable {
    Updating* raw = u.get();
    raw->here->Continue([this, u = std::move(u), txn = std::move(txn)]() mutable {
      if (!txn.ok()) return u->Finish(WriteError(*u->cc, txn.status(), u->stored_bytes));
      u->trace.Step("Transaction committed");
      if (txn->succeeded()) {
        return u->Finish(Decode(u->data, u->out, txn->responses(0).response_put().header().revision()));
      }
      UNICORV_V(4)("GuaranteedUpdate of {} failed because of a conflict, going to retry", u->k);
      u->from_suggestion = false;
      if (Error err = GetState(txn->responses(0).response_range(), u->k, u->out, u->ignore_not_found, &u->st)) {
        return u->Finish(err);
      }
      u->trace.Step("Retry value restored");
      UpdateTry(std::move(u));
    });
  });
}

}  // namespace

std::unique_ptr<Interface> New(ClientPtr client, CodecPtr codec, std::string prefix,
                               value::TransformerPtr transformer, base::clock::PassiveClock* clock) {
  return std::make_unique<Store>(std::move(client), std::move(codec), std::move(prefix), std::move(transformer), true,
                                 clock);
}

std::unique_ptr<Interface> NewWithNoQuorumRead(ClientPtr client, CodecPtr codec, std::string prefix,
                                               value::TransformerPtr transformer, base::clock::PassiveClock* clock) {
  return std::make_unique<Store>(std::move(client), std::move(codec), std::move(prefix), std::move(transformer), false,
                                 clock);
}

}  // namespace unicorv::server::storage::hoard3
