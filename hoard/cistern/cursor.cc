/*
 * Walks one bucket's tree in key order with a stack that has an entry per level, each holding a
 * page or a node and an index into it. First, Last and Seek empty the stack and descend from the
 * root, while Next and Prev move the deepest index that has room, drop the levels below it and
 * descend again. Bucket::pageNode supplies each level, so changed nodes and stored pages are read
 * alike. Next, Prev and Delete start from the position already on the stack, so a positioning call
 * has to come first.
 */
#include "hoard/cistern/cursor.h"

#include "hoard/cistern/bucket.h"
#include "hoard/cistern/errors.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/node.h"
#include "hoard/cistern/tx.h"

namespace unicorv::hoard::cistern {

bool Cursor::ElemRef::IsLeaf() const {
  if (node != nullptr) return node->isLeaf;
  return (PageFlags(page) & kLeafPageFlag) != 0;
}

int Cursor::ElemRef::Count() const {
  if (node != nullptr) return static_cast<int>(node->inodes.size());
  return PageCount(page);
}

void Cursor::AssertOpen() const {
  if (bucket_->tx_->db_ == nullptr) AssertFail(TxClosedError().message());
}

Item Cursor::ToItem(const Found& f) {
  Item it;
  if (!f.ok) return it;
  it.key = f.key;
  // A nested bucket yields its key with no value, which is how callers tell it from a plain entry.
  if ((f.flags & kSubBucketFlag) == 0) it.value = f.value;
  return it;
}

void Cursor::Push(pgid_t id, bool toLast) {
  if (depth_ >= kMaxDepth) base::LogFatal("cursor: tree deeper than {} levels", kMaxDepth);
  Bucket::PageOrNode pn = bucket_->pageNode(id);
  ElemRef& r = stack_[depth_++];
  r.page = pn.page;
  r.node = pn.node;
  // For an empty page or node, toLast gives index -1. Callers test Count() before reading an
  // entry.
  r.index = toLast ? r.Count() - 1 : 0;
}

Item Cursor::First() {
  AssertOpen();
  depth_ = 0;
  Push(bucket_->header_.root, false);
  first();
  // The leftmost leaf may be empty; next() then moves to the first leaf that has entries, or finds
  // none.
  if (stack_[depth_ - 1].Count() == 0) return ToItem(next());
  return ToItem(keyValue());
}

Item Cursor::Last() {
  AssertOpen();
  depth_ = 0;
  Push(bucket_->header_.root, true);
  last();
  if (stack_[depth_ - 1].Count() == 0) return Prev();
  return ToItem(keyValue());
}

Item Cursor::Next() {
  AssertOpen();
  return ToItem(next());
}

// Levels already at index 0 are dropped until one can step back. With the root at index 2 and its
// leaf at 0, the leaf is popped, the root moves to 1 and last() lands on the final entry of child
// 1. Running off the front leaves the stack empty.
Item Cursor::Prev() {
  AssertOpen();
  while (true) {
    while (depth_ > 0) {
      ElemRef& r = stack_[depth_ - 1];
      if (r.index > 0) {
        r.index--;
        break;
      }
      depth_--;
    }
    if (depth_ == 0) return Item{};
    last();
    if (stack_[depth_ - 1].Count() != 0) break;
  }
  return ToItem(keyValue());
}

Item Cursor::Seek(std::string_view key) {
  Found f = seek(key);
  ElemRef& r = stack_[depth_ - 1];
  // The key may be greater than everything in the leaf its separator leads to. With leaves [a, c]
  // and [f, h], seeking d ends at index 2 of the first leaf, and next() moves on to f.
  if (r.index >= r.Count()) f = next();
  return ToItem(f);
}

base::Status Cursor::Delete() {
  Tx* tx = bucket_->tx_;
  if (tx->db_ == nullptr) return TxClosedError();
  if (!tx->writable_) return TxNotWritableError();
  Found f = keyValue();
  // A nested bucket has a tree of its own to release, which is the work of Bucket::DeleteBucket.
  if (f.flags & kSubBucketFlag) return IncompatibleValueError();
  if (!f.ok) return base::OkStatus();
  // The key may be a view into the node about to change; del compares before erasing.
  node()->del(f.key);
  return base::OkStatus();
}

// Unlike Seek, this does not go on to the next leaf: a position past the leaf's end is returned as
// not found. A found key may be greater than the one sought, so callers needing an exact match
// must compare.
Cursor::Found Cursor::seek(std::string_view key) {
  AssertOpen();
  depth_ = 0;
  search(key, bucket_->header_.root);
  ElemRef& r = stack_[depth_ - 1];
  if (r.index >= r.Count()) return Found{};
  return keyValue();
}

// Starts from the index the top entry already has; only the levels pushed below it begin at 0.
void Cursor::first() {
  while (true) {
    ElemRef& r = stack_[depth_ - 1];
    if (r.IsLeaf()) break;
    pgid_t id = r.node != nullptr ? r.node->inodes[static_cast<size_t>(r.index)].pgid
                                  : BranchPgid(Element(r.page, static_cast<size_t>(r.index)));
    Push(id, false);
  }
}

void Cursor::last() {
  while (true) {
    ElemRef& r = stack_[depth_ - 1];
    if (r.IsLeaf()) break;
    pgid_t id = r.node != nullptr ? r.node->inodes[static_cast<size_t>(r.index)].pgid
                                  : BranchPgid(Element(r.page, static_cast<size_t>(r.index)));
    Push(id, true);
  }
}

Cursor::Found Cursor::next() {
  while (true) {
    int i = depth_ - 1;
    for (; i >= 0; --i) {
      ElemRef& r = stack_[i];
      if (r.index < r.Count() - 1) {
        r.index++;
        break;
      }
    }
    // The stack is left as it was, so at the end of the bucket the cursor keeps its last position
    // and another call again finds nothing.
    if (i < 0) return Found{};
    depth_ = i + 1;
    first();
    // An empty leaf has nothing to return, so the search for the next position starts over from
    // here.
    if (stack_[depth_ - 1].Count() == 0) continue;
    return keyValue();
  }
}

// Adds levels to the stack without clearing it, so the caller sets depth_ to 0 first.
void Cursor::search(std::string_view key, pgid_t id) {
  // The descent is a loop, not a recursion: each branch level picks its
  // child (searchNode or searchPage) and the loop goes on from there.
  while (true) {
    Bucket::PageOrNode pn = bucket_->pageNode(id);
    if (pn.page != nullptr && (PageFlags(pn.page) & (kBranchPageFlag | kLeafPageFlag)) == 0) {
      base::LogFatal("invalid page type: {}: {:x}", PageId(pn.page), PageFlags(pn.page));
    }
    if (depth_ >= kMaxDepth) base::LogFatal("cursor: tree deeper than {} levels", kMaxDepth);
    ElemRef& r = stack_[depth_++];
    r.page = pn.page;
    r.node = pn.node;
    r.index = 0;
    if (r.IsLeaf()) {
      nsearch(key);
      return;
    }
    id = r.node != nullptr ? searchNode(key, r) : searchPage(key, r);
  }
}

// The child to follow is the one whose separator is the largest not greater
// than the key: the first separator >= key, one back unless it is equal.
pgid_t Cursor::searchNode(std::string_view key, ElemRef& r) {
  const auto& in = r.node->inodes;
  int lo = 0, hi = r.Count();
  bool exact = false;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    __builtin_prefetch(&in[static_cast<size_t>((lo + mid) / 2)]);
    __builtin_prefetch(&in[static_cast<size_t>((mid + 1 + hi) / 2)]);
    int c = CompareKeys(in[static_cast<size_t>(mid)].key, key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) exact = true;
      hi = mid;
    }
  }
  // With separators [b, f, m], key g stops at m (2) and steps back to f (1), while key f is exact
  // and stays at 1. Key a stays at 0: keys below every separator belong to the first child.
  if (!exact && lo > 0) lo--;
  r.index = lo;
  return in[static_cast<size_t>(lo)].pgid;
}

