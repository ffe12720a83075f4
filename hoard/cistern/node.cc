/*
 * Holds B+tree pages as editable nodes and turns them back into pages at commit. read fills a node
 * with views of a page's entries, and put and del change the sorted entries. rebalance must run
 * before spill, which expects each child to hold at least one entry. spill works bottom-up:
 * children get new pages and record them in the parent through put, then the parent is split and
 * written. A bucket's nodes share its nodes_ cache, looked up by page id. A node's key is the one
 * its parent lists it under, which may differ from its first entry's key.
 */
#include "hoard/cistern/node.h"

#include <algorithm>

#include "hoard/cistern/bucket.h"
#include "hoard/cistern/db.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/internal.h"
#include "hoard/cistern/tx.h"

namespace unicorv::hoard::cistern {

namespace {

// First index whose key is >= key.
template <typename V>
size_t LowerBound(const V& inodes, std::string_view key) {
  return static_cast<size_t>(
      std::lower_bound(inodes.begin(), inodes.end(), key,
                       [](const Inode& in, std::string_view k) { return CompareKeys(in.key, k) < 0; }) -
      inodes.begin());
}

}  // namespace

Node* Node::root() {
  Node* n = this;
  while (n->parent) n = n->parent;
  return n;
}

// The size as one page image. Two entries with 3-byte keys and 5-byte values give 16 + 2 * (16 +
// 8) = 64.
size_t Node::size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += kElementSize + in.key.size() + in.value.size();
  return sz;
}

// Same answer as size() < v, but the sum stops at the entry that reaches v.
bool Node::sizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += kElementSize + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return sz < v;
}

Node* Node::childAt(int index) {
  if (isLeaf) base::LogFatal("invalid childAt({}) on a leaf node", index);
  return bucket->node(inodes[static_cast<size_t>(index)].pgid, this);
}

// Searches by the listed key, not by page id, so child->key must still match the parent's entry. A
// key above all entries gives inodes.size().
int Node::childIndex(const Node* child) const {
  return static_cast<int>(LowerBound(inodes, child->key));
}

Node* Node::nextSibling() {
  if (!parent) return nullptr;
  int index = parent->childIndex(this);
  // With 3 entries, index 2 is the last and has no next sibling. The signed cast keeps a count of
  // 0 from wrapping when 1 is subtracted.
  if (index >= static_cast<int>(parent->inodes.size()) - 1) return nullptr;
  return parent->childAt(index + 1);
}

Node* Node::prevSibling() {
  if (!parent) return nullptr;
  int index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, pgid_t id,
               uint32_t flags) {
  pgid_t hwm = bucket->tx_->meta_.pgid;
  if (id >= hwm) base::LogFatal("pgid ({}) above high water mark ({})", id, hwm);
  if (oldKey.empty()) base::LogFatal("put: zero-length old key");
  if (newKey.empty()) base::LogFatal("put: zero-length new key");
  // oldKey alone fixes the position, so newKey must sort between the same neighbours or later
  // binary searches go astray. If a child listed under "d" now starts at "b", put("d", "b", ...)
  // renames its entry in place.
  size_t index = LowerBound(inodes, oldKey);
  bool exact = index < inodes.size() && inodes[index].key == oldKey;
  if (!exact) inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), Inode{});
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = id;
  CISTERN_ASSERT(!in.key.empty(), "put: zero-length inode key");
}

void Node::del(std::string_view k) {
  size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  // Only a real removal marks the node for rebalance. The node's own key stays unchanged even if
  // its first entry went, so the parent can still find it.
  unbalanced = true;
}

