// SortedIndex: the ordered map of a table, from a key to the address of its
// record, kept as a row of small sorted leaves. The index holds addresses
// only; the records stay where RecordSlots put them, so changing the index
// never moves a record.
//
// A leaf holds up to kLeafCapacity keys in ascending order beside their
// records' addresses; the row holds each leaf's lowest key, in order. A
// lookup is a binary search of the row and one of a leaf; an insertion moves
// at most one leaf's entries, and a full leaf splits in two. Entries added in
// ascending order (a table file, a batch past the end) fill leaves to
// kLeafFill, and a batch of new keys is merged in one pass over the leaves it
// falls in. Leaves are small, so that an insertion touches few cache lines,
// and come from a pool of their own (RecordSlots), so that making one costs
// no call to the allocator.
//
// Exceptions: every operation that allocates throws std::bad_alloc with the
// index unchanged; lookups, removal and walks never allocate. Not safe for use
// from two threads at once: the owning table's lock covers it.
#ifndef VEXA_STORE_SORTED_INDEX_H_
#define VEXA_STORE_SORTED_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "store/record_slots.h"

namespace vexa::store {

template <typename Key, typename Record>
class SortedIndex {
 public:
  struct Entry {
    Key key;
    Record* record;
  };

  static constexpr size_t kLeafCapacity = 32;
  // How full a leaf is made when entries come in order or a merge spreads
  // them: the room left takes a few later insertions without a split.
  static constexpr size_t kLeafFill = kLeafCapacity * 7 / 8;

