#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace tamrix::util {

// An allocator that maps large blocks on their own, aligned to and advised for
// transparent huge pages: a million events' graph or a walk's regressors then
// cost a few dozen page faults instead of tens of thousands. Small blocks come
// from operator new.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < 2 * HUGE_PAGE) return static_cast<T*>(::operator new(bytes));
        const std::size_t size = rounded(bytes);
        // One huge page more than needed, the unaligned ends given back.
        void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        if (aligned > start) munmap(raw, aligned - start);
        if (const std::size_t tail = start + size + HUGE_PAGE - (aligned + size); tail > 0)
            munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < 2 * HUGE_PAGE) {
            ::operator delete(p);
            return;
        }
        munmap(p, rounded(bytes));
    }

    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
};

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