// Entries become views into the page, which must stay readable until dereference. Nothing is
// sorted here: LowerBound relies on the page being in key order.
void Node::read(const char* page) {
  pgid = PageId(page);
  isLeaf = (PageFlags(page) & kLeafPageFlag) != 0;
  size_t count = PageCount(page);
  inodes.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const char* e = Element(page, i);
    Inode& in = inodes[i];
    if (isLeaf) {
      in.flags = LeafFlags(e);
      in.key = LeafKey(e);
      in.value = LeafValue(e);
    } else {
      in.pgid = BranchPgid(e);
      in.key = BranchKey(e);
    }
    CISTERN_ASSERT(!in.key.empty(), "read: zero-length inode key");
  }
  if (!inodes.empty()) {
    key = inodes[0].key;
    CISTERN_ASSERT(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::write(char* page) const {
  SetPageFlags(page, PageFlags(page) | (isLeaf ? kLeafPageFlag : kBranchPageFlag));
  // The count field has 16 bits, so a larger count would be cut off by the cast below.
  if (inodes.size() >= kMaxElements) {
    base::LogFatal("inode overflow: {} (pgid={})", inodes.size(), PageId(page));
  }
  SetPageCount(page, static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  char* data = page + kPageHeaderSize + kElementSize * inodes.size();
  for (size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    CISTERN_ASSERT(!in.key.empty(), "write: zero-length inode key");
    char* e = page + kPageHeaderSize + kElementSize * i;
    // Positions count from the element itself, not from the page start. With two leaf entries the
    // data begins at 48, so element 0 (at 16) stores 32; if its key and value take 8 bytes,
    // element 1 (at 32) stores 56 - 32 = 24.
    uint32_t pos = static_cast<uint32_t>(data - e);
    if (isLeaf) {
      Store<uint32_t>(e, in.flags);
      Store<uint32_t>(e + 4, pos);
      Store<uint32_t>(e + 8, static_cast<uint32_t>(in.key.size()));
      Store<uint32_t>(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store<uint32_t>(e, pos);
      Store<uint32_t>(e + 4, static_cast<uint32_t>(in.key.size()));
      Store<uint64_t>(e + 8, in.pgid);
      CISTERN_ASSERT(in.pgid != PageId(page), "write: circular dependency occurred");
    }
    std::memcpy(data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) std::memcpy(data, in.value.data(), in.value.size());
    data += in.value.size();
  }
}

std::vector<Node*> Node::split(size_t pageSize) {
  // The same cuts as cutting one piece off at a time, but each piece's
  // entries are copied once: cutting piece by piece would copy the remainder
  // every time, which is quadratic for a node that grew to thousands of
  // entries.
  std::vector<Node*> nodes{this};
  size_t n = inodes.size();
  size_t remaining = size();
  double fill = bucket->FillPercent;
  if (fill < 0.1) fill = 0.1;
  if (fill > 1.0) fill = 1.0;
  // A fill of 0.5 and a page size of 4096 aim at pieces of about 2048 bytes.
  size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  std::vector<size_t> cuts;
  size_t start = 0;
  // A cut needs at least 5 entries, 2 to keep and 3 to leave. A node with 4 large entries stays
  // whole and spill asks for a run of pages for it.
  while (n - start > 4 && remaining >= pageSize) {
    size_t sz = 0;
    size_t index = splitIndex(start, threshold, &sz);
    // The rest needs a page header of its own, so only the entry bytes of the piece are taken off.
    remaining -= sz - kPageHeaderSize;
    start += index;
    cuts.push_back(start);
  }
  if (cuts.empty()) return nodes;
  Tx* tx = bucket->tx_;
  // A splitting root gets a new parent. Its pgid stays 0, by which spill knows that it has no page
  // yet.
  if (!parent) {
    Node* p = tx->NewNode();
    p->bucket = bucket;
    p->children.push_back(this);
    parent = p;
  }
  for (size_t c = 0; c < cuts.size(); ++c) {
    size_t end = c + 1 < cuts.size() ? cuts[c + 1] : n;
    Node* next = tx->NewNode();
    next->bucket = bucket;
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(cuts[c]),
                        inodes.begin() + static_cast<std::ptrdiff_t>(end));
    nodes.push_back(next);
    tx->stats_.Split++;
  }
  // Shrunk only now, because the pieces above copy their entries from this vector.
  inodes.resize(cuts[0]);
  return nodes;
}

size_t Node::splitIndex(size_t start, size_t threshold, size_t* sz) const {
  *sz = kPageHeaderSize;
  size_t index = 0;
  const size_t n = inodes.size() - start;
  for (size_t i = 0; i + 2 < n; ++i) {
    index = i;
    const Inode& in = inodes[start + i];
    size_t elsize = kElementSize + in.key.size() + in.value.size();
    // With a threshold of 2048 and a long run of entries taking 500 bytes each, four give 16 +
    // 2000 = 2016 and a fifth would give 2516, so the piece keeps 4.
    if (i >= 2 && *sz + elsize > threshold) break;
    *sz += elsize;
  }
  return index;
}

base::Status Node::spill() {
  if (spilled) return base::OkStatus();
  Tx* tx = bucket->tx_;
  std::sort(children.begin(), children.end(),
            [](const Node* a, const Node* b) { return a->inodes.front().key < b->inodes.front().key; });
  // Loops by index because a child that splits appends its new pieces to this vector, which would
  // invalidate iterators. Those pieces are already marked spilled, so their turn returns at once.
  for (size_t i = 0; i < children.size(); ++i) {
    UNICORV_RETURN_IF_ERROR(children[i]->spill());
  }
  children.clear();
  size_t pageSize = static_cast<size_t>(tx->db_->page_size_);
  std::vector<Node*> nodes = split(pageSize);
  for (Node* n : nodes) {
    // The old page is given up before a new one is allocated, and the id is cleared so that it
    // cannot be freed twice.
    if (n->pgid > 0) {
      tx->db_->freelist_->free(tx->meta_.txid, tx->page(n->pgid));
      n->pgid = 0;
    }
    // A node of 9000 bytes with 4096-byte pages asks for 9000 / 4096 + 1 = 3 pages.
    size_t count = n->size() / pageSize + 1;
    UNICORV_ASSIGN_OR_RETURN(char* p, tx->allocate(static_cast<int>(count)));
    pgid_t id = PageId(p);
    if (id >= tx->meta_.pgid) base::LogFatal("pgid ({}) above high water mark ({})", id, tx->meta_.pgid);
    n->pgid = id;
    n->write(p);
    tx->ZeroTail(p, n->size());
    n->spilled = true;
    if (n->parent) {
      // The first piece still carries its old key, so put replaces the parent's existing entry. A
      // new piece has no key yet and is inserted under its first entry's key. The key must be
      // updated after the put, not before.
      std::string_view k = n->key;
      if (k.empty()) k = n->inodes.front().key;
      n->parent->put(k, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
      CISTERN_ASSERT(!n->key.empty(), "spill: zero-length node key");
    }
    tx->stats_.Spill++;
  }
  // Only a parent without a page is spilled from here, such as the new root made by split; a
  // parent that has one is spilled by its own call.
  if (parent && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return base::OkStatus();
}

void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->tx_;
  // Counts nodes examined, whether or not they are merged.
  tx->stats_.Rebalance++;
  size_t threshold = static_cast<size_t>(tx->db_->page_size_) / 4;
  // Both conditions must hold to leave the node alone. With 4096-byte pages the limit is 1024, so
  // a 1500-byte leaf with 2 entries stays, while a branch with 2 entries is merged whatever its
  // size.
  if (size() > threshold && static_cast<int>(inodes.size()) > minKeys()) return;

  if (!parent) {
    // A branch root with a single child takes over that child's contents, making the tree one
    // level lower. Cached grandchildren must then point to this node, as the child is discarded.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      for (const Inode& in : inodes) {
        if (Node* n = bucket->nodes_.find(in.pgid)) n->parent = this;
      }
      child->parent = nullptr;
      // Leaves the cache before free(), which sets pgid to 0 and would lose the cache key. The
      // removals below keep the same order.
      bucket->nodes_.erase(child->pgid);
      child->removed = true;
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    removed = true;
    free();
    // del has marked the parent as unbalanced, so this call does its work and may climb further
    // up.
    parent->rebalance();
    return;
  }

  // A lone child would have index 0 and no next sibling, leaving target null.
  CISTERN_ASSERT(parent->inodes.size() > 1, "parent must have at least 2 children");

  Node* target;
  // The right node is always merged into the left one, so appending keeps the entries sorted. Only
  // the first child pulls its next sibling in; others move into the previous one. A result larger
  // than a page is cut again by split.
  bool useNextSibling = parent->childIndex(this) == 0;
  if (useNextSibling) {
    target = nextSibling();
  } else {
    target = prevSibling();
  }
  if (useNextSibling) {
    for (const Inode& in : target->inodes) {
      if (Node* child = bucket->nodes_.find(in.pgid)) {
        child->parent->removeChild(child);
        child->parent = this;
        children.push_back(child);
      }
    }
    inodes.insert(inodes.end(), target->inodes.begin(), target->inodes.end());
    parent->del(target->key);
    parent->removeChild(target);
    bucket->nodes_.erase(target->pgid);
    target->removed = true;
    target->free();
  } else {
    for (const Inode& in : inodes) {
      if (Node* child = bucket->nodes_.find(in.pgid)) {
        child->parent->removeChild(child);
        child->parent = target;
        target->children.push_back(child);
      }
    }
    target->inodes.insert(target->inodes.end(), inodes.begin(), inodes.end());
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    removed = true;
    free();
  }
  parent->rebalance();
}

void Node::removeChild(const Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// Copies keys and values out of the mapping into transaction memory, for this node and, through
// children, for the nodes below it.
void Node::dereference() {
  Tx* tx = bucket->tx_;
  // An empty key means none (a new piece, or a node read from an empty page).
  if (!key.empty()) key = tx->CopyBytes(key);
  for (Inode& in : inodes) {
    CISTERN_ASSERT(!in.key.empty(), "dereference: zero-length inode key");
    in.key = tx->CopyBytes(in.key);
    in.value = tx->CopyBytes(in.value);
  }
  for (Node* c : children) c->dereference();
  tx->stats_.NodeDeref++;
}

// Clearing pgid makes a second call do nothing.
void Node::free() {
  if (pgid != 0) {
    Tx* tx = bucket->tx_;
    tx->db_->freelist_->free(tx->meta_.txid, tx->page(pgid));
    pgid = 0;
  }
}

}  // namespace unicorv::hoard::cistern
