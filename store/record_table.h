// RecordTable: one table of the store (contacts, groups or playmates), an
// ordered map from a key to a fixed-size record whose own bytes carry the key.
// The records live in RecordSlots and never move while they are in the table;
// the order lives in a SortedIndex of their addresses.
//
// Lifetime of a record's address: from the operation that stored the record
// until the key is erased or the table cleared. Storing over a key that is
// held (Assign, a load, a batch) writes into the record that is there, which
// keeps its address.
//
// Exceptions: an operation that must allocate throws std::bad_alloc; each
// says what it leaves. Lookups, erasing, clearing and walks never allocate.
// Not safe for use from two threads at once: the store's lock covers it.
#ifndef VEXA_STORE_RECORD_TABLE_H_
#define VEXA_STORE_RECORD_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "store/record_slots.h"
#include "store/sorted_index.h"

namespace vexa::store {

// kKeyOffset: where a record's key lies in its bytes. Keys compare as Key
// does (signed for groups).
template <typename Key, typename Record, size_t kKeyOffset>
class RecordTable {
 public:
  static_assert(kKeyOffset + sizeof(Key) <= sizeof(Record), "the key lies in the record");

  static constexpr size_t kRecordSize = sizeof(Record);

  RecordTable() = default;
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // The key carried by a record's bytes (any alignment).
  static Key KeyOf(const void* record) {
    Key key;
    std::memcpy(&key, static_cast<const char*>(record) + kKeyOffset, sizeof(key));
    return key;
  }

  size_t size() const { return index_.size(); }

  Record* Find(Key key) const noexcept { return index_.Find(key); }

  // Stores a copy of the whole record under its own key: over the record held
  // under it, or as a new one. Returns the stored record. Throws with the
  // table unchanged.
  Record* Assign(const Record& record) {
    const Key key = KeyOf(&record);
    if (Record* held = index_.Find(key)) {
      std::memmove(held, &record, sizeof(Record));
      return held;
    }
    return InsertNew(key, [&record](Record* slot) { std::memcpy(slot, &record, sizeof(Record)); });
  }

  // Stores a new record under key, which must not be held; fill(slot) writes
  // all of it and must not throw. Throws with the table unchanged.
  template <typename Fill>
  Record* InsertNew(Key key, Fill&& fill) {
    Record* slot = slots_.Allocate();
    fill(slot);
    try {
      index_.Insert(key, slot);
    } catch (...) {
      slots_.Free(slot);
      throw;
    }
    return slot;
  }

  // Removes the record held under key; false when there is none.
  bool Erase(Key key) noexcept {
    Record* record = index_.Erase(key);
    if (record == nullptr) return false;
    slots_.Free(record);
    return true;
  }

  // Empties the table and releases its memory.
  void Clear() noexcept {
    index_.Clear();
    slots_.Clear();
  }

  // Calls fn(const Record&) for each record in ascending key order until it
  // returns true; returns whether it did.
  template <typename Fn>
  bool AnyOf(Fn&& fn) const {
    return index_.AnyOf([&fn](Key, const Record* record) { return fn(*record); });
  }

