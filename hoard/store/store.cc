/*
 * Keeps the v2 key tree in memory: a tree of nodes, a change index and a heap of expiring nodes,
 * guarded together by world_, plus a watcher hub. A write takes the writer lock, resolves and
 * checks the path, changes the tree, passes an event to the hub and counts the outcome. The index
 * moves on when a change goes through, so a refused request leaves it as it was. Save encodes a
 * clone, and Recovery decodes its whole input before it touches the store.
 */
#include "hoard/store/store.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "hoard/store/json_internal.h"
#include "hoard/store/metrics.h"
#include "hoard/store/path.h"

namespace unicorv::hoard::store {
namespace {

using error::NewError;
namespace ji = json_internal;

// Expiry times before this are taken as "no expiry".
const Time kMinExpireTime = Time(std::chrono::seconds(946684800));  // 2000-01-01T00:00:00Z

// A node keeps its own name only: full paths are rebuilt on the way down, so
// a key's directories cost its length, not its depth times its length.
struct Node {
  std::string Name;  // empty for the root
  uint64_t CreatedIndex = 0;
  uint64_t ModifiedIndex = 0;
  // Not owning: the parent's Children owns this node. Null at the root, which is where PathOf
  // stops climbing, so a node read from a snapshot has no usable path until Relink has set this.
  Node* Parent = nullptr;
  // Sort key of TtlKeyHeap. On a node in the tree it changes together with a heap call (see
  // UpdateTTL), since the heap does not notice a new time by itself.
  std::optional<Time> ExpireTime;
  std::string Value;
  bool is_dir = false;
  // Sorted by name, so listings and snapshots of the same tree come out in the same order.
  std::map<std::string, std::unique_ptr<Node>> Children;

  bool IsDir() const { return is_dir; }
  bool IsPermanent() const { return !ExpireTime.has_value(); }
};

// ChildReprs leaves children with such a name out of directory listings. InternalGet makes no such
// test, so a direct read of "/_a" still finds the key.
bool HiddenName(const std::string& name) { return !name.empty() && name[0] == '_'; }

// "/1" gives "1"; a path without a slash comes back whole.
std::string LastElement(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Climbs the Parent links from n, which collects the names leaf first, then joins them in reverse.
// For c below b below a the chain is c, b, a and the result "/a/b/c".
std::string PathOf(const Node& n) {
  std::vector<const Node*> chain;
  for (const Node* p = &n; p->Parent; p = p->Parent) chain.push_back(p);
  if (chain.empty()) return "/";
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->Name;
  }
  return out;
}

// The limit here is that of the tree, kMaxTreeDepth, not the smaller kMaxKeyDepth meant for
// requests.
error::Error TooDeep(size_t depth, uint64_t index) {
  return NewError(error::EcodeInvalidField,
                  fmt::format("key is {} levels deep, more than the {} the store keeps", depth,
                              kMaxTreeDepth),
                  index);
}

// Array-based min-heap of nodes by expiry time with each node's position.
class TtlKeyHeap {
 public:
  // REQUIRES: n has an expiry time and is not in the heap yet; a second push would leave two
  // entries for one position record.
  void Push(Node* n) {
    pos_[n] = array_.size();
    array_.push_back(n);
    Up(array_.size() - 1);
  }
  Node* Top() const { return array_.empty() ? nullptr : array_[0]; }
  // REQUIRES: the heap is not empty. DeleteExpiredKeys calls it after Top has returned a node.
  Node* Pop() {
    Node* n = array_[0];
    RemoveAt(0);
    return n;
  }
  // Takes the node out and pushes it again after its time has changed. This works with the new
  // time already set, because RemoveAt compares the nodes that stay, not the one that leaves. A
  // node that is not in the heap is not added.
  void Update(Node* n) {
    auto it = pos_.find(n);
    if (it == pos_.end()) return;
    RemoveAt(it->second);
    Push(n);
  }
  // Does nothing for a node that is not in the heap. The node's expiry may already be reset, as
  // UpdateTTL does, because RemoveAt does not read it.
  void Remove(Node* n) {
    auto it = pos_.find(n);
    if (it != pos_.end()) RemoveAt(it->second);
  }
  bool Empty() const { return array_.empty(); }
  size_t Size() const { return array_.size(); }

 private:
  // Dereferences both times, so a permanent node must not be in the array.
  bool Less(size_t a, size_t b) const { return *array_[a]->ExpireTime < *array_[b]->ExpireTime; }
  // Keeps pos_ in step with array_; a stale position would make a later Remove take out another
  // node.
  void SwapAt(size_t a, size_t b) {
    std::swap(array_[a], array_[b]);
    pos_[array_[a]] = a;
    pos_[array_[b]] = b;
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!Less(i, p)) break;
      SwapAt(i, p);
      i = p;
    }
  }
  // Swaps slot i with the smaller of its children until neither is smaller. For i = 2 the children
  // are slots 5 and 6.
  void Down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < array_.size() && Less(l, m)) m = l;
      if (r < array_.size() && Less(r, m)) m = r;
      if (m == i) return;
      SwapAt(i, m);
      i = m;
    }
  }
  // Fills the hole with the last node, then restores the order around it.
  void RemoveAt(size_t i) {
    pos_.erase(array_[i]);
    size_t last = array_.size() - 1;
    if (i != last) {
      array_[i] = array_[last];
      pos_[array_[i]] = i;
    }
    array_.pop_back();
    // False when the last slot itself was removed. Otherwise the moved node may come from another
    // branch and be earlier than its new parent, so both directions are tried. With times 1, 10,
    // 2, 11, 12, 3, 4, removing the 11 in slot 3 puts the 4 there, below the 10, and Up swaps the
    // two.
    if (i < array_.size()) {
      Down(i);
      Up(i);
    }
  }

  // Not owning: a node must leave the heap before it is freed.
  std::vector<Node*> array_;
  // Slot of each node in array_, which lets Remove and Update find a node without a scan.
  std::unordered_map<Node*, size_t> pos_;
};

// Counters of one store, unlike the process-wide StoreMetrics. JSON output, copying and recovery
// all go through the list in Each, so a counter missing there would be missing in all three.
struct Stats {
  std::atomic<uint64_t> GetSuccess{0}, GetFail{0}, SetSuccess{0}, SetFail{0}, DeleteSuccess{0},
      DeleteFail{0}, UpdateSuccess{0}, UpdateFail{0}, CreateSuccess{0}, CreateFail{0},
      CompareAndSwapSuccess{0}, CompareAndSwapFail{0}, CompareAndDeleteSuccess{0},
      CompareAndDeleteFail{0}, ExpireCount{0}, Watchers{0};

