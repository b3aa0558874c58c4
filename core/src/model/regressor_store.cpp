#include "model/regressor_store.hpp"

#include <algorithm>
#include <new>

#include "util/huge_pages.hpp"

namespace tamrix::model {

namespace {

// A block holds 16 regressors of the size asked for, within these bounds.
constexpr std::size_t MIN_BLOCK_BYTES = std::size_t{1} << 20, MAX_BLOCK_BYTES = std::size_t{32} << 20;
// Regressors start a multiple of 64 bytes apart (on cache lines in huge-page blocks).
constexpr std::size_t ALIGN = 8;

std::unique_ptr<double[], RegressorStore::Release> new_block(std::size_t bytes) {
    const std::size_t n = bytes / sizeof(double);
    return {util::HugePageAllocator<double>().allocate(n), RegressorStore::Release{bytes}};
}

}  // namespace

void RegressorStore::Release::operator()(double* block) const {
    util::HugePageAllocator<double>().deallocate(block, bytes / sizeof(double));
}

double* RegressorStore::room(std::size_t n) {
    const std::size_t take = (n + ALIGN - 1) / ALIGN * ALIGN;
    if (blocks_.empty() || used_ + take > blocks_.back().get_deleter().bytes / sizeof(double)) {
        const std::size_t bytes =
            std::max(take * sizeof(double), std::clamp(16 * take * sizeof(double), MIN_BLOCK_BYTES, MAX_BLOCK_BYTES));
        blocks_.push_back(new_block(bytes));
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
    if (by_event_.empty()) return nullptr;  // most walks record none: no hashing per event
    const auto it = by_event_.find(event);
    return it == by_event_.end() ? nullptr : &it->second;
}

}  // namespace tamrix::model
