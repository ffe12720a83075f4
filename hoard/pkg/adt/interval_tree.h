// An interval tree over half-open byte-string ranges: an augmented red-black
// tree ordered by range start, where each node knows the largest end in its
// subtree. Ends compare "string-affine": the empty string is plus infinity.
//
// Thread safety: none; callers serialise every call, lookups included.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unicorv::hoard::pkg::adt {

// Byte-wise order in which the empty string lies after every other string.
inline int CompareAffine(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0 : 1;
  if (b.empty()) return -1;
  // The standard compare promises just a sign, so the result is reduced to -1, 0 or 1.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Half-open: begin is inside, end is not. Begin must lie before end, because otherwise Compare of
// the interval with itself gives 1 and the tree's lookups, which rely on overlap, cannot find it.
struct Interval {
  std::string begin;
  std::string end;

  // -1: wholly before other; 1: wholly after; 0: they overlap.
  int Compare(const Interval& o) const {
    // Ranges that merely touch do not overlap: for [a, c) against [c, d), ab is -1 and ae is 0,
    // giving -1. The other way round, begin c equals the other's end and the result is 1.
    int ab = CompareAffine(begin, o.begin);
    int ae = CompareAffine(end, o.begin);
    if (ab < 0 && ae <= 0) return -1;
    if (CompareAffine(begin, o.end) >= 0) return 1;
    return 0;
  }
  // Stricter than Compare giving 0: [a, c) and [a, b) overlap but are not equal.
  bool Equals(const Interval& o) const {
    return CompareAffine(begin, o.begin) == 0 && CompareAffine(end, o.end) == 0;
  }
};

// The interval that holds the single key k: [k, k + "\0").
inline Interval PointInterval(std::string_view k) {
  // Appending a zero byte gives the smallest string above k, so no other key fits between begin
  // and end.
  std::string e(k);
  e.push_back('\0');
  return Interval{std::string(k), std::move(e)};
}

template <typename V>
struct IntervalValue {
  Interval ivl;
  V val;
};

// Owns its nodes. Pointers from Find, Stab and Visit lead into them: val may be changed through
// these, but ivl must not, since the order and the max fields rest on it.
template <typename V>
class IntervalTree {
 public:
  using Visitor = std::function<bool(IntervalValue<V>&)>;

  IntervalTree() = default;
  IntervalTree(const IntervalTree&) = delete;
  IntervalTree& operator=(const IntervalTree&) = delete;
  ~IntervalTree() { Free(root_); }

  // Does not look for an equal interval: inserting one twice makes two nodes, so a caller wanting
  // one node per interval calls Find first.
  void Insert(Interval ivl, V val) {
    Node* z = new Node{IntervalValue<V>{std::move(ivl), std::move(val)}, {}, nullptr, nullptr,
                       nullptr, kRed};
    z->max = z->iv.ivl.end;
    Node* y = nullptr;
    Node* x = root_;
    while (x != nullptr) {
      y = x;
      // Equal starts go right. The test that links z below has to decide the same way, or z could
      // overwrite an existing child.
      x = CompareAffine(z->iv.ivl.begin, x->iv.ivl.begin) < 0 ? x->left : x->right;
    }
    z->parent = y;
    if (y == nullptr) {
      root_ = z;
    } else {
      if (CompareAffine(z->iv.ivl.begin, y->iv.ivl.begin) < 0) {
        y->left = z;
      } else {
        y->right = z;
      }
      // Runs before the repair, because rotations recompute max just for the two nodes they turn
      // and expect the values beneath to be right.
      UpdateMax(y);
    }
    InsertFixup(z);
    ++count_;
  }

  // Removes the node whose interval equals `ivl` exactly.
  bool Delete(const Interval& ivl) {
    Node* z = FindNode(ivl);
    if (z == nullptr) return false;
    // y is the node to unlink and has at most one child: z itself if it has a free side, otherwise
    // its successor, which has no left child.
    Node* y = (z->left == nullptr || z->right == nullptr) ? z : Successor(z);
    Node* x = y->left != nullptr ? y->left : y->right;
    Node* xparent = y->parent;
    if (x != nullptr) x->parent = y->parent;
    if (y->parent == nullptr) {
      root_ = x;
    } else {
      if (y == y->parent->left) {
        y->parent->left = x;
      } else {
        y->parent->right = x;
      }
      UpdateMax(y->parent);
    }
    if (y != z) {
      // The successor's content moves into z and y is freed. Deleting [d, e) from a tree where its
      // successor is [e, f) therefore leaves [e, f) at the old address of [d, e), and an earlier
      // pointer to [e, f) dangles.
      z->iv = std::move(y->iv);
      // A second climb is needed, as the first one still saw z with its old end.
      UpdateMax(z);
    }
    // The repair runs also when the removed black node had no child: the
    // absent child then stands in as the doubly black node.
    if (Color(y) == kBlack) DeleteFixup(x, xparent);
    y->left = y->right = nullptr;
    delete y;
    --count_;
    return true;
  }

  IntervalValue<V>* Find(const Interval& ivl) {
    Node* n = FindNode(ivl);
    return n == nullptr ? nullptr : &n->iv;
  }

  bool Contains(const Interval& ivl) const {
    Node* x = root_;
    while (x != nullptr && ivl.Compare(x->iv.ivl) != 0) {
      // One path is enough. If the left side reaches past ivl.begin yet holds no overlap, the
      // interval with that largest end starts at or after ivl.end, and so does everything further
      // right. If it does not reach that far, nothing on the left can overlap.
      if (x->left != nullptr && CompareAffine(x->left->max, ivl.begin) > 0) {
        x = x->left;
      } else {
        x = x->right;
      }
    }
    return x != nullptr;
  }

  std::vector<IntervalValue<V>*> Stab(const Interval& ivl) {
    std::vector<IntervalValue<V>*> out;
    if (count_ == 0) return out;
    Visit(ivl, [&](IntervalValue<V>& iv) {
      out.push_back(&iv);
      return true;
    });
    return out;
  }

  // Offers a node before its children, so the order is not sorted. The visitor returns false to
  // stop and must not insert or delete during the walk.
  void Visit(const Interval& ivl, const Visitor& v) {
    VisitNode(root_, ivl, [&](Node* n) { return v(n->iv); });
  }

  int Len() const { return count_; }
  int Height() const { return HeightOf(root_); }
  // The red-black bound of 2 * log2(n + 1), rounded: 7 intervals allow a height of 6.
  int MaxHeight() const { return static_cast<int>(2 * std::log2(count_ + 1) + 0.5); }

  // Checks the red-black and max invariants; for tests.
  bool ValidForTest() const {
    int bh = 0;
    return Color(root_) == kBlack && Check(root_, bh);
  }

 private:
  enum Colour { kBlack, kRed };
  struct Node {
    IntervalValue<V> iv;
    std::string max;
    Node* left;
    Node* right;
    Node* parent;
    Colour c;
  };

  // Absent children count as black, so callers may pass null.
  static Colour Color(const Node* n) { return n == nullptr ? kBlack : n->c; }
  static void Free(Node* n) {
    if (n == nullptr) return;
    Free(n->left);
    Free(n->right);
    delete n;
  }
  static int HeightOf(const Node* n) {
    return n == nullptr ? 0 : 1 + std::max(HeightOf(n->left), HeightOf(n->right));
  }
  static Node* Min(Node* n) {
    while (n->left != nullptr) n = n->left;
    return n;
  }
  static Node* Successor(Node* x) {
    if (x->right != nullptr) return Min(x->right);
    Node* y = x->parent;
    while (y != nullptr && x == y->right) {
      x = y;
      y = y->parent;
    }
    return y;
  }
  // Climbs from x and stops at the first node whose max is unchanged, since its ancestors depend
  // on it through that value alone. This is right only if the ancestors were correct before the
  // change.
  static void UpdateMax(Node* x) {
    while (x != nullptr) {
      std::string_view m = x->iv.ivl.end;
      if (x->left != nullptr && CompareAffine(x->left->max, m) > 0) m = x->left->max;
      if (x->right != nullptr && CompareAffine(x->right->max, m) > 0) m = x->right->max;
      if (CompareAffine(m, x->max) == 0) return;
      x->max = std::string(m);
      x = x->parent;
    }
  }

  template <typename F>
  static bool VisitNode(Node* x, const Interval& q, F&& f) {
    if (x == nullptr) return true;
    int c = q.Compare(x->iv.ivl);
    // The query ends at or before this start, and nodes on the right start no earlier, so the left
    // side alone can match.
    if (c < 0) return VisitNode(x->left, q, f);
    if (c > 0) {
      // The query lies after this node's own interval, but a descendant may reach further. If even
      // the largest end in the subtree does not pass the query's start, the whole subtree is
      // skipped.
      Interval span{x->iv.ivl.begin, x->max};
      if (span.Compare(q) != 0) return true;
      return VisitNode(x->left, q, f) && VisitNode(x->right, q, f);
    }
    if (!f(x)) return false;
    return VisitNode(x->left, q, f) && VisitNode(x->right, q, f);
  }

  Node* FindNode(const Interval& ivl) {
    Node* found = nullptr;
    // An equal interval also overlaps, so the walk reaches it. Equal starts can lie on either side
    // after rotations, which a plain descent by start would miss.
    VisitNode(root_, ivl, [&](Node* n) {
      if (n->iv.ivl.Equals(ivl)) {
        found = n;
        return false;
      }
      return true;
    });
    return found;
  }

  void ReplaceParent(Node* x, Node* y) {
    y->parent = x->parent;
    if (x->parent == nullptr) {
      root_ = y;
    } else {
      if (x == x->parent->left) {
        x->parent->left = y;
      } else {
        x->parent->right = y;
      }
      // A rotation keeps the subtree's set of ends, so the parent's max
      // stays; recomputing it here from y's not yet updated max would not.
    }
    x->parent = y;
  }
  // Needs a right child, which moves up into x's place. x is recomputed before y because it ends
  // up below y.
  void RotateLeft(Node* x) {
    Node* y = x->right;
    x->right = y->left;
    if (y->left != nullptr) y->left->parent = x;
    // Recompute fully: the subtree changed shape, so no early stop on x.
    RecomputeMax(x);
    ReplaceParent(x, y);
    y->left = x;
    RecomputeMax(y);
  }
  void RotateRight(Node* x) {
    if (x == nullptr) return;
    Node* y = x->left;
    x->left = y->right;
    if (y->right != nullptr) y->right->parent = x;
    RecomputeMax(x);
    ReplaceParent(x, y);
    y->right = x;
    RecomputeMax(y);
  }
  static void RecomputeMax(Node* x) {
    std::string_view m = x->iv.ivl.end;
    if (x->left != nullptr && CompareAffine(x->left->max, m) > 0) m = x->left->max;
    if (x->right != nullptr && CompareAffine(x->right->max, m) > 0) m = x->right->max;
    x->max = std::string(m);
  }

  void InsertFixup(Node* z) {
    // A red root's child needs no repair here: the loop ends and the root is blackened below.
    while (z->parent != nullptr && z->parent->parent != nullptr && z->parent->c == kRed) {
      Node* gp = z->parent->parent;
      if (z->parent == gp->left) {
        Node* y = gp->right;
        // With a red uncle, recolouring is enough at this level, but the grandparent turns red and
        // may now clash with its own parent, so the loop goes on from there.
        if (Color(y) == kRed) {
          y->c = kBlack;
          z->parent->c = kBlack;
          gp->c = kRed;
          z = gp;
        } else {
          // An inner grandchild is first turned to the outside, so that the single rotation of the
          // grandparent below puts a black node on top and ends the loop.
          if (z == z->parent->right) {
            z = z->parent;
            RotateLeft(z);
          }
          z->parent->c = kBlack;
          z->parent->parent->c = kRed;
          RotateRight(z->parent->parent);
        }
      } else {
        // Mirror image of the branch above.
        Node* y = gp->left;
        if (Color(y) == kRed) {
          y->c = kBlack;
          z->parent->c = kBlack;
          gp->c = kRed;
          z = gp;
        } else {
          if (z == z->parent->left) {
            z = z->parent;
            RotateRight(z);
          }
          z->parent->c = kBlack;
          z->parent->parent->c = kRed;
          RotateLeft(z->parent->parent);
        }
      }
    }
    root_->c = kBlack;
  }

  // x may be absent; `parent` is its parent then.
  void DeleteFixup(Node* x, Node* parent) {
    // Paths through x are one black node short. The loop moves the shortage up until a red node
    // can absorb it, a rotation settles it or the root is reached.
    while (x != root_ && Color(x) == kBlack && parent != nullptr) {
      if (x == parent->left) {
        Node* w = parent->right;
        // A red sibling has black children, so this rotation gives x a black sibling for the cases
        // below without changing any black count.
        if (Color(w) == kRed) {
          w->c = kBlack;
          parent->c = kRed;
          RotateLeft(parent);
          w = parent->right;
        }
        if (w == nullptr) break;
        // Reddening the sibling makes its side equally short, and the shortage passes to the
        // parent.
        if (Color(w->left) == kBlack && Color(w->right) == kBlack) {
          w->c = kRed;
          x = parent;
          parent = x->parent;
        } else {
          // Only the inner child is red, so it is rotated outwards: the final rotation needs a red
          // outer child to blacken.
          if (Color(w->right) == kBlack) {
            w->left->c = kBlack;
            w->c = kRed;
            RotateRight(w);
            w = parent->right;
          }
          w->c = parent->c;
          parent->c = kBlack;
          if (w->right != nullptr) w->right->c = kBlack;
          RotateLeft(parent);
          // The shortage is settled; setting x to the root ends the loop.
          x = root_;
          parent = nullptr;
        }
      } else {
        // Mirror image of the branch above.
        Node* w = parent->left;
        if (Color(w) == kRed) {
          w->c = kBlack;
          parent->c = kRed;
          RotateRight(parent);
          w = parent->left;
        }
        if (w == nullptr) break;
        if (Color(w->left) == kBlack && Color(w->right) == kBlack) {
          w->c = kRed;
          x = parent;
          parent = x->parent;
        } else {
          if (Color(w->left) == kBlack) {
            w->right->c = kBlack;
            w->c = kRed;
            RotateLeft(w);
            w = parent->left;
          }
          w->c = parent->c;
          parent->c = kBlack;
          if (w->left != nullptr) w->left->c = kBlack;
          RotateRight(parent);
          x = root_;
          parent = nullptr;
        }
      }
    }
    // A red x takes the missing black here.
    if (x != nullptr) x->c = kBlack;
  }

  bool Check(const Node* n, int& bh) const {
    if (n == nullptr) {
      // An absent child counts as one black, so a single black node yields 2. Both sides of a node
      // must agree on this number.
      bh = 1;
      return true;
    }
    if (n->c == kRed && (Color(n->left) == kRed || Color(n->right) == kRed)) return false;
    int lb = 0, rb = 0;
    if (!Check(n->left, lb) || !Check(n->right, rb) || lb != rb) return false;
    std::string_view m = n->iv.ivl.end;
    if (n->left && CompareAffine(n->left->max, m) > 0) m = n->left->max;
    if (n->right && CompareAffine(n->right->max, m) > 0) m = n->right->max;
    if (CompareAffine(m, n->max) != 0) return false;
    if (n->left && n->left->parent != n) return false;
    if (n->right && n->right->parent != n) return false;
    bh = lb + (n->c == kBlack ? 1 : 0);
    return true;
  }

  Node* root_ = nullptr;
  int count_ = 0;
};

}  // namespace unicorv::hoard::pkg::adt
