// SortedIndex: the ordered map of a table, from a key to the address of its
// record, kept as a row of small sorted leaves. The index holds addresses
// only; the records stay where RecordSlots put them, so changing the index
// never moves a record.
//
// A leaf holds up to kLeafCapacity keys in ascending order beside their
// records' addresses; the row holds each leaf's lowest key, in order. A
// lookup is a binary search of the row and one of a leaf; an insertion moves
// at most one leaf's entries, and a full leaf splits in two. Entries added in
// ascending order (a table file, a batch past the end) fill leaves whole, and
// a batch of new keys is merged in one pass over the leaves it falls in.
//
// Exceptions: every operation that allocates throws std::bad_alloc with the
// index unchanged; lookups, removal and walks never allocate. Not safe for use
// from two threads at once: the owning table's lock covers it.
#ifndef VEXA_STORE_SORTED_INDEX_H_
#define VEXA_STORE_SORTED_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vexa::store {

template <typename Key, typename Record>
class SortedIndex {
 public:
  struct Entry {
    Key key;
    Record* record;
  };

  static constexpr size_t kLeafCapacity = 128;

  SortedIndex() = default;
  ~SortedIndex() { Clear(); }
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

  // Makes room in the row for n more entries added in ascending order, so
  // that only their leaves remain to be allocated.
  void ReserveForAppend(size_t n) { row_.reserve(row_.size() + n / kLeafCapacity + 1); }

  // Adds key, which must be greater than every key held.
  void Append(Key key, Record* record) {
    if (row_.empty() || row_.back().leaf->count == kLeafCapacity) {
      if (row_.size() == row_.capacity()) row_.reserve(row_.empty() ? 4 : row_.size() * 2);
      LeafPtr fresh(new Leaf);
      fresh->count = 0;
      row_.push_back(Ref{key, fresh.release()});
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
      if (row_.size() == row_.capacity()) row_.reserve(row_.size() * 2);
      LeafPtr upper(new Leaf);
      constexpr size_t kHalf = kLeafCapacity / 2;
      std::copy(leaf->keys + kHalf, leaf->keys + kLeafCapacity, upper->keys);
      std::copy(leaf->records + kHalf, leaf->records + kLeafCapacity, upper->records);
      upper->count = kLeafCapacity - kHalf;
      leaf->count = kHalf;
      row_.insert(row_.begin() + static_cast<ptrdiff_t>(i) + 1, Ref{upper->keys[0], upper.get()});
      Leaf* half = upper.release();
      if (!(key < half->keys[0])) {
        ++i;
        leaf = half;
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
      delete leaf;
      row_.erase(row_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      row_[i].low = leaf->keys[0];
    }
    return record;
  }

  // Adds the m entries, whose keys are strictly ascending and none of them
  // held, in one pass: each leaf they fall in is merged with its share once,
  // and splits into as many evenly filled leaves as the result needs.
  void Merge(const Entry* entries, size_t m) {
    if (m == 0) return;
    // Where each share goes, and the leaves it needs: all of it planned and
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
      for (size_t e = 0; e < m;) {
        size_t i = LeafAtOrBefore(entries[e].key);
        if (i == kNone) i = 0;
        size_t end = m;
        if (i + 1 < row_.size()) {
          const Key next = row_[i + 1].low;
          end = static_cast<size_t>(
              std::lower_bound(entries + e, entries + m, next,
                               [](const Entry& a, Key b) { return a.key < b; }) -
              entries);
        }
        const size_t pieces = Pieces(row_[i].leaf->count + (end - e));
        shares.push_back(Share{i, e, end, pieces});
        extra_leaves += pieces - 1;
        e = end;
      }
    }
    std::vector<LeafPtr> fresh;
    fresh.reserve(extra_leaves);
    for (size_t n = 0; n < extra_leaves; ++n) fresh.emplace_back(new Leaf);
    std::vector<Ref> row;
    row.reserve(row_.size() + extra_leaves);

    // From here on nothing allocates.
    LeafPtr* next_fresh = fresh.data();
    auto share = shares.begin();
    for (size_t i = 0; i < row_.size() || share != shares.end(); ++i) {
      if (share == shares.end() || (share->leaf != kNone && share->leaf != i)) {
        row.push_back(row_[i]);
        continue;
      }
      Leaf* old = share->leaf == kNone ? nullptr : row_[i].leaf;
      const size_t more = share->pieces - (old == nullptr ? 0 : 1);
      MergeInto(old, next_fresh, more, entries + share->begin, share->end - share->begin);
      if (old != nullptr) row.push_back(Ref{old->keys[0], old});
      for (size_t k = 0; k < more; ++k) {
        Leaf* leaf = next_fresh[k].release();
        row.push_back(Ref{leaf->keys[0], leaf});
      }
      next_fresh += more;
      ++share;
    }
    row_.swap(row);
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
    for (const Ref& ref : row_) delete ref.leaf;
    std::vector<Ref>().swap(row_);
    size_ = 0;
  }

 private:
  struct Leaf {
    size_t count;  // in use, from the front; never 0 in the row
    Key keys[kLeafCapacity];
    Record* records[kLeafCapacity];
  };
  using LeafPtr = std::unique_ptr<Leaf>;
  struct Ref {
    Key low;  // == leaf->keys[0]
    Leaf* leaf;
  };

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The leaves n entries fill.
  static size_t Pieces(size_t n) { return (n + kLeafCapacity - 1) / kLeafCapacity; }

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
  static void MergeInto(Leaf* old, LeafPtr* fresh, size_t more, const Entry* entries, size_t m) {
    const size_t count = old == nullptr ? 0 : old->count;
    const size_t n = more + (old == nullptr ? 0 : 1);
    auto piece = [old, fresh](size_t k) {
      return old == nullptr ? fresh[k].get() : k == 0 ? old : fresh[k - 1].get();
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
  size_t size_ = 0;
};

}  // namespace vexa::store

#endif  // VEXA_STORE_SORTED_INDEX_H_
