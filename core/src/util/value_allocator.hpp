#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace tamrix::util {

// operator new, with long blocks advised for transparent huge pages as NumPy
// advises its own arrays: a million paths' vector then faults in a few 2 MB
// pages instead of two thousand 4 kB ones, each time the C library's heap has
// given the memory back to the system.
template <class T>
struct ValueAllocator {
    using value_type = T;
    static constexpr std::size_t HUGE_FROM = std::size_t{4} << 20;

    ValueAllocator() = default;
    template <class U>
    ValueAllocator(const ValueAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        void* p = ::operator new(bytes);
#ifdef MADV_HUGEPAGE
        if (bytes >= HUGE_FROM) {
            // The whole pages inside the block; advice only: failure is harmless.
            constexpr std::uintptr_t page = 4096;
            const auto start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
            const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
            madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
        }
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    friend bool operator==(const ValueAllocator&, const ValueAllocator&) { return true; }
};

}  // namespace tamrix::util