  // In JSON order, with their keys.
  template <typename F>
  void Each(F&& f) {
    // The names are part of the snapshot format: Recovery looks the values up by them.
    f("getsSuccess", GetSuccess);
    f("getsFail", GetFail);
    f("setsSuccess", SetSuccess);
    f("setsFail", SetFail);
    f("deleteSuccess", DeleteSuccess);
    f("deleteFail", DeleteFail);
    f("updateSuccess", UpdateSuccess);
    f("updateFail", UpdateFail);
    f("createSuccess", CreateSuccess);
    f("createFail", CreateFail);
    f("compareAndSwapSuccess", CompareAndSwapSuccess);
    f("compareAndSwapFail", CompareAndSwapFail);
    f("compareAndDeleteSuccess", CompareAndDeleteSuccess);
    f("compareAndDeleteFail", CompareAndDeleteFail);
    f("expireCount", ExpireCount);
    f("watchers", Watchers);
  }
  // Pairs values by position, which works because Each visits the counters of both objects in the
  // same order.
  void CopyFrom(Stats& o) {
    std::vector<uint64_t> v;
    o.Each([&](const char*, std::atomic<uint64_t>& c) { v.push_back(c.load()); });
    size_t i = 0;
    Each([&](const char*, std::atomic<uint64_t>& c) { c.store(v[i++]); });
  }
};

void Count(std::atomic<uint64_t>& ok, std::atomic<uint64_t>& fail, bool success) {
  (success ? ok : fail).fetch_add(1, std::memory_order_relaxed);
}

// Deep copy whose Parent links point into the copy: a child is given c.get(), not the parent of
// the original. `parent` is null for the root.
std::unique_ptr<Node> CopyTree(const Node& n, Node* parent) {
  auto c = std::make_unique<Node>();
  c->Name = n.Name;
  c->CreatedIndex = n.CreatedIndex;
  c->ModifiedIndex = n.ModifiedIndex;
  c->Parent = parent;
  c->ExpireTime = n.ExpireTime;
  c->Value = n.Value;
  c->is_dir = n.is_dir;
  for (const auto& [name, child] : n.Children) c->Children.emplace(name, CopyTree(*child, c.get()));
  return c;
}

// `depth` counts path elements, as the reader does.
base::Status WriteNode(ji::Writer& w, const Node& n, const std::string& path, size_t depth) {
  // The same limit as in ReadTree, so a tree is not written deeper than it can be read back.
  if (depth > kMaxTreeDepth) return base::Internal("store tree is deeper than a snapshot may be");
  w.StartObject();
  w.Key("Path");
  ji::String(w, path);
  w.Key("CreatedIndex");
  w.Uint64(n.CreatedIndex);
  w.Key("ModifiedIndex");
  w.Uint64(n.ModifiedIndex);
  w.Key("ExpireTime");
  ji::String(w, FormatTime(n.ExpireTime));
  w.Key("Value");
  ji::String(w, n.Value);
  w.Key("Children");
  // Directories are told from files by this member alone: a file has null, an empty directory has
  // {}. ReadOne reads it the same way.
  if (!n.is_dir) {
    w.Null();
  } else {
    w.StartObject();
    for (const auto& [name, child] : n.Children) {
      ji::String(w, name);
      UNICORV_RETURN_IF_ERROR(WriteNode(w, *child, JoinPath(path, name), depth + 1));
    }
    w.EndObject();
  }
  w.EndObject();
  return base::OkStatus();
}

// A node's name is its key in the parent's "Children"; its "Path" is checked
// for type only, paths follow from the structure.
base::Status ReadFields(const rapidjson::Value& v, Node* n) {
  std::string path;
  UNICORV_RETURN_IF_ERROR(ji::ReadString(v, "Path", &path));
  UNICORV_RETURN_IF_ERROR(ji::ReadUint64(v, "CreatedIndex", &n->CreatedIndex));
  UNICORV_RETURN_IF_ERROR(ji::ReadUint64(v, "ModifiedIndex", &n->ModifiedIndex));
  std::string expire;
  UNICORV_RETURN_IF_ERROR(ji::ReadString(v, "ExpireTime", &expire));
  // An empty string leaves the node permanent.
  if (!expire.empty()) {
    UNICORV_ASSIGN_OR_RETURN(n->ExpireTime, ParseTime(expire));
  }
  return ji::ReadString(v, "Value", &n->Value);
}

// One node without its children; `*children` is set to the object holding
// them, or null for a leaf.
base::Result<std::unique_ptr<Node>> ReadOne(const rapidjson::Value& v, const rapidjson::Value** children) {
  if (!v.IsObject()) return base::InvalidArgument("snapshot node is not an object");
  auto n = std::make_unique<Node>();
  UNICORV_RETURN_IF_ERROR(ReadFields(v, n.get()));
  *children = nullptr;
  // A missing or null member makes the node a file.
  auto it = v.FindMember("Children");
  if (it != v.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsObject()) return base::InvalidArgument("snapshot \"Children\" is not an object");
    n->is_dir = true;
    *children = &it->value;
  }
  return n;
}

// A snapshot's tree may be as deep as the store keeps, more levels than a
// thread's stack holds frames for (a sanitized build's frames are larger
// still), so it is read with a stack of its own.
base::Result<std::unique_ptr<Node>> ReadTree(const rapidjson::Value& v) {
  // A directory whose children are being read, with the range of them still to do. `levels` holds
  // the path from the root to the current directory.
  struct Level {
    Node* node;
    rapidjson::Value::ConstMemberIterator next, end;
  };
  const rapidjson::Value* children = nullptr;
  UNICORV_ASSIGN_OR_RETURN(auto root, ReadOne(v, &children));
  std::vector<Level> levels;
  if (children != nullptr) levels.push_back({root.get(), children->MemberBegin(), children->MemberEnd()});
  while (!levels.empty()) {
    // This directory is finished; go on with the next child of its parent.
    if (levels.back().next == levels.back().end) {
      levels.pop_back();
      continue;
    }
    // Advances before the push below may reallocate `levels`. `m` refers to the JSON document, not
    // to the vector, and stays valid.
    const auto& m = *levels.back().next++;
    // The child's depth: the root is 0, its children 1.
    if (levels.size() > kMaxTreeDepth) return base::InvalidArgument("snapshot tree is nested too deeply");
    UNICORV_ASSIGN_OR_RETURN(auto child, ReadOne(m.value, &children));
    // The length is passed so that a name with a NUL byte in it is kept whole.
    child->Name.assign(m.name.GetString(), m.name.GetStringLength());
    Node* c = child.get();
    // A name that occurs twice replaces the earlier child. That child's subtree was finished and
    // its Level popped before this one came up, so no Level points into the freed nodes. Parent
    // links are still null here; Relink sets them.
    levels.back().node->Children[c->Name] = std::move(child);
    if (children != nullptr) levels.push_back({c, children->MemberBegin(), children->MemberEnd()});
  }
  return root;
}

