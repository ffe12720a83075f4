/*
 * Implements nested key/value buckets over a tree of pages. Lookups go through a cursor to a page,
 * or to the in-memory node that replaces it once a writable transaction has loaded it; changes go
 * into nodes only. A nested bucket is an entry in its parent's leaf whose value starts with a
 * header. A header root of 0 means that the bucket's single page follows it inline. Spilling works
 * from the innermost bucket outwards, since each parent has to store the final header of its
 * children before its own nodes are written.
 */
#include "hoard/cistern/bucket.h"

#include <fmt/format.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/errors.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/node.h"
#include "hoard/cistern/tx.h"

namespace unicorv::hoard::cistern {

namespace {

// Names may hold any bytes, so log messages show them in hex. Going through unsigned char makes
// 0xff come out as "ff" and not as a negative number.
std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

}  // namespace

void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  // Counts add up, but depth is a maximum: 2 and 3 give 3.
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

Bucket::Bucket(cistern::Tx* tx) : tx_(tx) {}

bool Bucket::Writable() const { return tx_->writable_; }

Cursor Bucket::Cursor() {
  tx_->stats_.CursorCount++;
  return cistern::Cursor(this);
}

// A closed transaction is reported first, whatever kind it was.
base::Status Bucket::CheckOpenWritable() const {
  if (tx_->db_ == nullptr) return TxClosedError();
  if (!tx_->writable_) return TxNotWritableError();
  return base::OkStatus();
}

Bucket* Bucket::Child(std::string_view name) {
  // One handle per name for the whole transaction: handles live until the
  // transaction ends, so a fresh one per lookup would grow a long reader
  // without bound.
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second;
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(name);
  // The seek can stop at another key when the name is missing, so the key is compared. A plain key
  // of that name also gives null.
  if (!f.ok || f.key != name || (f.flags & kSubBucketFlag) == 0) return nullptr;
  Bucket* child = openBucket(f.value);
  buckets_.emplace(std::string(name), child);
  return child;
}

// Makes a handle from a stored value without entering it in buckets_; Child does that. For an
// inline bucket page_ points into the value, so those bytes must live as long as the handle.
Bucket* Bucket::openBucket(std::string_view value) {
  Bucket* child = tx_->NewBucket();
  if (value.size() < kBucketHeaderSize) AssertFail("bucket value too short");
  child->header_ = BucketHeader::Read(value.data());
  if (child->header_.root == 0) {
    // Writable transactions may keep the view past a remap; give them a copy.
    if (tx_->writable_) value = tx_->CopyBytes(value);
    child->page_ = value.data() + kBucketHeaderSize;
  }
  return child;
}

base::Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  if (tx_->db_ == nullptr) return TxClosedError();
  if (!tx_->writable_) return TxNotWritableError();
  if (name.empty()) return BucketNameRequiredError();
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(name);
  if (f.ok && f.key == name) {
    if (f.flags & kSubBucketFlag) return BucketExistsError();
    return IncompatibleValueError();
  }
  // An empty inline bucket: header {0, 0}, then an empty leaf page image.
  char* v = tx_->AllocBytes(kBucketHeaderSize + kPageHeaderSize);
  std::memset(v, 0, kBucketHeaderSize + kPageHeaderSize);
  SetPageFlags(v + kBucketHeaderSize, kLeafPageFlag);
  std::string_view value(v, kBucketHeaderSize + kPageHeaderSize);
  // The node keeps views, so the name has to move into transaction memory before the caller's
  // buffer goes away.
  std::string_view key = tx_->CopyBytes(name);
  c.node()->put(key, key, value, 0, kSubBucketFlag);
  // The contents are now in the node that took the entry. node() and the page walks prefer page_
  // to anything else, so leaving it set would bring the old image back.
  page_ = nullptr;
  return Child(key);
}

base::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto r = CreateBucket(name);
  // Only an existing bucket turns into success. A plain key under that name still gives the
  // incompatible value error.
  if (!r.ok() && base::Is(r.status(), kBucketExistsError)) return Child(name);
  return r;
}

