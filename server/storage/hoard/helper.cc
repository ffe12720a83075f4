/*
 * Implements the storage interface over a key-value store in which each node carries the index of
 * its last change. Objects are encoded by the codec and then transformed on the way in; on the way
 * out the steps are undone and the node's modified index becomes the object's resource version.
 * Updates and guarded deletes read first, then write on condition that the index has not moved,
 * and start again from a new read when it has. Lists go through a cache of decoded objects keyed
 * by that index. Callers' keys are joined with the path prefix before they reach the store.
 */
#include "server/storage/hoard/helper.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/runtime/runtime.h"
#include "server/storage/hoard/helper_internal.h"
#include "server/storage/hoard/metrics.h"
#include "server/storage/util.h"

namespace unicorv::server::storage::hoard {

namespace meta = ::unicorv::machinery::api::meta;
namespace reflect = ::unicorv::machinery::reflect;

namespace {

// These are the numbers the store itself reports. Within this file the first one hides the
// constant of the same name in the enclosing storage namespace, which has the value 1; MapFailure
// translates from one set to the other.
constexpr int kCodeKeyNotFound = 100;
constexpr int kCodeTestFailed = 101;
constexpr int kCodeNodeExist = 105;

base::clock::SteadyTime Now() { return base::clock::RealClock::Get().SteadyNow(); }

std::string TypeName(const runtime::Object& obj) { return "*" + obj.TypeName(); }
// Metrics are labelled with the type of the items member; a list without one falls back to its own
// type name.
std::string ItemsTypeName(runtime::Object& list) {
  auto items = meta::GetItemsPtr(list);
  return items.ok() ? "*" + items->type->name : "*" + list.TypeName();
}

bool IsNotFound(const v2client::Failure& f) {
  const auto* e = std::get_if<v2client::Error>(&f);
  return e != nullptr && e->Code == kCodeKeyNotFound;
}
bool HasCode(const v2client::Failure& f, int code) {
  const auto* e = std::get_if<v2client::Error>(&f);
  return e != nullptr && e->Code == code;
}
// Only an answer from the store itself carries an index; other failures, such as an unreachable
// cluster, give 0.
uint64_t ErrorIndex(const v2client::Failure& f) {
  const auto* e = std::get_if<v2client::Error>(&f);
  return e != nullptr ? e->Index : 0;
}

// Logs operations that took at least `threshold`.
class SlowLog {
 public:
  SlowLog(std::string name, base::clock::Duration threshold) : name_(std::move(name)), threshold_(threshold) {}
  // Logging in the destructor covers every return path of the function that holds the object,
  // including the early error returns.
  ~SlowLog() {
    auto took = Now() - start_;
    if (took >= threshold_) {
      base::LogInfo("Trace \"{}\" took {} ms", name_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
  }

 private:
  std::string name_;
  base::clock::Duration threshold_;
  base::clock::SteadyTime start_ = Now();
};

// The callers count time to live in seconds and the client takes a duration, so 30 becomes 30
// seconds in nanoseconds.
std::chrono::nanoseconds TTLOf(uint64_t seconds) { return std::chrono::seconds(seconds); }

}  // namespace

// Turns a client failure into the storage layer's errors. The version is only recorded in the
// error for the reader and does not affect which error is chosen.
Error MapFailure(const v2client::Failure& f, const std::string& key, int64_t rv) {
  if (const auto* e = std::get_if<v2client::Error>(&f)) {
    switch (e->Code) {
      case kCodeKeyNotFound: return NewKeyNotFoundError(key, rv);
      case kCodeNodeExist: return NewKeyExistsError(key, rv);
      case kCodeTestFailed: return NewResourceVersionConflictsError(key, rv);
      // Other store codes keep the whole original error, so a caller can still get at its code and
      // index.
      default: return Error(std::make_shared<const StoreError>(*e));
    }
  }
  if (std::holds_alternative<v2client::ClusterError>(f)) return NewUnreachableError(key, rv);
  if (const auto* s = std::get_if<base::Status>(&f)) return *s;
  return base::UnknownError(v2client::FailureText(f));
}

// The keys API is built on the raw pointer held by client_, so client_ has to be initialized
// before keys_ and must stay alive as long as it. A null transformer is replaced by the identity
// one, which lets the other methods use transformer_ without a test.
HoardHelper::HoardHelper(std::shared_ptr<v2client::Client> client, std::shared_ptr<const runtime::Codec> codec,
                         std::string prefix, bool quorum, int cache_size, const runtime::ObjectCopier* copier,
                         value::TransformerPtr transformer)
    : client_(std::move(client)),
      keys_(v2client::NewKeysAPI(client_.get())),
      codec_(std::move(codec)),
      copier_(copier),
      transformer_(transformer ? std::move(transformer) : value::IdentityTransformer()),
      path_prefix_(base::strings::CleanPath("/" + prefix)),
      quorum_(quorum),
      cache_(cache_size) {
  metrics::Register();
}

std::string HoardHelper::JoinKey(const std::string& key) const {
  // Every public operation applies this exactly once, and the private helpers expect keys that are
  // already joined; joining twice would put the prefix in the key twice.
  return base::strings::CleanPath(path_prefix_ + "/" + key);
}

base::Result<ObjectPtr> HoardHelper::Copy(const runtime::Object& obj) const {
  // The copier is optional; without one the object's own copy constructor does the work.
  if (copier_ != nullptr) return copier_->Copy(obj);
  return std::make_shared<runtime::Object>(obj);
}

// The two results tell three cases apart: {object, true} is a usable hit, {null, true} is a cached
// object the filter refused, and {null, false} means the caller has to decode the node. The cache
// is keyed by index alone, which relies on an index standing for one state of one node.
std::pair<ObjectPtr, bool> HoardHelper::GetFromCache(uint64_t index, const FilterFunc& filter) const {
  auto start = Now();
  auto cached = cache_.Get(index);
  std::pair<ObjectPtr, bool> out{nullptr, false};
  if (cached) {
    runtime::Object& obj = const_cast<runtime::Object&>(**cached);  // the filter only reads
    if (filter && !filter(obj)) {
      // The filter runs before the copy, so refused objects cost no copying.
      out = {nullptr, true};
    } else if (auto copy = Copy(**cached); !copy.ok()) {
      // A failed copy is reported as not found, so the caller falls back to decoding the node
      // instead of losing the item.
      base::LogError("Error during DeepCopy of cached object: {}", base::strings::Quote(copy.status().message()));
    } else {
      metrics::ObserveCacheHit();
      out = {std::move(*copy), true};
    }
  } else {
    metrics::ObserveCacheMiss();
  }
  metrics::ObserveGetCache(start);
  return out;
}

void HoardHelper::AddToCache(uint64_t index, const runtime::Object& obj) const {
  auto start = Now();
  // The cache keeps a copy of its own, because the caller goes on to use the object and could
  // change it.
  auto copy = Copy(obj);
  if (!copy.ok()) {
    base::LogError("Error during DeepCopy of cached object: {}", base::strings::Quote(copy.status().message()));
  } else if (!cache_.Add(index, std::shared_ptr<const runtime::Object>(std::move(*copy)))) {
    metrics::ObserveNewEntry();
  }
  metrics::ObserveAddCache(start);
}

// Fills out from a response: pick the node, undo the storage transformation, decode, then set the
// version. The optional body and stale results serve GuaranteedUpdate, which needs the decoded
// bytes to detect an update that changes nothing.
Error HoardHelper::ExtractObj(const v2client::Response* resp, const ObjectPtr& out, bool ignore_not_found,
                              bool prev_node, std::string* body, bool* stale) const {
  const v2client::Node* node = nullptr;
  // A delete's answer holds the removed state in PrevNode, and other answers hold the current
  // state in Node.
  if (resp != nullptr) node = prev_node ? (resp->PrevNode ? &*resp->PrevNode : nullptr) : (resp->Node ? &*resp->Node : nullptr);
  // A node with an empty value is treated like a missing one: either out is zeroed or the caller
  // gets an error.
  if (node == nullptr || node->Value.empty()) {
    if (ignore_not_found) {
      (void)runtime::SetZeroValue(out.get());
      return {};
    }
    return base::NotFound("unable to locate a value on the response: " +
                          (resp != nullptr ? fmt::format("{{Action: {}, Index: {}}}", resp->Action, resp->Index)
                                           : std::string("<nil>")));
  }
  auto from = FromStorage(node->Value, node->Key);
  if (!from.ok()) return NewInternalError(from.status().message());
  (void)runtime::SetZeroValue(out.get());
  // The object is zeroed first, so members absent from the stored form do not keep values from an
  // earlier use of out.
  auto decoded = codec_->Decode(from->Data, nullptr, out);
  if (!decoded.ok()) return decoded.status();
  // The codec may hand back an object other than the one given, for instance when the stored kind
  // does not fit. The caller's object then does not hold the data, so this must be an error.
  if (decoded->object != out) {
    std::string kind = decoded->kind ? decoded->kind->String() : std::string("<nil>");
    return base::InvalidArgument(fmt::format("unable to decode object {} into {}", kind, TypeName(*out)));
  }
  (void)Versioner().UpdateObject(*out, node->ModifiedIndex);
  // The bytes may be moved away only here, after decoding has finished with them.
  if (body != nullptr) *body = std::move(from->Data);
  if (stale != nullptr) *stale = from->Stale;
  return {};
}

// Reads one joined key into out and records in read what a later conditional write needs: the node
// with its index, the decoded bytes, and whether the stored form is stale.
Error HoardHelper::BodyAndExtractObj(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                     bool ignore_not_found, Read* read) const {
  auto start = Now();
  auto resp = keys_->Get(ClientContext(ctx), key, v2client::GetOptions{false, false, quorum_});
  metrics::RecordHoardRequestLatency("get", TypeName(*out), start);
  if (!resp.ok()) {
    // A context that has ended usually makes the request fail too, so it is asked first and the
    // caller sees the real cause rather than a store failure.
    if (Error ended = ctx.Err(); ended) return ended;
    if (!IsNotFound(resp.failure())) return MapFailure(resp.failure(), key, 0);
    if (ignore_not_found) {
      (void)runtime::SetZeroValue(out.get());
      // A missing key: the next write is a create.
      read->resp = v2client::Response{};
      // The node stays unset, which is how GuaranteedUpdate knows that the key does not exist.
      read->resp->Index = ErrorIndex(resp.failure());
      return {};
    }
    return MapFailure(resp.failure(), key, 0);
  }
  // The response is kept because GuaranteedUpdate decodes it a second time when the update turns
  // out to change nothing.
  read->resp = *resp;
  if (resp->Node) read->node = resp->Node;
  return ExtractObj(&*read->resp, out, ignore_not_found, false, &read->body, &read->stale);
}

// Writes the object only if the key does not exist yet and, when out is given, fills it from the
// store's answer, so that it carries the new version.
Error HoardHelper::Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                          uint64_t ttl) {
  SlowLog slow("hoardHelper::Create " + TypeName(*obj), std::chrono::milliseconds(250));
  std::string k = JoinKey(key);
  std::string data;
  if (base::Status st = codec_->Encode(*obj, &data); !st.ok()) return st;
  // The store assigns the version, so an object that already names one, such as "12", is refused
  // before anything is sent; "" and 0 pass.
  if (auto rv = Versioner().ObjectResourceVersion(*obj); rv.ok() && *rv != 0) {
    return base::InvalidArgument("resourceVersion may not be set on objects to be created");
  }
  // The joined key is given to the transformer as context, and reading passes the node's key in
  // the same place, so both sides have to name the value alike.
  auto stored = transformer_->TransformToStorage(data, value::DefaultContext(k));
  if (!stored.ok()) return NewInternalError(stored.status().message());
  auto start = Now();
  v2client::SetOptions opts;
  // This makes the store itself refuse an existing key, with no gap between a check and the write;
  // MapFailure turns that refusal into a key-exists error.
  opts.PrevExist = std::string(v2client::PrevNoExist);
  opts.TTL = TTLOf(ttl);
  auto resp = keys_->Set(ClientContext(ctx), k, *stored, opts);
  metrics::RecordHoardRequestLatency("create", TypeName(*obj), start);
  if (!resp.ok()) {
    if (Error ended = ctx.Err(); ended) return ended;
    return MapFailure(resp.failure(), k, 0);
  }
  if (out) {
    if (out->empty()) base::LogFatal("unable to convert output object to pointer");
    return ExtractObj(&*resp, out, false, false, nullptr, nullptr);
  }
  return {};
}

// The resource version argument is ignored: the read goes to the store whatever version was asked
// for.
Error HoardHelper::Get(const Context& ctx, const std::string& key, const std::string&, const ObjectPtr& out,
                       bool ignore_not_found) {
  Read read;
  return BodyAndExtractObj(ctx, JoinKey(key), out, ignore_not_found, &read);
}

// Appends the objects of the nodes to the list in node order. Items already in the list stay,
// which is what lets the recursion below add to the same list.
Error HoardHelper::DecodeNodeList(const std::vector<v2client::Node>& nodes, const FilterFunc& filter,
                                  const ObjectPtr& list, const std::string& type_name) const {
  SlowLog slow("decodeNodeList " + type_name, std::chrono::milliseconds(400));
  auto items = meta::GetItemsPtr(*list);
  if (!items.ok()) return items.status();
  const reflect::TypeInfo* lt = items->type;
  const reflect::TypeInfo* elem = lt->elem;
  if (elem == nullptr || elem->kind != reflect::Kind::kRecord) base::LogFatal("need ptr to slice");
  // Grows the list by one and copies the record into the new last place: with 2 items it resizes
  // to 3 and fills index 2.
  auto append = [&](const runtime::Object& obj) {
    size_t n = lt->list.size(items->record);
    lt->list.resize(items->record, n + 1);
    elem->copy(obj.record(), lt->list.at(items->record, n));
  };
  for (const auto& node : nodes) {
    // Directories hold no object themselves; their children are flattened into the same list.
    if (node.Dir) {
      if (Error err = DecodeNodeList(node.Nodes, filter, list, type_name)) return err;
      continue;
    }
    auto [cached, found] = GetFromCache(node.ModifiedIndex, filter);
    // Found without an object means that the filter refused the cached one, so the node is skipped
    // without being decoded again.
    if (found) {
      if (cached) append(*cached);
      continue;
    }
    auto from = FromStorage(node.Value, node.Key);
    // A value that cannot be transformed is reported and left out, so one such key does not make
    // the whole list unreadable. A value that cannot be decoded does end the list, a few lines
    // below.
    if (!from.ok()) {
      machinery::util::runtime::HandleError(base::Internal(fmt::format(
          "unable to transform key {}: {}", base::strings::Quote(node.Key), from.status().message())));
      continue;
    }
    // Each node gets a new object, so nothing carries over from the one before.
    auto obj = std::make_shared<runtime::Object>(runtime::Object::New(elem));
    if (base::Status st = runtime::DecodeInto(*codec_, from->Data, obj); !st.ok()) return st;
    (void)Versioner().UpdateObject(*obj, node.ModifiedIndex);
    // The version is set before this point, so the filter and the cache both see the finished
    // object.
    if (!filter || filter(*obj)) append(*obj);
    // The object is cached even when the filter refused it, because another list may use a
    // different filter and GetFromCache applies that one itself. Index 0 identifies no state and
    // is not cached.
    if (node.ModifiedIndex != 0) AddToCache(node.ModifiedIndex, *obj);
  }
  return {};
}

Error HoardHelper::GetToList(const Context& ctx, const std::string& key, const std::string&,
                             const SelectionPredicate& pred, const ObjectPtr& list) {
  if (auto items = meta::GetItemsPtr(*list); !items.ok()) return items.status();
  std::string k = JoinKey(key);
  std::string type_name = ItemsTypeName(*list);
  auto start = Now();
  auto resp = keys_->Get(ClientContext(ctx), k, v2client::GetOptions{false, false, quorum_});
  metrics::RecordHoardRequestLatency("get", type_name, start);
  if (!resp.ok()) {
    if (Error ended = ctx.Err(); ended) return ended;
    // A missing key counts as a list without matches. This returns before UpdateList, so the list
    // is left exactly as the caller passed it.
    if (IsNotFound(resp.failure())) return {};
    return MapFailure(resp.failure(), k, 0);
  }
  std::vector<v2client::Node> nodes;
  // The single node is wrapped in a vector so that filtering, caching and appending are the same
  // as for a full list.
  if (resp->Node) nodes.push_back(*resp->Node);
  if (Error err = DecodeNodeList(nodes, SimpleFilter(pred), list, type_name)) return err;
  return Versioner().UpdateList(*list, resp->Index);
}

Error HoardHelper::List(const Context& ctx, const std::string& key, const std::string&, const SelectionPredicate& pred,
                        const ObjectPtr& list) {
  SlowLog slow("List " + TypeName(*list), std::chrono::milliseconds(400));
  if (auto items = meta::GetItemsPtr(*list); !items.ok()) return items.status();
  std::string k = JoinKey(key);
  std::string type_name = ItemsTypeName(*list);
  auto start = Now();
  std::vector<v2client::Node> nodes;
  uint64_t index = 0;
  Error listed = ListHoardNode(ctx, k, &nodes, &index);
  // The latency is recorded before the result is looked at, so failed requests are counted too.
  metrics::RecordHoardRequestLatency("list", type_name, start);
  if (listed) return listed;
  if (Error err = DecodeNodeList(nodes, SimpleFilter(pred), list, type_name)) return err;
  // The list gets the index of the store's answer rather than the highest version among its items,
  // so it has a version even when no item matched.
  return Versioner().UpdateList(*list, index);
}

Error HoardHelper::ListHoardNode(const Context& ctx, const std::string& key, std::vector<v2client::Node>* nodes,
                                 uint64_t* index) const {
  auto resp = keys_->Get(ClientContext(ctx), key, v2client::GetOptions{true, true, quorum_});
  if (!resp.ok()) {
    if (Error ended = ctx.Err(); ended) return ended;
    // A missing directory lists nothing, at the index the store gave.
    *index = ErrorIndex(resp.failure());
    if (IsNotFound(resp.failure())) return {};
    return MapFailure(resp.failure(), key, static_cast<int64_t>(*index));
  }
  *index = resp->Index;
  // Only the children are taken, since the node itself is the directory that was asked for.
  if (resp->Node) *nodes = resp->Node->Nodes;
  return {};
}

// Removes a key and fills out with the state it had. Without preconditions one request is enough;
// with them the object has to be read and checked first, and the delete is tied to the state that
// was checked.
Error HoardHelper::Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
                          const Preconditions* preconditions) {
  if (out == nullptr || out->empty()) base::LogFatal("unable to convert output object to pointer");
  std::string k = JoinKey(key);
  // Both ways of deleting end here, so they report errors and return the removed object alike.
  auto finish = [&](const v2client::Outcome<v2client::Response>& resp) -> Error {
    // The context is asked before the store's failure, as in the reads.
    if (!resp.ok() && !ctx.Err().ok()) return ctx.Err();
    if (!resp.ok() && IsNotFound(resp.failure())) return MapFailure(resp.failure(), k, 0);
    if (!resp.ok()) return MapFailure(resp.failure(), k, 0);
    if (resp->PrevNode) {
      if (Error err = ExtractObj(&*resp, out, false, true, nullptr, nullptr)) return err;
    }
    return {};
  };
  if (preconditions == nullptr) {
    auto start = Now();
    auto resp = keys_->Delete(ClientContext(ctx), k);
    metrics::RecordHoardRequestLatency("delete", TypeName(*out), start);
    return finish(resp);
  }
  for (int attempt = 0; attempt < kMaxUpdateAttempts; ++attempt) {
    // The object is read into a separate one of the same type, so out is not touched by attempts
    // that fail.
    auto current = std::make_shared<runtime::Object>(runtime::Object::New(out->type()));
    Read read;
    if (Error err = BodyAndExtractObj(ctx, k, current, false, &read)) return err;
    if (Error err = CheckPreconditions(k, preconditions, *current)) return err;
    uint64_t index = read.node ? read.node->ModifiedIndex : (read.resp ? read.resp->Index : 0);
    auto start = Now();
    v2client::DeleteOptions opts;
    // The store deletes only while the key is still at the index just checked. If the object was
    // read at 7 and someone writes it at 9, the delete fails and the preconditions are tested
    // again on the new state.
    opts.PrevIndex = index;
    auto resp = keys_->Delete(ClientContext(ctx), k, opts);
    metrics::RecordHoardRequestLatency("delete", TypeName(*out), start);
    // Only a lost race under a live context is tried again; success and all other failures go to
    // finish.
    if (!resp.ok() && ctx.Err().ok() && HasCode(resp.failure(), kCodeTestFailed)) {
      UNICORV_V(4)("deletion of {} failed because of a conflict, going to retry", k);
      continue;
    }
    return finish(resp);
  }
  // Every attempt lost its race, so the caller is told of the conflict instead of waiting without
  // end.
  return NewResourceVersionConflictsError(k, 0);
}

// Reads the object, lets try_update compute the new one and writes it only if the key has not
// changed since. A lost race starts over, so try_update may run several times and must work from
// the object it is given. The last argument, a suggested current object, is not used.
Error HoardHelper::GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                    bool ignore_not_found, const Preconditions* preconditions,
                                    const UpdateFunc& try_update, const ObjectPtr&) {
  if (out == nullptr || out->empty()) base::LogFatal("need ptr to type");
  std::string k = JoinKey(key);
  for (int attempt = 0; attempt < kMaxUpdateAttempts; ++attempt) {
    if (Error ended = ctx.Err(); ended) return ended;
    // A new object for each attempt keeps changes that try_update made in a lost round out of the
    // next one.
    auto current = std::make_shared<runtime::Object>(runtime::Object::New(out->type()));
    Read read;
    if (Error err = BodyAndExtractObj(ctx, k, current, ignore_not_found, &read)) return err;
    // With ignore_not_found a missing key is checked as a zeroed object, so a UID precondition
    // fails on it.
    if (Error err = CheckPreconditions(k, preconditions, *current)) return err;

    ResponseMeta meta;
    uint64_t index = 0;
    int64_t ttl = 0;
    if (read.node) {
      meta.TTL = read.node->TTL;
      meta.ResourceVersion = read.node->ModifiedIndex;
      // A node that holds an empty value still has its own index: writing
      // over it compares with that, so such a key cannot make the update
      // loop on a compare that never holds.
      index = read.node->ModifiedIndex;
      ttl = read.node->TTL;
      // The node is due to expire but has less than a whole second left. A TTL of 0 would clear
      // the expiry, so the shortest one is kept instead.
      if (read.node->Expiration && ttl == 0) ttl = 1;
    } else if (read.resp) {
      index = 0;  // missing key: create-only
    }
    UpdateResult res = try_update(current, meta);
    if (res.Err) return res.Err;
    if (res.Object == nullptr || res.Object->empty()) return base::Internal("update function returned no object");
    // An update function that gives no TTL keeps what remains of the old one; one that gives 0
    // clears it, which is logged because it is easily done by accident.
    if (res.TTL) {
      if (ttl != 0 && *res.TTL == 0) {
        UNICORV_V(4)("GuaranteedUpdate is clearing TTL for {}, may not be intentional", base::strings::Quote(k));
      }
      ttl = static_cast<int64_t>(*res.TTL);
    }
    // The version comes from the node's index and is not stored. It must be cleared before
    // encoding, or the bytes would differ from the stored body on every update and the no-change
    // test below could not hold.
    if (!Versioner().UpdateObject(*res.Object, 0).ok()) {
      return base::InvalidArgument("resourceVersion cannot be set on objects store in hoard");
    }
    std::string data;
    if (base::Status st = codec_->Encode(*res.Object, &data); !st.ok()) return st;
    auto stored = transformer_->TransformToStorage(data, value::DefaultContext(k));
    if (!stored.ok()) return NewInternalError(stored.status().message());

    // Index 0 means the key was missing, so the write may only create it.
    if (index == 0) {
      auto start = Now();
      v2client::SetOptions opts;
      opts.PrevExist = std::string(v2client::PrevNoExist);
      opts.TTL = TTLOf(static_cast<uint64_t>(ttl));
      auto resp = keys_->Set(ClientContext(ctx), k, *stored, opts);
      metrics::RecordHoardRequestLatency("create", TypeName(*out), start);
      // Someone else created the key after the read. The next round reads that object and updates
      // it instead.
      if (!resp.ok() && ctx.Err().ok() && HasCode(resp.failure(), kCodeNodeExist)) continue;
      if (!resp.ok()) return !ctx.Err().ok() ? Error(ctx.Err()) : MapFailure(resp.failure(), k, 0);
      return ExtractObj(&*resp, out, false, false, nullptr, nullptr);
    }
    // Equal bytes need no write, and out is filled from the response already read, with its old
    // version. The compare uses the decoded form, as a transformer may store equal data
    // differently. A stale stored form is written again even when the data is the same.
    if (!read.stale && !read.body.empty() && data == read.body) {
      return ExtractObj(&*read.resp, out, ignore_not_found, false, nullptr, nullptr);
    }
    auto start = Now();
    v2client::SetOptions opts;
    // The write succeeds only while the node is still at the index that was read, so no change
    // made in between is overwritten.
    opts.PrevIndex = index;
    opts.TTL = TTLOf(static_cast<uint64_t>(ttl));
    auto resp = keys_->Set(ClientContext(ctx), k, *stored, opts);
    metrics::RecordHoardRequestLatency("compareAndSwap", TypeName(*out), start);
    // The index has moved on: the next round reads the newer object and calls try_update on it.
    if (!resp.ok() && ctx.Err().ok() && HasCode(resp.failure(), kCodeTestFailed)) continue;
    if (!resp.ok()) {
      return !ctx.Err().ok() ? Error(ctx.Err()) : MapFailure(resp.failure(), k, static_cast<int64_t>(index));
    }
    return ExtractObj(&*resp, out, false, false, nullptr, nullptr);
  }
  return NewResourceVersionConflictsError(k, 0);
}

