// RecordSlots: the memory a table's records live in (and, apart, the leaves
// of its index). A record never moves: a slot keeps its address from the
// moment it is taken until it is freed or every block is released.
//
// Blocks come from two places. A table file is read straight into a block of
// its own size, which becomes the home of the records it holds (Adopt).
// Records added later go into further blocks, which grow from 16 records to
// 64 KiB and then stay at that size, so the slots made and not yet used are
// never more than one block. A freed slot goes on a free list threaded through
// the dead slots themselves and is handed out again before any new block is
// made; blocks are released only all together (Clear).
//
// Not safe for use from two threads at once: the owning table's lock covers
// it.
#ifndef VEXA_STORE_RECORD_SLOTS_H_
#define VEXA_STORE_RECORD_SLOTS_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace vexa::store {

template <typename Record>
class RecordSlots {
  // A free slot holds the address of the next free slot in its first bytes.
  static_assert(sizeof(Record) >= sizeof(void*), "a free slot must hold a link");
  // Blocks are arrays of char from new[], aligned for any type that needs no
  // more than the default; packed records need none.
  static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "blocks hold the type aligned");

 public:
  RecordSlots() = default;
  RecordSlots(const RecordSlots&) = delete;
  RecordSlots& operator=(const RecordSlots&) = delete;

  // Makes block, whose records lie back to back from its start, a block of
  // slots and returns its first record. Every one of its slots is taken: the
  // caller frees those it does not keep. Throws std::bad_alloc, with the
  // block freed and nothing else changed.
  Record* Adopt(std::unique_ptr<char[]> block) {
    blocks_.push_back(std::move(block));
    return reinterpret_cast<Record*>(blocks_.back().get());
  }

  // Makes sure that n slots can be taken without an allocation. Throws
  // std::bad_alloc; the blocks made before the failure stay, as free slots.
  void Reserve(size_t n) {
    while (free_count_ < n) AddBlock();
  }

  // A free slot, its bytes undefined. Requires a slot reserved (free_count()
  // > 0).
  Record* Take() noexcept {
    Record* slot = free_;
    const void* link = slot;
    std::memcpy(&free_, link, sizeof(free_));
    --free_count_;
    return slot;
  }

  // Reserve(1), then Take().
  Record* Allocate() {
    Reserve(1);
    return Take();
  }

  // Gives a slot back; its bytes are dead from then on.
  void Free(Record* slot) noexcept {
    void* link = slot;
    std::memcpy(link, &free_, sizeof(free_));
    free_ = slot;
    ++free_count_;
  }

  // Releases every block: no slot handed out is valid any more.
  void Clear() noexcept {
    std::vector<std::unique_ptr<char[]>>().swap(blocks_);
    free_ = nullptr;
    free_count_ = 0;
    next_block_ = kFirstBlock;
  }

  size_t free_count() const { return free_count_; }

 private:
  static constexpr size_t kFirstBlock = 16;
  static constexpr size_t kLastBlock = 65536 / sizeof(Record) > kFirstBlock ? 65536 / sizeof(Record)
                                                                            : kFirstBlock;

  // A new block, all of it free; its first slot is the first taken.
  void AddBlock() {
    std::unique_ptr<char[]> block(new char[next_block_ * sizeof(Record)]);
    blocks_.push_back(std::move(block));
    Record* first = reinterpret_cast<Record*>(blocks_.back().get());
    for (size_t i = next_block_; i-- > 0;) Free(first + i);
    next_block_ = next_block_ * 2 < kLastBlock ? next_block_ * 2 : kLastBlock;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  Record* free_ = nullptr;
  size_t free_count_ = 0;
  size_t next_block_ = kFirstBlock;
};

}  // namespace vexa::store

#endif  // VEXA_STORE_RECORD_SLOTS_H_