class TreeStore final : public Store {
 public:
  // Each namespace becomes a permanent, read-only directory right below the root. REQUIRES: a
  // namespace is a clean path of one element such as "/1", since its last element names the child
  // while the whole string goes into readonly_.
  TreeStore(const std::vector<std::string>& namespaces, const Clock* clock)
      : clock_(clock ? clock : WallClock()),
        hub_(std::make_shared<WatcherHub>(kEventHistoryCapacity)) {
    root_ = std::make_unique<Node>();
    root_->is_dir = true;
    // InternalCreate relies on this entry: it turns "/" away before it takes the last element of
    // the path, and "/" has none.
    readonly_.insert("/");
    for (const auto& ns : namespaces) {
      auto d = std::make_unique<Node>();
      d->Name = LastElement(ns);
      d->is_dir = true;
      d->Parent = root_.get();
      root_->Children[LastElement(ns)] = std::move(d);
      readonly_.insert(ns);
    }
  }

  // Copies tree, index, history, counters and read-only paths. The new store has a hub of its own,
  // so the watchers of this one are not carried over.
  std::unique_ptr<Store> Clone() override {
    // Exclusive although nothing here changes: Get counts under the shared lock, so this keeps its
    // counters, too, at one moment with the tree.
    base::WriterLock lock(world_);
    auto c = std::make_unique<TreeStore>(std::vector<std::string>{}, clock_);
    // No one else can hold this lock yet; it is taken because the clone's members are guarded by
    // it.
    base::WriterLock clone_lock(c->world_);
    c->current_index_ = current_index_;
    c->root_ = CopyTree(*root_, nullptr);
    c->hub_->History().Set(hub_->History().Get());
    c->stats_.CopyFrom(stats_);
    c->readonly_ = readonly_;
    return c;
  }

  // Reads share the lock, so several may count at once, which the atomic counters allow.
  ErrorOr<EventPtr> Get(std::string_view path, bool recursive, bool sorted) override {
    base::ReaderLock lock(world_);
    auto r = DoGet(path, recursive, sorted);
    Count(stats_.GetSuccess, stats_.GetFail, r.ok());
    (recursive ? Metrics().reads_get_recursive : Metrics().reads_get).fetch_add(1);
    // Comes last, because Publish moves the event out of r.
    return Publish(r);
  }

  // InternalCreate also serves DoSet, which completes the event in its own way, so the store index
  // and the notification are added here.
  ErrorOr<EventPtr> Create(std::string_view path, bool dir, std::string_view value, bool unique,
                           const TTLOptionSet& opts) override {
    base::WriterLock lock(world_);
    auto r = InternalCreate(path, dir, value, unique, false, opts.ExpireTime, kCreate);
    if (r.ok()) {
      (*r)->HoardIndex = current_index_;
      hub_->Notify(*r);
    }
    Count(stats_.CreateSuccess, stats_.CreateFail, r.ok());
    Metrics().writes_create.fetch_add(1);
    return Publish(r);
  }

  // DoSet notifies the hub itself, so what remains here is counting. The store's own counters
  // split success from failure, while the process-wide one takes both; the other writes below
  // follow the same pattern.
  ErrorOr<EventPtr> Set(std::string_view path, bool dir, std::string_view value,
                        const TTLOptionSet& opts) override {
    base::WriterLock lock(world_);
    auto r = DoSet(path, dir, value, opts);
    Count(stats_.SetSuccess, stats_.SetFail, r.ok());
    Metrics().writes_set.fetch_add(1);
    return Publish(r);
  }

  ErrorOr<EventPtr> Update(std::string_view path, std::string_view new_value,
                           const TTLOptionSet& opts) override {
    base::WriterLock lock(world_);
    auto r = DoUpdate(path, new_value, opts);
    Count(stats_.UpdateSuccess, stats_.UpdateFail, r.ok());
    Metrics().writes_update.fetch_add(1);
    return Publish(r);
  }

  // An empty prev_value and a prev_index of 0 mean "do not test"; see Compare.
  ErrorOr<EventPtr> CompareAndSwap(std::string_view path, std::string_view prev_value,
                                   uint64_t prev_index, std::string_view value,
                                   const TTLOptionSet& opts) override {
    base::WriterLock lock(world_);
    auto r = DoCompareAndSwap(path, prev_value, prev_index, value, opts);
    Count(stats_.CompareAndSwapSuccess, stats_.CompareAndSwapFail, r.ok());
    Metrics().writes_compare_and_swap.fetch_add(1);
    return Publish(r);
  }

  ErrorOr<EventPtr> Delete(std::string_view path, bool dir, bool recursive) override {
    base::WriterLock lock(world_);
    auto r = DoDelete(path, dir, recursive);
    Count(stats_.DeleteSuccess, stats_.DeleteFail, r.ok());
    Metrics().writes_delete.fetch_add(1);
    return Publish(r);
  }

  ErrorOr<EventPtr> CompareAndDelete(std::string_view path, std::string_view prev_value,
                                     uint64_t prev_index) override {
    base::WriterLock lock(world_);
    auto r = DoCompareAndDelete(path, prev_value, prev_index);
    Count(stats_.CompareAndDeleteSuccess, stats_.CompareAndDeleteFail, r.ok());
    Metrics().writes_compare_and_delete.fetch_add(1);
    return Publish(r);
  }