base::Status Bucket::DeleteBucket(std::string_view name) {
  UNICORV_RETURN_IF_ERROR(CheckOpenWritable());
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(name);
  if (!f.ok || f.key != name) return BucketNotFoundError();
  if ((f.flags & kSubBucketFlag) == 0) return IncompatibleValueError();
  Bucket* child = Child(name);
  // Collect the nested names first: deleting changes the tree being walked.
  std::vector<std::string> nested;
  UNICORV_RETURN_IF_ERROR(child->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
    // ForEach passes no value for a nested bucket. The names are copied because deleting may move
    // the bytes behind the views.
    if (!v) nested.emplace_back(k);
    return base::OkStatus();
  }));
  for (const std::string& n : nested) {
    base::Status s = child->DeleteBucket(n);
    if (!s.ok()) return s.WithContext("delete bucket");
  }
  // Child has just put the name there, so find cannot miss. With the entry gone, rebalance and
  // spill no longer visit the deleted bucket.
  buckets_.erase(buckets_.find(name));
  // Nodes are forgotten before free() so that its walk finds no nodes and hands back the stored
  // pages. For an inline bucket free() does nothing, as it has no pages of its own.
  child->nodes_.clear();
  child->root_node_ = nullptr;
  child->free();
  c.node()->del(name);
  return base::OkStatus();
}

// A nested bucket's name reads as absent, while a key with an empty value gives a present, empty
// view. The view is not a copy.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(key);
  if (!f.ok || f.key != key || (f.flags & kSubBucketFlag)) return std::nullopt;
  return f.value;
}

base::Status Bucket::Put(std::string_view key, std::string_view value) {
  UNICORV_RETURN_IF_ERROR(CheckOpenWritable());
  if (key.empty()) return KeyRequiredError();
  if (key.size() > kMaxKeySize) return KeyTooLargeError();
  if (value.size() > kMaxValueSize) return ValueTooLargeError();
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(key);
  // Without this test a plain value would replace a nested bucket's header and its pages would be
  // lost.
  if (f.ok && f.key == key && (f.flags & kSubBucketFlag)) return IncompatibleValueError();
  // Key and value are copied into transaction memory in one piece, so the
  // caller may reuse its buffers at once.
  char* mem = tx_->AllocBytes(key.size() + value.size());
  std::memcpy(mem, key.data(), key.size());
  // An empty view may have a null pointer, which memcpy must not get even for zero bytes.
  if (!value.empty()) std::memcpy(mem + key.size(), value.data(), value.size());
  std::string_view k(mem, key.size());
  c.node()->put(k, k, std::string_view(mem + key.size(), value.size()), 0, 0);
  return base::OkStatus();
}

// Deleting a missing key returns OK; only a nested bucket is refused, as its pages must be freed
// through DeleteBucket.
base::Status Bucket::Delete(std::string_view key) {
  UNICORV_RETURN_IF_ERROR(CheckOpenWritable());
  cistern::Cursor c = Cursor();
  Cursor::Found f = c.seek(key);
  if (f.ok && f.key == key && (f.flags & kSubBucketFlag)) return IncompatibleValueError();
  c.node()->del(key);
  return base::OkStatus();
}

base::Result<uint64_t> Bucket::NextSequence() {
  UNICORV_RETURN_IF_ERROR(CheckOpenWritable());
  // Loads the root node although no key changes: the parent's spill skips children without one,
  // and the new sequence number would not be stored.
  if (root_node_ == nullptr) node(header_.root, nullptr);
  header_.sequence++;
  return header_.sequence;
}

// Stops at the first error from fn and returns it.
base::Status Bucket::ForEach(const ForEachFn& fn) {
  if (tx_->db_ == nullptr) return TxClosedError();
  cistern::Cursor c = Cursor();
  for (Item it = c.First(); it; it = c.Next()) {
    UNICORV_RETURN_IF_ERROR(fn(*it.key, it.value));
  }
  return base::OkStatus();
}