  SortedIndex() = default;
  SortedIndex(const SortedIndex&) = delete;
  SortedIndex& operator=(const SortedIndex&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The record held under key, or null.
  Record* Find(Key key) const noexcept {
    const size_t i = LeafAtOrBefore(key);
    if (i == kNone) return nullptr;
    const Leaf* leaf = row_[i].leaf;
    const Key* at = std::lower_bound(leaf->keys, leaf->keys + leaf->count, key);
    if (at == leaf->keys + leaf->count || *at != key) return nullptr;
    return leaf->records[at - leaf->keys];
  }

  // The greatest key held. Requires !empty().
  Key back_key() const {
    const Leaf* leaf = row_.back().leaf;
    return leaf->keys[leaf->count - 1];
  }

  // Makes room for n more entries added in ascending order (Append), so that
  // none of them allocates.
  void ReserveForAppend(size_t n) {
    const size_t leaves = n / kLeafFill + 1;
    row_.reserve(row_.size() + leaves);
    leaves_.Reserve(leaves);
  }

  // Adds key, which must be greater than every key held.
  void Append(Key key, Record* record) {
    if (row_.empty() || row_.back().leaf->count >= kLeafFill) {
      Reserve(1);
      Leaf* fresh = NewLeaf();
      row_.push_back(Ref{key, fresh});
    }
    Leaf* leaf = row_.back().leaf;
    leaf->keys[leaf->count] = key;
    leaf->records[leaf->count] = record;
    ++leaf->count;
    ++size_;
  }

  // Adds key, which must not be held.
  void Insert(Key key, Record* record) {
    if (row_.empty() || back_key() < key) {
      Append(key, record);
      return;
    }
    size_t i = LeafAtOrBefore(key);
    if (i == kNone) i = 0;
    Leaf* leaf = row_[i].leaf;
    if (leaf->count == kLeafCapacity) {
      // The upper half moves to a new leaf just after this one.
      Reserve(1);
      Leaf* upper = NewLeaf();
      constexpr size_t kHalf = kLeafCapacity / 2;
      std::copy(leaf->keys + kHalf, leaf->keys + kLeafCapacity, upper->keys);
      std::copy(leaf->records + kHalf, leaf->records + kLeafCapacity, upper->records);
      upper->count = kLeafCapacity - kHalf;
      leaf->count = kHalf;
      row_.insert(row_.begin() + static_cast<ptrdiff_t>(i) + 1, Ref{upper->keys[0], upper});
      if (!(key < upper->keys[0])) {
        ++i;
        leaf = upper;
      }
    }
    const size_t at = static_cast<size_t>(
        std::lower_bound(leaf->keys, leaf->keys + leaf->count, key) - leaf->keys);
    std::copy_backward(leaf->keys + at, leaf->keys + leaf->count, leaf->keys + leaf->count + 1);
    std::copy_backward(leaf->records + at, leaf->records + leaf->count,
                       leaf->records + leaf->count + 1);
    leaf->keys[at] = key;
    leaf->records[at] = record;
    ++leaf->count;
    row_[i].low = leaf->keys[0];
    ++size_;
  }

  // Removes key; returns the record it named, or null when it was not held.
  Record* Erase(Key key) noexcept {
    const size_t i = LeafAtOrBefore(key);
    if (i == kNone) return nullptr;
    Leaf* leaf = row_[i].leaf;
    Key* at = std::lower_bound(leaf->keys, leaf->keys + leaf->count, key);
    if (at == leaf->keys + leaf->count || *at != key) return nullptr;
    const size_t pos = static_cast<size_t>(at - leaf->keys);
    Record* record = leaf->records[pos];
    std::copy(leaf->keys + pos + 1, leaf->keys + leaf->count, leaf->keys + pos);
    std::copy(leaf->records + pos + 1, leaf->records + leaf->count, leaf->records + pos);
    --leaf->count;
    --size_;
    if (leaf->count == 0) {
      leaves_.Free(leaf);
      row_.erase(row_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      row_[i].low = leaf->keys[0];
    }
    return record;
  }

  // Adds the m entries, whose keys are strictly ascending and none of them
  // held, in one pass: each leaf they fall in is merged with its share once,
  // in place where the result fits, else spread over as many leaves as it
  // needs.
  void Merge(const Entry* entries, size_t m) {
    if (m == 0) return;
    // Where each share goes and how many leaves it fills, all planned and
    // allocated before anything changes.
    struct Share {
      size_t leaf;        // index in the row; kNone for an empty index
      size_t begin, end;  // the share, in entries
      size_t pieces;      // leaves the merged share fills
    };
    std::vector<Share> shares;
    size_t extra_leaves = 0;
    if (row_.empty()) {
      shares.push_back(Share{kNone, 0, m, Pieces(m)});
      extra_leaves = shares.back().pieces;
    } else {
      size_t i = 0;
      for (size_t e = 0; e < m;) {
        // Entries are in order, so each share's leaf lies at or after the
        // last one's: found by galloping from there.
        i = LeafAtOrBeforeFrom(i, entries[e].key);
        size_t end = m;
        if (i + 1 < row_.size()) {
          const Key next = row_[i + 1].low;
          end = static_cast<size_t>(
              std::lower_bound(entries + e, entries + m, next,
                               [](const Entry& a, Key b) { return a.key < b; }) -
              entries);
        }
        const size_t total = row_[i].leaf->count + (end - e);
        const size_t pieces = total <= kLeafCapacity ? 1 : Pieces(total);
        shares.push_back(Share{i, e, end, pieces});
        extra_leaves += pieces - 1;
        e = end;
      }
    }
    size_t most_fresh = 0;  // fresh leaves the largest share takes
    for (const Share& share : shares) {
      most_fresh = std::max(most_fresh, share.pieces - (share.leaf == kNone ? 0 : 1));
    }
    std::vector<Leaf*> fresh(most_fresh);
    const size_t old_leaves = row_.size();
    if (row_.capacity() < old_leaves + extra_leaves) {
      row_.reserve(std::max(old_leaves * 2, old_leaves + extra_leaves));
    }
    leaves_.Reserve(extra_leaves);

    // From here on nothing allocates. The row grows in place and is filled
    // from the back, share by share: a place is written only once what was
    // there has been moved, and the leaves before the first share stay.
    row_.resize(old_leaves + extra_leaves);
    size_t to = row_.size();     // the places from here on are filled
    size_t unread = old_leaves;  // the old leaves from here on are placed
    for (auto share = shares.rbegin(); share != shares.rend(); ++share) {
      // The untouched leaves after this share's leaf move up as a block.
      const size_t untouched = share->leaf == kNone ? 0 : share->leaf + 1;
      std::copy_backward(row_.begin() + static_cast<ptrdiff_t>(untouched),
                         row_.begin() + static_cast<ptrdiff_t>(unread),
                         row_.begin() + static_cast<ptrdiff_t>(to));
      to -= unread - untouched;
      Leaf* old = share->leaf == kNone ? nullptr : row_[share->leaf].leaf;
      const size_t more = share->pieces - (old == nullptr ? 0 : 1);
      for (size_t k = 0; k < more; ++k) fresh[k] = NewLeaf();
      MergeInto(old, fresh.data(), more, entries + share->begin, share->end - share->begin);
      for (size_t k = more; k-- > 0;) row_[--to] = Ref{fresh[k]->keys[0], fresh[k]};
      if (old != nullptr) row_[--to] = Ref{old->keys[0], old};
      unread = share->leaf == kNone ? 0 : share->leaf;
    }
    size_ += m;
  }

  // Calls fn(key, record) for every entry in ascending key order until fn
  // returns true; returns whether it did.
  template <typename Fn>
  bool AnyOf(Fn&& fn) const {
    for (const Ref& ref : row_) {
      const Leaf* leaf = ref.leaf;
      for (size_t j = 0; j < leaf->count; ++j) {
        if (fn(leaf->keys[j], leaf->records[j])) return true;
      }
    }
    return false;
  }

  void Clear() noexcept {
    std::vector<Ref>().swap(row_);
    leaves_.Clear();
    size_ = 0;
  }

 private:
  struct Leaf {
    size_t count;  // in use, from the front; never 0 in the row
    Key keys[kLeafCapacity];
    Record* records[kLeafCapacity];
  };
  struct Ref {
    Key low;  // == leaf->keys[0]
    Leaf* leaf;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The leaves n entries are spread over, each filled to about kLeafFill.
  static size_t Pieces(size_t n) { return (n + kLeafFill - 1) / kLeafFill; }

  // Room for n more leaves in the row and the pool.
  void Reserve(size_t n) {
    if (row_.size() + n > row_.capacity()) row_.reserve(std::max(row_.size() * 2, row_.size() + n));
    leaves_.Reserve(n);
  }

  // An empty leaf from the pool. Requires one reserved.
  Leaf* NewLeaf() noexcept {
    Leaf* leaf = new (leaves_.Take()) Leaf;
    leaf->count = 0;
    return leaf;
  }

  // The last leaf at or after `from` whose lowest key is not above key, or
  // `from` itself when key is below that leaf's lowest; requires a non-empty
  // row. Costs the logarithm of the distance, not of the row.
  size_t LeafAtOrBeforeFrom(size_t from, Key key) const {
    size_t step = 1;
    size_t hi = from + 1;  // the first candidate not yet known to be at or before key
    while (hi < row_.size() && !(key < row_[hi].low)) {
      from = hi;
      hi += step;
      step *= 2;
    }
    if (hi > row_.size()) hi = row_.size();
    auto it = std::upper_bound(row_.begin() + static_cast<ptrdiff_t>(from) + 1,
                               row_.begin() + static_cast<ptrdiff_t>(hi), key,
                               [](Key k, const Ref& ref) { return k < ref.low; });
    return static_cast<size_t>(it - row_.begin()) - 1;
  }

  // The last leaf whose lowest key is not above key; kNone when key is below
  // them all or the row is empty.
  size_t LeafAtOrBefore(Key key) const {
    auto it = std::upper_bound(row_.begin(), row_.end(), key,
                               [](Key k, const Ref& ref) { return k < ref.low; });
    return it == row_.begin() ? kNone : static_cast<size_t>(it - row_.begin()) - 1;
  }

  // Merges the entries of old (a leaf of the row, or null) with the m
  // entries and spreads the result evenly over old and the `more` fresh
  // leaves, in that order. Works from the back, so a position of old is
  // written only once the entry there has been read.
  static void MergeInto(Leaf* old, Leaf* const* fresh, size_t more, const Entry* entries,
                        size_t m) {
    const size_t count = old == nullptr ? 0 : old->count;
    const size_t n = more + (old == nullptr ? 0 : 1);
    auto piece = [old, fresh](size_t k) {
      return old == nullptr ? fresh[k] : k == 0 ? old : fresh[k - 1];
    };
    const size_t total = count + m;
    const size_t base = total / n;
    const size_t longer = total % n;  // the first `longer` pieces hold one more
    size_t a = count;                 // entries of old still to place
    size_t b = m;                     // entries of the batch still to place
    size_t k = n - 1;
    Leaf* out = piece(k);
    size_t offset = base + (k < longer ? 1 : 0);
    // Once the batch is placed and only old's first piece is left, the rest
    // of old is at its place already.
    while (b > 0 || (a > 0 && k > 0)) {
      if (offset == 0) {
        out = piece(--k);
        offset = base + (k < longer ? 1 : 0);
      }
      --offset;
      if (b == 0 || (a > 0 && entries[b - 1].key < old->keys[a - 1])) {
        --a;
        out->keys[offset] = old->keys[a];
        out->records[offset] = old->records[a];
      } else {
        --b;
        out->keys[offset] = entries[b].key;
        out->records[offset] = entries[b].record;
      }
    }
    for (size_t j = 0; j < n; ++j) piece(j)->count = base + (j < longer ? 1 : 0);
  }

  std::vector<Ref> row_;
  RecordSlots<Leaf> leaves_;
  size_t size_ = 0;
};

}  // namespace vexa::store

#endif  // VEXA_STORE_SORTED_INDEX_H_