  // Removes the nodes whose time is at or before `cutoff`, earliest first, each as a change with
  // its own index. An expiring directory takes its whole subtree along, including keys that would
  // expire later: Purge unschedules them and watchers hear of them through the callback, but they
  // get no expire event of their own.
  void DeleteExpiredKeys(Time cutoff) override {
    base::WriterLock lock(world_);
    const Time now = clock_->Now();
    while (Node* n = heap_.Top()) {
      // The top is the earliest node, so nothing else in the heap is due either.
      if (*n->ExpireTime > cutoff) break;
      ++current_index_;
      // Path and PrevNode are taken while the node exists; RemoveNode frees it.
      const std::string path = PathOf(*n);
      auto e = NewEvent(kExpire, path, current_index_, n->CreatedIndex);
      e->HoardIndex = current_index_;
      e->PrevNode = Repr(*n, path, false, false, now);
      // Purge's own heap_.Remove then finds no entry for n and does nothing.
      heap_.Pop();
      EventPtr shared = e;
      // Cannot fail: directories are removed with both flags set.
      (void)RemoveNode(n, path, true, true, DeletedCallback(shared));
      stats_.ExpireCount.fetch_add(1);
      Metrics().expires.fetch_add(1);
      hub_->Notify(shared);
    }
  }

  bool HasTTLKeys() override {
    base::ReaderLock lock(world_);
    return !heap_.Empty();
  }

  uint64_t Index() override {
    base::ReaderLock lock(world_);
    return current_index_;
  }

  std::string JsonStats() override {
    // Taken from the hub at this call, whereas the other counters go up as requests run.
    stats_.Watchers.store(static_cast<uint64_t>(hub_->Count()));
    rapidjson::StringBuffer buf;
    ji::Writer w(buf);
    WriteStats(w);
    return std::string(buf.GetString(), buf.GetSize());
  }

  // The live store is locked while Clone copies it; the encoding runs on the copy, so requests do
  // not wait for it.
  base::Result<std::string> Save() override { return Clone()->SaveNoCopy(); }

  base::Result<std::string> SaveNoCopy() override {
    // Called on a clone no one else holds; the lock costs nothing there.
    base::ReaderLock lock(world_);
    rapidjson::StringBuffer buf;
    ji::Writer w(buf);
    w.StartObject();
    w.Key("Root");
    UNICORV_RETURN_IF_ERROR(WriteNode(w, *root_, "/", 0));
    w.Key("WatcherHub");
    w.StartObject();
    w.Key("EventHistory");
    auto h = hub_->History().Get();
    w.StartObject();
    w.Key("Queue");
    w.StartObject();
    w.Key("Events");
    w.StartArray();
    for (const auto& e : h.events) {
      // Writing a null for an empty slot keeps the positions: Front and Back index this array, and
      // ReadHistory wants as many entries as Capacity.
      if (e) {
        ji::WriteEvent(w, *e);
      } else {
        w.Null();
      }
    }
    w.EndArray();
    w.Key("Size");
    w.Uint64(h.size);
    w.Key("Front");
    w.Uint64(h.front);
    w.Key("Back");
    w.Uint64(h.back);
    w.Key("Capacity");
    w.Uint64(h.capacity);
    w.EndObject();
    w.Key("StartIndex");
    w.Uint64(h.start_index);
    w.Key("LastIndex");
    w.Uint64(h.last_index);
    w.EndObject();
    w.EndObject();
    w.Key("CurrentIndex");
    w.Uint64(current_index_);
    w.Key("Stats");
    WriteStats(w);
    w.Key("CurrentVersion");
    w.Int(kVersion);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
  }

  // Merges a snapshot into the store. Decoding runs without the writer lock; tree, history, index
  // and counters are then changed under one hold of it, so a request that takes the lock sees the
  // state before or after. If "Root", "WatcherHub" or "Stats" is absent or null, that part of the
  // store stays as it is.
  base::Status Recovery(std::string_view snapshot) override {
    rapidjson::Document doc;
    // The iterative parser does not recurse, so deeply nested input cannot exhaust the thread's
    // stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(snapshot.data(), snapshot.size());
    if (doc.HasParseError()) {
      return base::InvalidArgument(fmt::format("cannot decode store snapshot at offset {}: error {}",
                                               doc.GetErrorOffset(), int(doc.GetParseError())));
    }
    if (!doc.IsObject()) return base::InvalidArgument("store snapshot is not an object");

    // Decode everything first so that malformed input changes nothing.
    std::unique_ptr<Node> root;
    if (auto it = doc.FindMember("Root"); it != doc.MemberEnd() && !it->value.IsNull()) {
      UNICORV_ASSIGN_OR_RETURN(root, ReadTree(it->value));
    }
    std::optional<EventHistory::State> history;
    if (auto it = doc.FindMember("WatcherHub"); it != doc.MemberEnd() && !it->value.IsNull()) {
      if (!it->value.IsObject()) return base::InvalidArgument("snapshot \"WatcherHub\" is not an object");
      if (auto h = it->value.FindMember("EventHistory");
          h != it->value.MemberEnd() && !h->value.IsNull()) {
        UNICORV_ASSIGN_OR_RETURN(auto st, ReadHistory(h->value));
        history = std::move(st);
      }
    }
    uint64_t index;
    {
      // Held in a block of its own: the shared hold must end before the writer lock below, which
      // would otherwise wait for it.
      base::ReaderLock lock(world_);
      index = current_index_;
    }
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(doc, "CurrentIndex", &index));
    // The version is always 2; a member of another type is no snapshot of ours.
    int64_t version = kVersion;
    UNICORV_RETURN_IF_ERROR(ji::ReadInt64(doc, "CurrentVersion", &version));
    std::vector<std::pair<const char*, uint64_t>> stats;
    if (auto it = doc.FindMember("Stats"); it != doc.MemberEnd() && !it->value.IsNull()) {
      if (!it->value.IsObject()) return base::InvalidArgument("snapshot \"Stats\" is not an object");
      base::Status st;
      // The lambda cannot return from Recovery, so the first error is kept in st and later reads
      // are skipped. `stats` is filled in the order of Each, which the loop that stores the values
      // relies on.
      stats_.Each([&](const char* key, std::atomic<uint64_t>& c) {
        uint64_t v = c.load();
        if (st.ok()) st = ji::ReadUint64(it->value, key, &v);
        stats.emplace_back(key, v);
      });
      UNICORV_RETURN_IF_ERROR(st);
    }