BucketStats Bucket::Stats() {
  BucketStats s, subStats;
  size_t pageSize = static_cast<size_t>(tx_->db_->page_size_);
  s.BucketN = 1;
  if (header_.root == 0) s.InlineBucketN = 1;
  forEachPage([&](const char* p, int depth) {
    uint16_t flags = PageFlags(p);
    size_t count = PageCount(p);
    if (flags & kLeafPageFlag) {
      s.KeyN += static_cast<int64_t>(count);
      size_t used = kPageHeaderSize;
      if (count != 0) {
        // The last element's data ends the used part of the page. Its position counts from the
        // element itself, so the sum is the page header, the elements before it, that position,
        // and its key and value.
        used += kElementSize * (count - 1);
        const char* last = Element(p, count - 1);
        used += LeafPos(last) + LeafKSize(last) + LeafVSize(last);
      }
      // An inline bucket occupies no page of its own, so its bytes are kept apart from the leaf
      // page figures.
      if (header_.root == 0) {
        s.InlineBucketInuse += static_cast<int64_t>(used);
      } else {
        s.LeafPageN++;
        s.LeafInuse += static_cast<int64_t>(used);
        s.LeafOverflowN += PageOverflow(p);
        for (size_t i = 0; i < count; ++i) {
          const char* e = Element(p, i);
          if (LeafFlags(e) & kSubBucketFlag) {
            subStats.Add(openBucket(LeafValue(e))->Stats());
          }
        }
      }
    } else if (flags & kBranchPageFlag) {
      s.BranchPageN++;
      const char* last = Element(p, count - 1);
      size_t used = kPageHeaderSize + kElementSize * (count - 1) + BranchPos(last) + BranchKSize(last);
      s.BranchInuse += static_cast<int64_t>(used);
      s.BranchOverflowN += PageOverflow(p);
    }
    if (depth + 1 > s.Depth) s.Depth = depth + 1;
  });
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * static_cast<int64_t>(pageSize);
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * static_cast<int64_t>(pageSize);
  // Nested trees hang below this one, so depths add: 2 here and 3 below give 5. Add then takes the
  // larger of 5 and 3 and leaves it.
  s.Depth += subStats.Depth;
  s.Add(subStats);
  return s;
}

// Visits stored pages only and so does not see changes held in nodes; forEachPageNode does.
void Bucket::forEachPage(const std::function<void(const char*, int)>& fn) {
  if (page_ != nullptr) {
    fn(page_, 0);
    return;
  }
  std::function<void(pgid_t, int)> walk = [&](pgid_t id, int depth) {
    const char* p = tx_->page(id);
    fn(p, depth);
    if (PageFlags(p) & kBranchPageFlag) {
      for (size_t i = 0; i < PageCount(p); ++i) walk(BranchPgid(Element(p, i)), depth + 1);
    }
  };
  walk(header_.root, 0);
}

void Bucket::forEachPageNode(const std::function<void(const char*, Node*, int)>& fn) {
  if (page_ != nullptr) {
    fn(page_, nullptr, 0);
    return;
  }
  forEachPageNodeAt(header_.root, 0, fn);
}

// Either page or node is set, never both. A node hides the page it was read from, and its children
// are followed through its own entries.
void Bucket::forEachPageNodeAt(pgid_t id, int depth,
                               const std::function<void(const char*, Node*, int)>& fn) {
  PageOrNode pn = pageNode(id);
  fn(pn.page, pn.node, depth);
  if (pn.page != nullptr) {
    if (PageFlags(pn.page) & kBranchPageFlag) {
      for (size_t i = 0; i < PageCount(pn.page); ++i) {
        forEachPageNodeAt(BranchPgid(Element(pn.page, i)), depth + 1, fn);
      }
    }
  } else if (!pn.node->isLeaf) {
    for (const Inode& in : pn.node->inodes) forEachPageNodeAt(in.pgid, depth + 1, fn);
  }
}

// The root of an inline bucket has id 0, and no other id is valid there. In both kinds of bucket a
// loaded node wins over the page.
Bucket::PageOrNode Bucket::pageNode(pgid_t id) {
  if (header_.root == 0) {
    if (id != 0) base::LogFatal("inline bucket non-zero page access(2): {} != 0", id);
    if (root_node_ != nullptr) return {nullptr, root_node_};
    return {page_, nullptr};
  }
  if (Node* n = nodes_.find(id)) return {nullptr, n};
  return {tx_->page(id), nullptr};
}

