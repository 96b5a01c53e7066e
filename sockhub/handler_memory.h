// Memory for the asynchronous operations of the transport: each kind of
// operation (a connection's read, its write, its connect, its timer wait, the
// I/O thread's wake-up) has one slot of its own, reused by every operation of
// that kind, since at most one of each is ever outstanding. Starting one then
// allocates nothing, and so cannot fail for lack of memory; it also saves the
// allocator's time on every read and write.
#ifndef VEXA_SOCKHUB_HANDLER_MEMORY_H_
#define VEXA_SOCKHUB_HANDLER_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <new>

namespace sockhub {

// The alignment of a slot's block: more than any operation of ours needs. A
// number, not alignof(std::max_align_t): MinGW's headers define max_align_t
// with 8- or 16-byte alignment depending on which header comes first, and a
// class containing a slot would then have two layouts in one program (one
// translation unit allocating fewer bytes than another's constructor fills).
inline constexpr size_t kSlotAlignment = 16;

// One block of memory for one operation at a time. An operation that does
// not fit, or that comes while the block is taken, gets memory from the heap
// instead (which may throw std::bad_alloc), so the slot is an optimisation and
// never a limit. Taking and giving back are ordered by whoever starts the
// operations (one thread, or a flag that lets one start at a time).
class HandlerSlot {
 public:
  HandlerSlot() = default;
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  void* Allocate(size_t size) {
    if (size <= sizeof(storage_) && !taken_.exchange(true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size);
  }

  void Deallocate(void* p) {
    if (p == storage_) {
      taken_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  // Large enough for every operation of the transport with its handler.
  alignas(kSlotAlignment) unsigned char storage_[512];
  std::atomic<bool> taken_{false};
};

// The allocator that hands an operation its slot. Bind it to a handler with
// asio::bind_allocator.
template <typename T>
class SlotAllocator {
 public:
  using value_type = T;

  explicit SlotAllocator(HandlerSlot& slot) noexcept : slot_(&slot) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot_(other.slot_) {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= kSlotAlignment, "an operation needs more alignment");
    return static_cast<T*>(slot_->Allocate(sizeof(T) * n));
  }
  void deallocate(T* p, size_t) noexcept { slot_->Deallocate(p); }

  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const noexcept {
    return slot_ == other.slot_;
  }
  template <typename U>
  bool operator!=(const SlotAllocator<U>& other) const noexcept {
    return slot_ != other.slot_;
  }

 private:
  template <typename>
  friend class SlotAllocator;
  HandlerSlot* slot_;
};

}  // namespace sockhub

#endif  // VEXA_SOCKHUB_HANDLER_MEMORY_H_
