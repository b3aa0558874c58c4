#include "model/regressor_store.hpp"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tamrix::model {

namespace {

// A block holds 16 regressors of the size asked for, within these bounds.
constexpr std::size_t MIN_BLOCK_BYTES = std::size_t{1} << 20, MAX_BLOCK_BYTES = std::size_t{32} << 20;
// Regressors from this size on are worth huge pages (2 MiB each).
constexpr std::size_t HUGE_FROM_BYTES = std::size_t{64} << 10;
// Each regressor starts on a cache line.
constexpr std::size_t ALIGN = 8;

std::unique_ptr<double[], RegressorStore::Release> new_block(std::size_t bytes, bool huge) {
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A request only: without huge pages the block works the same.
    if (huge) (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)huge;
    void* p = ::operator new(bytes, std::align_val_t{64});
#endif
    return {static_cast<double*>(p), RegressorStore::Release{bytes}};
}

}  // namespace

void RegressorStore::Release::operator()(double* block) const {
#if defined(__linux__)
    munmap(block, bytes);
#else
    ::operator delete(block, std::align_val_t{64});
#endif
}

double* RegressorStore::room(std::size_t n) {
    const std::size_t take = (n + ALIGN - 1) / ALIGN * ALIGN;
    if (blocks_.empty() || used_ + take > blocks_.back().get_deleter().bytes / sizeof(double)) {
        const std::size_t bytes =
            std::max(take * sizeof(double), std::clamp(16 * take * sizeof(double), MIN_BLOCK_BYTES, MAX_BLOCK_BYTES));
        blocks_.push_back(new_block(bytes, n * sizeof(double) >= HUGE_FROM_BYTES));
        used_ = 0;
    }
    double* out = blocks_.back().get() + used_;
    used_ += take;
    return out;
}

void RegressorStore::record(std::size_t event, const std::vector<util::ValueVec>& x) {
    std::vector<std::span<const double>> kept;
    kept.reserve(x.size());
    for (const auto& r : x) {
        double* copy = room(r.size());
        std::copy(r.begin(), r.end(), copy);
        kept.emplace_back(copy, r.size());
    }
    by_event_[event] = std::move(kept);
}

const std::vector<std::span<const double>>* RegressorStore::find(std::size_t event) const {
    const auto it = by_event_.find(event);
    return it == by_event_.end() ? nullptr : &it->second;
}

}  // namespace tamrix::model