Node* Bucket::node(pgid_t id, Node* parent) {
  CISTERN_ASSERT(tx_->writable_, "nodes map expected");
  // One node per page id: a second copy would split the changes between them.
  if (Node* cached = nodes_.find(id)) return cached;
  Node* n = tx_->NewNode();
  n->bucket = this;
  n->parent = parent;
  // No parent means that this is the bucket's root.
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  const char* p = page_ != nullptr ? page_ : tx_->page(id);
  n->read(p);
  nodes_.set(id, n);
  tx_->stats_.NodeCount++;
  return n;
}

void Bucket::rebalance() {
  // Rebalancing one node can remove others and change nodes_, so the loop runs over a copy and
  // skips nodes removed on the way.
  std::vector<Node*> snapshot;
  snapshot.reserve(nodes_.size());
  nodes_.for_each([&](pgid_t, Node* n) { snapshot.push_back(n); });
  for (Node* n : snapshot) {
    if (!n->removed) n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

// True for a single leaf without nested buckets that takes up at most a quarter of a page, 1024
// bytes for a page size of 4096. A bucket whose root node was never loaded gives false.
bool Bucket::inlineable() const {
  const Node* n = root_node_;
  if (n == nullptr || !n->isLeaf) return false;
  size_t size = kPageHeaderSize;
  size_t limit = static_cast<size_t>(tx_->db_->page_size_) / 4;
  for (const Inode& in : n->inodes) {
    size += kElementSize + in.key.size() + in.value.size();
    if (in.flags & kSubBucketFlag) return false;
    if (size > limit) return false;
  }
  return true;
}

// Lays out the header followed by the root leaf as a page image, the form openBucket reads. The
// header root must already be 0, which free() sees to.
std::string_view Bucket::write() {
  size_t n = kBucketHeaderSize + root_node_->size();
  char* v = tx_->AllocBytes(n);
  std::memset(v, 0, n);
  header_.WriteTo(v);
  root_node_->write(v + kBucketHeaderSize);
  return {v, n};
}

void Bucket::free() {
  if (header_.root == 0) return;
  cistern::Tx* tx = tx_;
  forEachPageNode([&](const char* p, Node* n, int) {
    if (p != nullptr) {
      tx->db_->freelist_->free(tx->meta_.txid, p);
    } else if (n != nullptr) {
      n->free();
    }
  });
  // Marks the bucket as having no pages, so a second call does nothing and a header written from
  // now on reads as inline.
  header_.root = 0;
}

void Bucket::dereference() {
  if (root_node_ != nullptr) root_node_->root()->dereference();
  for (auto& [name, child] : buckets_) child->dereference();
}

// Children come first: storing their headers changes this bucket's nodes, which are spilled after
// the loop.
base::Status Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      // Must precede write(), which copies the header with the root that free() has just set to 0.
      child->free();
      value = child->write();
    } else {
      UNICORV_RETURN_IF_ERROR(child->spill());
      char* v = tx_->AllocBytes(kBucketHeaderSize);
      child->header_.WriteTo(v);
      value = {v, kBucketHeaderSize};
    }
    // Nothing was loaded for change in this child, so the header in the parent still holds.
    if (child->root_node_ == nullptr) continue;
    cistern::Cursor c = Cursor();
    Cursor::Found f = c.seek(name);
    if (!f.ok || f.key != name) {
      base::LogFatal("misplaced bucket header: {} -> {}", Hex(name), Hex(f.ok ? f.key : std::string_view()));
    }
    if ((f.flags & kSubBucketFlag) == 0) base::LogFatal("unexpected bucket header flag: {:x}", f.flags);
    // Replaces the value under the same key and keeps the bucket flag, without which the entry
    // would read as a plain value.
    c.node()->put(f.key, f.key, value, 0, kSubBucketFlag);
  }
  if (root_node_ == nullptr) return base::OkStatus();
  UNICORV_RETURN_IF_ERROR(root_node_->spill());
  // Spilling may put a new node above the old root, so the topmost one is looked up before its
  // page id goes into the header.
  root_node_ = root_node_->root();
  if (root_node_->pgid >= tx_->meta_.pgid) {
    base::LogFatal("pgid ({}) above high water mark ({})", root_node_->pgid, tx_->meta_.pgid);
  }
  header_.root = root_node_->pgid;
  return base::OkStatus();
}

}  // namespace unicorv::hoard::cistern
