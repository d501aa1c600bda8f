// An ordered map whose copies share their structure: a copy costs one
// reference count, and a change copies only the O(log n) nodes on the path
// to the key it touches, so copies taken before the change keep seeing the
// map as it was. Nodes are immutable once built, which makes a copy safe to
// read from any thread while the original is changed on another; a single
// map value is not synchronised. Height-balanced (AVL, heights of siblings
// differ by at most 2), with subtree sizes for lookup by rank.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace portlark::balancer {

template <typename K, typename V, typename Less = std::less<>>
class PersistentMap {
  struct Node;

  // Owning pointer to a shared, immutable node.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Node* n) : n_(n) {}  // adopts a fresh node (count 1)
    Ref(const Ref& o) : n_(o.n_) {
      if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(n_, o.n_);
      return *this;
    }
    ~Ref() { release(n_); }

    const Node* get() const { return n_; }
    const Node* operator->() const { return n_; }
    explicit operator bool() const { return n_ != nullptr; }

   private:
    // Iterative along the left spine, so freeing a long chain of nodes
    // whose last reference goes at once never recurses deeply.
    static void release(Node* n) {
      while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Node* left = std::exchange(n->left.n_, nullptr);
        delete n;  // releases the right subtree
        n = left;
      }
    }

    Node* n_ = nullptr;
  };

  struct Node {
    Node(Ref l, K k, V v, Ref r)
        : left(std::move(l)), right(std::move(r)), key(std::move(k)), value(std::move(v)) {
      height = 1 + std::max(heightOf(left), heightOf(right));
      size = 1 + sizeOf(left) + sizeOf(right);
    }
    std::atomic<uint32_t> refs{1};
    int height;
    size_t size;
    Ref left, right;
    const K key;
    const V value;
  };

 public:
  PersistentMap() = default;

  size_t size() const { return sizeOf(root_); }
  bool empty() const { return !root_; }

  // The value under `key`, or nullptr. `key` may be any type Less compares
  // with K.
  template <typename Q>
  const V* find(const Q& key) const {
    const Node* n = root_.get();
    while (n) {
      if (less_(key, n->key)) {
        n = n->left.get();
      } else if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }

  // The first entry whose key is not less than `key`, or nullptr.
  template <typename Q>
  const std::pair<const K*, const V*> lowerBound(const Q& key) const {
    const Node* n = root_.get();
    const Node* best = nullptr;
    while (n) {
      if (less_(n->key, key)) {
        n = n->right.get();
      } else {
        best = n;
        n = n->left.get();
      }
    }
    if (!best) return {nullptr, nullptr};
    return {&best->key, &best->value};
  }

  // The entry of rank `i` (0 is the smallest key); i < size().
  std::pair<const K&, const V&> at(size_t i) const {
    assert(i < size());
    const Node* n = root_.get();
    for (;;) {
      size_t leftSize = sizeOf(n->left);
      if (i < leftSize) {
        n = n->left.get();
      } else if (i == leftSize) {
        return {n->key, n->value};
      } else {
        i -= leftSize + 1;
        n = n->right.get();
      }
    }
  }

  // How many keys are less than `key`.
  template <typename Q>
  size_t rank(const Q& key) const {
    size_t r = 0;
    const Node* n = root_.get();
    while (n) {
      if (less_(n->key, key)) {
        r += sizeOf(n->left) + 1;
        n = n->right.get();
      } else {
        n = n->left.get();
      }
    }
    return r;
  }

  // Sets `key` to `value`, adding the key if it is not there.
  void assign(K key, V value) { root_ = add(root_, std::move(key), std::move(value)); }

  // Removes `key`; false when it was not there (and nothing changed).
  template <typename Q>
  bool erase(const Q& key) {
    bool found = false;
    Ref next = remove(root_, key, found);
    if (found) root_ = std::move(next);
    return found;
  }

  // A map of `entries`, which must be sorted by key without repeats. O(n).
  static PersistentMap FromSorted(std::vector<std::pair<K, V>> entries) {
    PersistentMap m;
    m.root_ = build(entries, 0, entries.size());
    return m;
  }

  // In key order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const K&, const V&>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {stack_[depth_ - 1]->key, stack_[depth_ - 1]->value}; }
    const_iterator& operator++() {
      const Node* n = stack_[--depth_];
      pushLeft(n->right.get());
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.depth_ != b.depth_) return false;
      return a.depth_ == 0 || a.stack_[a.depth_ - 1] == b.stack_[b.depth_ - 1];
    }

   private:
    friend class PersistentMap;
    explicit const_iterator(const Node* root) { pushLeft(root); }
    void pushLeft(const Node* n) {
      for (; n; n = n->left.get()) stack_[depth_++] = n;
    }

    // Heights stay below 1.45 log2(n + 2): 64 levels hold more nodes than
    // memory can.
    std::array<const Node*, 64> stack_{};
    size_t depth_ = 0;
  };

  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

 private:
  static int heightOf(const Ref& r) { return r ? r->height : 0; }
  static size_t sizeOf(const Ref& r) { return r ? r->size : 0; }

  static Ref make(Ref l, K k, V v, Ref r) {
    return Ref(new Node(std::move(l), std::move(k), std::move(v), std::move(r)));
  }

  // A node of `l`, (k, v) and `r`, rotated once or twice when the heights
  // of `l` and `r` differ by more than 2 (they never differ by more than 3).
  static Ref balance(Ref l, K k, V v, Ref r) {
    int hl = heightOf(l), hr = heightOf(r);
    if (hl > hr + 2) {
      const Node* ln = l.get();
      if (heightOf(ln->left) >= heightOf(ln->right)) {
        return make(ln->left, ln->key, ln->value, make(ln->right, std::move(k), std::move(v), std::move(r)));
      }
      const Node* lr = ln->right.get();
      return make(make(ln->left, ln->key, ln->value, lr->left), lr->key, lr->value,
                  make(lr->right, std::move(k), std::move(v), std::move(r)));
    }
    if (hr > hl + 2) {
      const Node* rn = r.get();
      if (heightOf(rn->right) >= heightOf(rn->left)) {
        return make(make(std::move(l), std::move(k), std::move(v), rn->left), rn->key, rn->value, rn->right);
      }
      const Node* rl = rn->left.get();
      return make(make(std::move(l), std::move(k), std::move(v), rl->left), rl->key, rl->value,
                  make(rl->right, rn->key, rn->value, rn->right));
    }
    return make(std::move(l), std::move(k), std::move(v), std::move(r));
  }

  Ref add(const Ref& t, K k, V v) const {
    if (!t) return make({}, std::move(k), std::move(v), {});
    if (less_(k, t->key)) return balance(add(t->left, std::move(k), std::move(v)), t->key, t->value, t->right);
    if (less_(t->key, k)) return balance(t->left, t->key, t->value, add(t->right, std::move(k), std::move(v)));
    return make(t->left, std::move(k), std::move(v), t->right);
  }

  // `t` without its smallest entry, which goes to `k` and `v`.
  static Ref takeMin(const Ref& t, const K*& k, const V*& v) {
    if (!t->left) {
      k = &t->key;
      v = &t->value;
      return t->right;
    }
    Ref rest = takeMin(t->left, k, v);
    return balance(std::move(rest), t->key, t->value, t->right);
  }

  // Two trees whose keys are all in order and whose heights differ by at
  // most 2, joined.
  static Ref merge(const Ref& l, const Ref& r) {
    if (!l) return r;
    if (!r) return l;
    const K* k = nullptr;
    const V* v = nullptr;
    Ref rest = takeMin(r, k, v);
    return balance(l, *k, *v, std::move(rest));
  }

  template <typename Q>
  Ref remove(const Ref& t, const Q& key, bool& found) const {
    if (!t) return {};
    if (less_(key, t->key)) {
      Ref l = remove(t->left, key, found);
      return found ? balance(std::move(l), t->key, t->value, t->right) : Ref();
    }
    if (less_(t->key, key)) {
      Ref r = remove(t->right, key, found);
      return found ? balance(t->left, t->key, t->value, std::move(r)) : Ref();
    }
    found = true;
    return merge(t->left, t->right);
  }

  static Ref build(std::vector<std::pair<K, V>>& entries, size_t from, size_t to) {
    if (from == to) return {};
    size_t mid = from + (to - from) / 2;
    Ref l = build(entries, from, mid);
    Ref r = build(entries, mid + 1, to);
    return make(std::move(l), std::move(entries[mid].first), std::move(entries[mid].second), std::move(r));
  }

  Ref root_;
  [[no_unique_address]] Less less_;
};

}  // namespace portlark::balancer
