// Overwriting memory that held a secret (a password, a login frame) before it
// is freed or used again, in a way the compiler may not drop as a dead store:
// OPENSSL_cleanse on POSIX, SecureZeroMemory on Windows.
//
// WipingAllocator gives a std::vector (or any container) the same on every
// release of its storage: a reallocation as it grows, a shrink, its end. What
// stays in a buffer that is kept and reused is the owner's to wipe once it is
// no longer needed (see SecureWipe).
#ifndef VEXA_PORT_SECURE_WIPE_H_
#define VEXA_PORT_SECURE_WIPE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace vexa::port {

// Sets `size` bytes at `data` to zero. `data` may be null when `size` is 0.
void SecureWipe(void* data, size_t size) noexcept;

// Wipes the text and its whole buffer, then empties it.
inline void SecureWipe(std::string* text) noexcept {
  SecureWipe(text->data(), text->capacity());
  text->clear();
}

// std::allocator that wipes every block before it gives it back.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vexa::port

#endif  // VEXA_PORT_SECURE_WIPE_H_