pgid_t Cursor::searchPage(std::string_view key, ElemRef& r) {
  int lo = 0, hi = r.Count();
  bool exact = false;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    // Elements are 16 bytes apart, so each probe of a large branch page
    // lands on a new cache line: fetch both candidates for the next probe
    // while this one's key is compared.
    __builtin_prefetch(Element(r.page, static_cast<size_t>((lo + mid) / 2)));
    __builtin_prefetch(Element(r.page, static_cast<size_t>((mid + 1 + hi) / 2)));
    int c = CompareKeys(BranchKey(Element(r.page, static_cast<size_t>(mid))), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) exact = true;
      hi = mid;
    }
  }
  if (!exact && lo > 0) lo--;
  r.index = lo;
  return BranchPgid(Element(r.page, static_cast<size_t>(lo)));
}

// Finds the first entry not less than the key. In [a, c, e], d gives 2 and z gives 3, which equals
// Count() and is past the end.
void Cursor::nsearch(std::string_view key) {
  ElemRef& r = stack_[depth_ - 1];
  int lo = 0, hi = r.Count();
  if (r.node != nullptr) {
    const auto& in = r.node->inodes;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      __builtin_prefetch(&in[static_cast<size_t>((lo + mid) / 2)]);
      __builtin_prefetch(&in[static_cast<size_t>((mid + 1 + hi) / 2)]);
      if (CompareKeys(in[static_cast<size_t>(mid)].key, key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else {
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      __builtin_prefetch(Element(r.page, static_cast<size_t>((lo + mid) / 2)));
      __builtin_prefetch(Element(r.page, static_cast<size_t>((mid + 1 + hi) / 2)));
      if (CompareKeys(LeafKey(Element(r.page, static_cast<size_t>(mid))), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  r.index = lo;
}

Cursor::Found Cursor::keyValue() const {
  if (depth_ == 0) return Found{};
  const ElemRef& r = stack_[depth_ - 1];
  if (r.Count() == 0 || r.index >= r.Count()) return Found{};
  Found f;
  f.ok = true;
  if (r.node != nullptr) {
    const Inode& in = r.node->inodes[static_cast<size_t>(r.index)];
    f.key = in.key;
    f.value = in.value;
    f.flags = in.flags;
  } else {
    const char* e = Element(r.page, static_cast<size_t>(r.index));
    f.key = LeafKey(e);
    f.value = LeafValue(e);
    f.flags = LeafFlags(e);
  }
  return f;
}

// Returns the leaf under the cursor as a node that can be changed. If the top is still a page, the
// path is followed again from the root, using the recorded indexes to pick each child.
Node* Cursor::node() {
  CISTERN_ASSERT(depth_ > 0, "accessing a node with a zero-length cursor stack");
  ElemRef& top = stack_[depth_ - 1];
  if (top.node != nullptr && top.IsLeaf()) return top.node;
  ElemRef& bottom = stack_[0];
  Node* n = bottom.node;
  if (n == nullptr) n = bucket_->node(PageId(bottom.page), nullptr);
  // The last stack entry is the leaf itself, so its index is not followed. At depth 3 the indexes
  // of levels 0 and 1 lead to it; at depth 1 the root is the leaf and the loop does not run.
  for (int i = 0; i < depth_ - 1; ++i) {
    CISTERN_ASSERT(!n->isLeaf, "expected branch node");
    n = n->childAt(stack_[i].index);
  }
  CISTERN_ASSERT(n->isLeaf, "expected leaf node");
  return n;
}

}  // namespace unicorv::hoard::cistern