    base::WriterLock lock(world_);
    if (root) {
      // root_ itself stays, with its is_dir, and takes over the snapshot's fields.
      root_->CreatedIndex = root->CreatedIndex;
      root_->ModifiedIndex = root->ModifiedIndex;
      root_->ExpireTime = root->ExpireTime;
      root_->Value = root->Value;
      // A child of the same name is replaced and others stay: a store made with "/0" and "/1"
      // still has its "/0" after a snapshot that holds just "/1".
      for (auto& [name, child] : root->Children) root_->Children[name] = std::move(child);
    }
    if (history) hub_->History().Set(std::move(*history));
    current_index_ = index;
    if (!stats.empty()) {
      size_t i = 0;
      stats_.Each([&](const char*, std::atomic<uint64_t>& c) { c.store(stats[i++].second); });
    }
    // The old heap may point to nodes that the merge has just freed, so it is dropped and refilled
    // from the tree. The nodes from ReadTree get their Parent links in the same walk.
    heap_ = TtlKeyHeap();
    Relink(root_.get());
    return base::OkStatus();
  }

  int Version() override { return kVersion; }

  // An index of 0 asks for changes from now on: at current index 7 it becomes 8. The shared lock
  // keeps writers, and with them their notifications, out until the hub has taken the watcher, so
  // no change slips in between.
  ErrorOr<std::shared_ptr<Watcher>> Watch(std::string_view key, bool recursive, bool stream,
                                          uint64_t since_index) override {
    base::ReaderLock lock(world_);
    std::string k = CleanPath(key);
    if (since_index == 0) since_index = current_index_ + 1;
    return hub_->Watch(k, recursive, stream, since_index, current_index_);
  }

 private:
  static constexpr int kVersion = 2;
  using RemoveCallback = std::function<void(const std::string&)>;

  // Moves the event out of r, so r must not be used for it afterwards.
  static ErrorOr<EventPtr> Publish(ErrorOr<std::shared_ptr<Event>>& r) {
    if (!r.ok()) return r.error();
    return EventPtr(std::move(*r));
  }

  // Leaves HoardIndex, PrevNode, value and expiry to the caller.
  static std::shared_ptr<Event> NewEvent(const char* action, std::string key, uint64_t modified,
                                         uint64_t created) {
    auto e = std::make_shared<Event>();
    e->Action = action;
    e->Node.emplace();
    e->Node->Key = std::move(key);
    e->Node->ModifiedIndex = modified;
    e->Node->CreatedIndex = created;
    return e;
  }

  // Rounds what is left up to whole seconds, so a key with 0.3 s to live shows 1 and not 0, the
  // value of a permanent node. The cast cuts toward zero: 1.5 s gives 1 and the positive rest adds
  // one, while -1.5 s gives -1 and stays there.
  static void ExpirationAndTTL(const Node& n, Time now, NodeExtern* out) {
    if (n.IsPermanent()) {
      out->Expiration.reset();
      out->TTL = 0;
      return;
    }
    auto remaining = *n.ExpireTime - now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining);  // toward zero
    int64_t ttl = secs.count();
    if (remaining - secs > std::chrono::nanoseconds(0)) ++ttl;
    out->Expiration = n.ExpireTime;
    out->TTL = ttl;
  }

  // `path` is n's; recursion is bounded by the key depth limit.
  static NodeExtern Repr(const Node& n, const std::string& path, bool recursive, bool sorted,
                         Time now) {
    NodeExtern x;
    x.Key = path;
    x.ModifiedIndex = n.ModifiedIndex;
    x.CreatedIndex = n.CreatedIndex;
    ExpirationAndTTL(n, now, &x);
    if (n.IsDir()) {
      x.Dir = true;
      // Without `recursive` a directory is shown with no Nodes; the PrevNode of an event is made
      // that way.
      if (recursive) x.Nodes = ChildReprs(n, path, recursive, sorted, now);
    } else {
      x.Value = n.Value;
    }
    return x;
  }

  // Lists the direct children in either case; `recursive` decides, in Repr, whether they bring
  // theirs.
  static std::vector<NodeExtern> ChildReprs(const Node& n, const std::string& path, bool recursive,
                                            bool sorted, Time now) {
    std::vector<NodeExtern> out;
    for (const auto& [name, child] : n.Children) {
      if (HiddenName(name)) continue;
      out.push_back(Repr(*child, JoinPath(path, name), recursive, sorted, now));
    }
    if (sorted) SortNodes(out);
    return out;
  }

  void WriteStats(ji::Writer& w) {
    w.StartObject();
    stats_.Each([&](const char* key, std::atomic<uint64_t>& c) {
      w.Key(key);
      w.Uint64(c.load());
    });
    w.EndObject();
  }

  // Exact match: "/1" may be read-only while "/1/a" is not. REQUIRES: a clean path, as the set is
  // searched for that very string.
  bool ReadOnly(const std::string& clean) const { return readonly_.count(clean) > 0; }

  // Splits "/a/b" into "a" and "b"; "/" gives none. The views point into `clean`, which must
  // outlive them.
  static std::vector<std::string_view> Elements(std::string_view clean) {
    std::vector<std::string_view> out;
    size_t i = 1;
    while (i < clean.size()) {
      size_t j = clean.find('/', i);
      if (j == std::string_view::npos) j = clean.size();
      out.push_back(clean.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // The leading part of `clean` that ends with `elem`, one of its elements.
  static std::string PrefixThrough(std::string_view clean, std::string_view elem) {
    // Works by address, so an equal string from elsewhere will not do. In "/a/b/c" the element "b"
    // starts at 3 and is 1 long, which gives "/a/b".
    return std::string(clean.substr(0, static_cast<size_t>(elem.data() - clean.data()) + elem.size()));
  }

  // Walks down from the root and reports the place where the walk stops. For "/a/b/c" with a file
  // at "/a" that is EcodeNotDir with "/a"; if "/a" is a directory without a "b" it is
  // EcodeKeyNotFound with "/a/b".
  ErrorOr<Node*> InternalGet(std::string_view path) REQUIRES_SHARED(world_) {
    std::string clean = CleanPath(path);
    Node* cur = root_.get();
    std::string_view prev;  // cur's last element; empty at the root
    for (auto elem : Elements(clean)) {
      if (!cur->IsDir()) return NewError(error::EcodeNotDir, PrefixThrough(clean, prev), current_index_);
      auto it = cur->Children.find(std::string(elem));
      if (it == cur->Children.end()) {
        return NewError(error::EcodeKeyNotFound, PrefixThrough(clean, elem), current_index_);
      }
      cur = it->second.get();
      prev = elem;
    }
    return cur;
  }

  // One step of a create's walk: the directory `elem` below `parent` (an
  // element of the clean `path`), made permanent and empty at index `next`
  // when missing. A file there fails with 104.
  ErrorOr<Node*> CheckDir(Node* parent, std::string_view path, std::string_view elem,
                          uint64_t next) REQUIRES(world_) {
    if (auto it = parent->Children.find(std::string(elem)); it != parent->Children.end()) {
      if (!it->second->IsDir()) return NewError(error::EcodeNotDir, PrefixThrough(path, elem), current_index_);
      return it->second.get();
    }
    auto d = std::make_unique<Node>();
    d->Name = std::string(elem);
    // The directory shares the index of the key it is made for and gets no event of its own.
    d->CreatedIndex = d->ModifiedIndex = next;
    d->is_dir = true;
    d->Parent = parent;
    Node* raw = d.get();
    parent->Children.emplace(std::string(elem), std::move(d));
    return raw;
  }

  // Adds one node, with missing parents, and returns its event without notifying anyone. With
  // `replace` an existing file gives way to the new node; a directory does not. current_index_
  // moves as the last step, so a failure uses up no index.
  ErrorOr<std::shared_ptr<Event>> InternalCreate(std::string_view path_in, bool dir,
                                                 std::string_view value, bool unique, bool replace,
                                                 std::optional<Time> expire, const char* action) REQUIRES(world_) {
    const uint64_t next = current_index_ + 1;
    std::string path(path_in);
    // Twenty digits hold the largest uint64, so the names sort in the order of their indexes;
    // without the padding, 10 would sort before 9.
    if (unique) path += fmt::format("/{:020d}", next);
    path = CleanPath(path);
    // Must come before elems.back() below: "/" is read-only and has no elements.
    if (ReadOnly(path)) return NewError(error::EcodeRootROnly, "/", current_index_);
    if (expire && *expire < kMinExpireTime) expire.reset();

    auto elems = Elements(path);
    // Tested before the walk, which would otherwise leave new directories behind on failure.
    if (elems.size() > kMaxTreeDepth) return TooDeep(elems.size(), current_index_);
    std::string_view name = elems.back();
    elems.pop_back();
    // Walk the parent part, creating missing directories. Nothing can fail
    // below a directory made here, so a failure leaves the tree unchanged.
    Node* parent = root_.get();
    // A directory made by this loop is empty, so later steps can meet neither a file nor an
    // existing key in it.
    for (auto elem : elems) {
      auto dir = CheckDir(parent, path, elem, next);
      if (!dir.ok()) return dir.error();
      parent = *dir;
    }

    auto e = NewEvent(action, path, next, next);
    const Time now = clock_->Now();
    if (auto it = parent->Children.find(std::string(name)); it != parent->Children.end()) {
      Node* old = it->second.get();
      if (!replace) return NewError(error::EcodeNodeExist, path, current_index_);
      if (old->IsDir()) return NewError(error::EcodeNotFile, path, current_index_);
      // Taken before the removal, which frees `old`. The removal gets no callback, so a replaced
      // key is not reported as deleted.
      e->PrevNode = Repr(*old, path, false, false, now);
      (void)RemoveNode(old, path, false, false, nullptr);
    }

    auto n = std::make_unique<Node>();
    n->Name = std::string(name);
    n->CreatedIndex = n->ModifiedIndex = next;
    n->Parent = parent;
    n->ExpireTime = expire;
    if (dir) {
      n->is_dir = true;
      e->Node->Dir = true;
    } else {
      n->Value = std::string(value);
      e->Node->Value = n->Value;
    }
    Node* raw = n.get();
    parent->Children.emplace(std::string(name), std::move(n));
    // The expiry is set by now, as Push compares it.
    if (!raw->IsPermanent()) {
      heap_.Push(raw);
      ExpirationAndTTL(*raw, now, &*e->Node);
    }
    current_index_ = next;
    return e;
  }

  // A directory comes with its direct children even without `recursive`. The event's own key is
  // the path as the caller wrote it, while child keys are built from the clean form.
  ErrorOr<std::shared_ptr<Event>> DoGet(std::string_view path, bool recursive, bool sorted) REQUIRES_SHARED(world_) {
    auto got = InternalGet(path);
    if (!got.ok()) return got.error();
    Node* n = *got;
    auto e = NewEvent(kGet, std::string(path), n->ModifiedIndex, n->CreatedIndex);
    e->HoardIndex = current_index_;
    const Time now = clock_->Now();
    if (n->IsDir()) {
      e->Node->Dir = true;
      e->Node->Nodes = ChildReprs(*n, CleanPath(path), recursive, sorted, now);
    } else {
      e->Node->Value = n->Value;
    }
    ExpirationAndTTL(*n, now, &*e->Node);
    return e;
  }

  // Creates or replaces a key. The old node is swapped for a new one, so CreatedIndex becomes the
  // new index as well, unlike in DoUpdate, which changes the node in place.
  ErrorOr<std::shared_ptr<Event>> DoSet(std::string_view path, bool dir, std::string_view value_in,
                                        const TTLOptionSet& opts) REQUIRES(world_) {
    auto got = InternalGet(path);
    // A missing key is fine for a set; another error, such as a file in the middle of the path, is
    // final.
    if (!got.ok() && got.error().ErrorCode != error::EcodeKeyNotFound) return got.error();
    std::string value(value_in);
    NodeExtern prev;
    if (got.ok()) {
      prev = Repr(**got, std::string(path), false, false, clock_->Now());
      prev.Nodes.clear();
    }
    if (opts.Refresh) {
      if (!got.ok()) return got.error();
      // A copy, since InternalCreate frees the old node before it stores the value.
      value = (*got)->Value;
    }
    auto r = InternalCreate(path, dir, value, false, true, opts.ExpireTime, kSet);
    if (!r.ok()) return r.error();
    auto& e = *r;
    e->HoardIndex = current_index_;
    // `got` is just asked whether the key was there: the node it points to has been freed.
    if (got.ok()) e->PrevNode = std::move(prev);
    // A refresh keeps the value and goes to the hub through Add instead of Notify.
    if (opts.Refresh) {
      e->SetRefresh();
      hub_->Add(e);
    } else {
      hub_->Notify(e);
    }
    return e;
  }

  // Sets or clears the expiry and keeps the heap in step. An empty `t` makes the node permanent,
  // so an update or swap without an expiry time drops the old one.
  void UpdateTTL(Node* n, const std::optional<Time>& t) REQUIRES(world_) {
    if (!n->IsPermanent()) {
      if (!t) {
        n->ExpireTime.reset();
        heap_.Remove(n);
      } else {
        n->ExpireTime = t;
        heap_.Update(n);
      }
    } else if (t) {
      n->ExpireTime = t;
      heap_.Push(n);
    }
  }

  // Changes value and expiry of an existing node in place; CreatedIndex stays. All checks come
  // before the first change.
  ErrorOr<std::shared_ptr<Event>> DoUpdate(std::string_view path_in, std::string_view new_value_in,
                                           const TTLOptionSet& opts) REQUIRES(world_) {
    std::string path = CleanPath(path_in);
    if (ReadOnly(path)) return NewError(error::EcodeRootROnly, "/", current_index_);
    auto got = InternalGet(path);
    if (!got.ok()) return got.error();
    Node* n = *got;
    // An empty value is let through, so that the expiry of a directory can be changed.
    if (n->IsDir() && !new_value_in.empty()) {
      return NewError(error::EcodeNotFile, path, current_index_);
    }
    std::string new_value = opts.Refresh ? n->Value : std::string(new_value_in);
    const uint64_t next = current_index_ + 1;
    const Time now = clock_->Now();
    auto e = NewEvent(kUpdate, path, next, n->CreatedIndex);
    e->HoardIndex = next;
    // Must precede the changes below, to show the old value and expiry.
    e->PrevNode = Repr(*n, path, false, false, now);
    if (n->IsDir()) {
      e->Node->Dir = true;
    } else {
      n->Value = new_value;
      n->ModifiedIndex = next;
      e->Node->Value = new_value;
    }
    UpdateTTL(n, opts.ExpireTime);
    ExpirationAndTTL(*n, now, &*e->Node);
    if (opts.Refresh) {
      e->SetRefresh();
      hub_->Add(e);
    } else {
      hub_->Notify(e);
    }
    current_index_ = next;
    return e;
  }

  // Index 0 or an empty value skips that test. The cause lists just the failed ones, value first:
  // expecting "a" at 3 on a node with "b" at 4 gives "[a != b] [3 != 4]", while with the right
  // value it is "[3 != 4]".
  std::optional<error::Error> Compare(const Node& n, std::string_view prev_value,
                                      uint64_t prev_index) const REQUIRES_SHARED(world_) {
    bool index_ok = prev_index == 0 || prev_index == n.ModifiedIndex;
    bool value_ok = prev_value.empty() || prev_value == n.Value;
    if (index_ok && value_ok) return std::nullopt;
    std::string cause;
    if (!index_ok && value_ok) {
      cause = fmt::format("[{} != {}]", prev_index, n.ModifiedIndex);
    } else if (index_ok) {
      cause = fmt::format("[{} != {}]", prev_value, n.Value);
    } else {
      cause = fmt::format("[{} != {}] [{} != {}]", prev_value, n.Value, prev_index, n.ModifiedIndex);
    }
    return NewError(error::EcodeTestFailed, cause, current_index_);
  }

  // The comparison runs under the same writer lock as the change, so no other write can come
  // between the two.
  ErrorOr<std::shared_ptr<Event>> DoCompareAndSwap(std::string_view path_in,
                                                   std::string_view prev_value, uint64_t prev_index,
                                                   std::string_view value_in,
                                                   const TTLOptionSet& opts) REQUIRES(world_) {
    std::string path = CleanPath(path_in);
    if (ReadOnly(path)) return NewError(error::EcodeRootROnly, "/", current_index_);
    auto got = InternalGet(path);
    if (!got.ok()) return got.error();
    Node* n = *got;
    if (n->IsDir()) return NewError(error::EcodeNotFile, path, current_index_);
    if (auto err = Compare(*n, prev_value, prev_index)) return *err;
    std::string value = opts.Refresh ? n->Value : std::string(value_in);
    // The checks are behind us and nothing below fails, so the index may move now.
    ++current_index_;
    const Time now = clock_->Now();
    auto e = NewEvent(kCompareAndSwap, path, current_index_, n->CreatedIndex);
    e->HoardIndex = current_index_;
    e->PrevNode = Repr(*n, path, false, false, now);
    n->Value = value;
    n->ModifiedIndex = current_index_;
    UpdateTTL(n, opts.ExpireTime);
    e->Node->Value = value;
    ExpirationAndTTL(*n, now, &*e->Node);
    if (opts.Refresh) {
      e->SetRefresh();
      hub_->Add(e);
    } else {
      hub_->Notify(e);
    }
    return e;
  }

  // The event is built first, since RemoveNode frees the node. It already carries the next index,
  // which is committed once the removal has succeeded.
  ErrorOr<std::shared_ptr<Event>> DoDelete(std::string_view path_in, bool dir, bool recursive) REQUIRES(world_) {
    std::string path = CleanPath(path_in);
    if (ReadOnly(path)) return NewError(error::EcodeRootROnly, "/", current_index_);
    auto got = InternalGet(path);
    if (!got.ok()) return got.error();
    Node* n = *got;
    const uint64_t next = current_index_ + 1;
    auto e = NewEvent(kDelete, path, next, n->CreatedIndex);
    e->HoardIndex = next;
    e->PrevNode = Repr(*n, path, false, false, clock_->Now());
    if (n->IsDir()) e->Node->Dir = true;
    EventPtr shared = e;
    // `recursive` implies `dir`, so a recursive delete needs no second flag.
    auto removed = RemoveNode(n, path, dir || recursive, recursive, DeletedCallback(shared));
    if (removed) return *removed;
    ++current_index_;
    hub_->Notify(shared);
    return e;
  }

  // Compares and removes under one lock, for files alone. The removal cannot fail, because the
  // refusals in RemoveNode concern directories.
  ErrorOr<std::shared_ptr<Event>> DoCompareAndDelete(std::string_view path_in,
                                                     std::string_view prev_value,
                                                     uint64_t prev_index) REQUIRES(world_) {
    std::string path = CleanPath(path_in);
    auto got = InternalGet(path);
    if (!got.ok()) return got.error();
    Node* n = *got;
    if (n->IsDir()) return NewError(error::EcodeNotFile, path, current_index_);
    if (auto err = Compare(*n, prev_value, prev_index)) return *err;
    ++current_index_;
    auto e = NewEvent(kCompareAndDelete, path, current_index_, n->CreatedIndex);
    e->HoardIndex = current_index_;
    e->PrevNode = Repr(*n, path, false, false, clock_->Now());
    EventPtr shared = e;
    (void)RemoveNode(n, path, false, false, DeletedCallback(shared));
    hub_->Notify(shared);
    return e;
  }

  // Tells the watchers of each removed path; none when nobody watches, so
  // that removing a deep subtree builds no paths for nobody.
  RemoveCallback DeletedCallback(const EventPtr& e) {
    if (hub_->Count() == 0) return nullptr;
    // Runs while the writer lock is still held, since RemoveNode calls it before it returns.
    return [this, e](const std::string& p) { hub_->NotifyWatchers(e, p, true); };
  }

  // Removes `n` (at clean `path`) and its subtree, children before their
  // directory; the callback gets each removed path. Fails, changing nothing,
  // for a directory without `dir` (102) or a non-empty one without
  // `recursive` (108).
  std::optional<error::Error> RemoveNode(Node* n, const std::string& path, bool dir, bool recursive,
                                         const RemoveCallback& cb) REQUIRES(world_) {
    if (n->IsDir()) {
      if (!dir) return NewError(error::EcodeNotFile, path, current_index_);
      if (!n->Children.empty() && !recursive) {
        return NewError(error::EcodeDirNotEmpty, path, current_index_);
      }
    }
    Purge(n, path, cb);
    Node* parent = n->Parent;
    if (parent) {
      auto it = parent->Children.find(n->Name);
      // Erasing destroys n, so neither this method nor its caller may use it afterwards.
      if (it != parent->Children.end() && it->second.get() == n) parent->Children.erase(it);
    }
    return std::nullopt;
  }

  // Reports and unschedules `n`'s subtree (children first, then `n`) and
  // frees the children; `n` itself is freed by its parent.
  void Purge(Node* n, const std::string& path, const RemoveCallback& cb) REQUIRES(world_) {
    std::string buf = path;
    PurgeAt(n, buf, cb);
  }

  // `path` is n's, extended and restored in place on the way down.
  void PurgeAt(Node* n, std::string& path, const RemoveCallback& cb) REQUIRES(world_) {
    const size_t len = path.size();
    // With path "/a" and a child "b" the buffer becomes "/a/b" for the child and is cut back to 2
    // characters after it. Without a callback it is not changed.
    for (auto& [name, child] : n->Children) {
      if (cb) {
        if (path.back() != '/') path += '/';
        path += name;
      }
      PurgeAt(child.get(), path, cb);
      path.resize(len);
    }
    // The children took themselves out of the heap in their own PurgeAt calls, so no entry is left
    // pointing to them.
    n->Children.clear();
    if (cb) cb(path);
    if (!n->IsPermanent()) heap_.Remove(n);
  }

  // Sets Parent and fills the heap for everything below n; n itself is not pushed. The heap must
  // be empty before, or nodes already in it would be entered twice.
  void Relink(Node* n) REQUIRES(world_) {
    for (auto& [name, child] : n->Children) {
      child->Parent = n;
      if (!child->IsPermanent()) heap_.Push(child.get());
      Relink(child.get());
    }
  }

  // Builds and checks the ring state without touching the store, so that Recovery can still refuse
  // the snapshot.
  static base::Result<EventHistory::State> ReadHistory(const rapidjson::Value& h) {
    if (!h.IsObject()) return base::InvalidArgument("snapshot \"EventHistory\" is not an object");
    EventHistory::State st;
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(h, "StartIndex", &st.start_index));
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(h, "LastIndex", &st.last_index));
    auto q = h.FindMember("Queue");
    if (q == h.MemberEnd() || !q->value.IsObject()) {
      return base::InvalidArgument("snapshot event history has no \"Queue\" object");
    }
    const auto& qv = q->value;
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(qv, "Size", &st.size));
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(qv, "Front", &st.front));
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(qv, "Back", &st.back));
    UNICORV_RETURN_IF_ERROR(ji::ReadUint64(qv, "Capacity", &st.capacity));
    auto ev = qv.FindMember("Events");
    if (ev == qv.MemberEnd() || !ev->value.IsArray()) {
      return base::InvalidArgument("snapshot event queue has no \"Events\" array");
    }
    for (const auto& v : ev->value.GetArray()) {
      // Null marks an empty slot and keeps later events at their positions.
      if (v.IsNull()) {
        st.events.push_back(nullptr);
        continue;
      }
      UNICORV_ASSIGN_OR_RETURN(auto e, ji::ReadEvent(v));
      st.events.push_back(std::make_shared<Event>(std::move(e)));
    }
    // The ring is indexed by these numbers: refuse any that do not fit it.
    if (st.capacity == 0 || st.events.size() != st.capacity || st.front >= st.capacity ||
        st.back >= st.capacity || st.size > st.capacity) {
      return base::InvalidArgument(fmt::format(
          "inconsistent snapshot event queue (capacity {}, {} slots, size {}, front {}, back {})",
          st.capacity, st.events.size(), st.size, st.front, st.back));
    }
    // The held slots start at front and wrap around: capacity 4, front 3 and size 2 mean slots 3
    // and 0. These need an event with a node; the others may be null.
    for (uint64_t i = 0; i < st.size; ++i) {
      const auto& e = st.events[(st.front + i) % st.capacity];
      if (!e || !e->Node) return base::InvalidArgument("snapshot event queue has an empty held slot");
    }
    return st;
  }

  // Not owned; a clock passed in must outlive the store and its clones.
  const Clock* const clock_;
  base::SharedMutex world_;
  std::unique_ptr<Node> root_ GUARDED_BY(world_);
  // Index of the latest change. It goes up by one with a successful write or an expiry; Recovery
  // sets it outright.
  uint64_t current_index_ GUARDED_BY(world_) = 0;
  Stats stats_;  // atomic counters
  // Raw pointers into the tree of root_, to its expiring nodes.
  TtlKeyHeap heap_ GUARDED_BY(world_);
  // Filled while the store is built or cloned and just read afterwards, hence without a guard.
  std::set<std::string> readonly_;
  std::shared_ptr<WatcherHub> hub_;
};

}  // namespace

std::unique_ptr<Store> New(const std::vector<std::string>& namespaces, const Clock* clock) {
  Metrics();  // registers the store's metrics with the first store
  return std::make_unique<TreeStore>(namespaces, clock);
}

}  // namespace unicorv::hoard::store