// The version is parsed before anything is started, so a malformed one gives its error and no
// watch. The list flag is the only difference between watching one key and watching everything
// below it.
std::pair<WatchPtr, Error> HoardHelper::StartWatch(const Context& ctx, const std::string& key, const std::string& rv,
                                                   const SelectionPredicate& pred, bool list) {
  auto [index, err] = ParseWatchResourceVersion(rv);
  if (err) return {nullptr, err};
  return {StartHoardWatch(this, ctx, JoinKey(key), index, list, pred), {}};
}

std::pair<WatchPtr, Error> HoardHelper::Watch(const Context& ctx, const std::string& key, const std::string& rv,
                                              const SelectionPredicate& pred) {
  return StartWatch(ctx, key, rv, pred, false);
}
std::pair<WatchPtr, Error> HoardHelper::WatchList(const Context& ctx, const std::string& key, const std::string& rv,
                                                  const SelectionPredicate& pred) {
  return StartWatch(ctx, key, rv, pred, true);
}

std::unique_ptr<Interface> NewHoardStorage(std::shared_ptr<v2client::Client> client,
                                           std::shared_ptr<const runtime::Codec> codec, std::string prefix,
                                           bool quorum, int cache_size, const runtime::ObjectCopier* copier,
                                           value::TransformerPtr transformer) {
  return std::make_unique<HoardHelper>(std::move(client), std::move(codec), std::move(prefix), quorum, cache_size,
                                       copier, std::move(transformer));
}

}  // namespace unicorv::server::storage::hoard