  // Calls fn(key, const Record&) for each record in ascending key order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    index_.AnyOf([&fn](Key key, const Record* record) {
      fn(key, *record);
      return false;
    });
  }

  // Loads a table file of `count` whole records (at most) into block, which
  // has room for them and becomes the home of the records it gives the
  // table. read(buffer, n, &got) reads the file's next n bytes into buffer,
  // or what is left of them; false on a read error.
  //
  // Each record that keep(record) accepts is stored under its key, in file
  // order, so the later of two with one key wins, and a record already held
  // under a key takes the file's bytes in its place. Records in ascending key
  // order, as this store writes them, go into the index in one linear pass;
  // any other order is loaded record by record. Into an empty table the file
  // is read in pieces of about kLoadPiece bytes, each indexed while it is
  // still in the processor's cache; into one that holds records, whole,
  // before any is stored.
  //
  // False when a read failed: the table is then as it was. Throws with the
  // records before the failure stored.
  template <typename Read, typename Keep>
  bool Load(std::unique_ptr<char[]> block, size_t count, Read&& read, Keep&& keep) {
    if (count == 0) return true;
    const bool was_empty = index_.empty();
    Record* first = slots_.Adopt(std::move(block));
    char* bytes = reinterpret_cast<char*>(first);
    const size_t piece = was_empty ? std::max<size_t>(1, kLoadPiece / sizeof(Record)) : count;
    size_t arrived = 0;  // bytes read
    size_t stored = 0;   // records stored or freed
    try {
      if (was_empty) index_.ReserveForAppend(count);
      for (;;) {
        const size_t want = std::min(piece, count - arrived / sizeof(Record)) * sizeof(Record);
        size_t got = 0;
        const bool ok = want == 0 || read(bytes + arrived, want, &got);
        if (!ok) {
          if (was_empty) {
            Clear();
          } else {
            for (; stored < count; ++stored) slots_.Free(first + stored);
          }
          return false;
        }
        arrived += got;
        for (const size_t whole = arrived / sizeof(Record); stored < whole; ++stored) {
          StoreLoaded(first + stored, keep);
        }
        if (got < want || want == 0) break;  // the end of the file, or of the block
      }
    } catch (...) {
      for (; stored < count; ++stored) slots_.Free(first + stored);
      throw;
    }
    // A file shorter than its size said leaves slots that received nothing.
    for (; stored < count; ++stored) slots_.Free(first + stored);
    return true;
  }

  // The same for records that are in block already.
  template <typename Keep>
  void Load(std::unique_ptr<char[]> block, size_t count, Keep&& keep) {
    auto there = [](char*, size_t n, size_t* got) {
      *got = n;
      return true;
    };
    Load(std::move(block), count, there, keep);
  }

  // Merges `count` records of kPrefix bytes each, lying back to back at bytes
  // (any alignment), as applying them one by one in order would: a held key's
  // record takes the first kPrefix bytes of each of its records in turn and
  // keeps the rest of its bytes; a new key gets a record of the last of its
  // records followed by zero bytes. Held keys are written straight from
  // bytes; the new keys are sorted and merged into the index in one pass.
  // Throws with every held key merged and none of the new ones stored.
  template <size_t kPrefix>
  void MergePrefixes(const uint8_t* bytes, size_t count) {
    static_assert(kKeyOffset + sizeof(Key) <= kPrefix && kPrefix <= sizeof(Record));
    struct Fresh {
      Key key;
      size_t at;  // index of the record in the batch
    };
    std::vector<Fresh> fresh;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* record = bytes + i * kPrefix;
      const Key key = KeyOf(record);
      if (Record* held = index_.Find(key)) {
        std::memcpy(held, record, kPrefix);
        continue;
      }
      if (fresh.empty()) fresh.reserve(count - i);
      fresh.push_back(Fresh{key, i});
    }
    if (fresh.empty()) return;

    // By key, and within one key in batch order; then the last of each key.
    auto before = [](const Fresh& x, const Fresh& y) {
      return x.key < y.key || (!(y.key < x.key) && x.at < y.at);
    };
    if (!std::is_sorted(fresh.begin(), fresh.end(), before)) {
      std::sort(fresh.begin(), fresh.end(), before);
    }
    size_t n = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i + 1 < fresh.size() && !(fresh[i].key < fresh[i + 1].key)) continue;
      fresh[n++] = fresh[i];
    }

    std::vector<typename Index::Entry> entries;
    entries.reserve(n);
    slots_.Reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Record* slot = slots_.Take();
      char* p = reinterpret_cast<char*>(slot);
      std::memcpy(p, bytes + fresh[i].at * kPrefix, kPrefix);
      std::memset(p + kPrefix, 0, sizeof(Record) - kPrefix);
      entries.push_back(typename Index::Entry{fresh[i].key, slot});
    }
    try {
      index_.Merge(entries.data(), n);
    } catch (...) {
      for (const auto& entry : entries) slots_.Free(entry.record);
      throw;
    }
  }

 private:
  using Index = SortedIndex<Key, Record>;

  // A piece of a file that stays in a core's own cache while it is indexed.
  static constexpr size_t kLoadPiece = 256 * 1024;

  // One record of a load (see Load). Throws with the record neither stored
  // nor freed.
  template <typename Keep>
  void StoreLoaded(Record* record, Keep& keep) {
    if (!keep(*record)) {
      slots_.Free(record);
      return;
    }
    const Key key = KeyOf(record);
    if (index_.empty() || index_.back_key() < key) {
      index_.Append(key, record);
    } else if (Record* held = index_.Find(key)) {
      std::memcpy(held, record, sizeof(Record));
      slots_.Free(record);
    } else {
      index_.Insert(key, record);
    }
  }

  RecordSlots<Record> slots_;
  Index index_;
};

}  // namespace vexa::store

#endif  // VEXA_STORE_RECORD_TABLE_H_
