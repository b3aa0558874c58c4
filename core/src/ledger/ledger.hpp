#pragma once
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "ledger/error.hpp"
#include "ledger/stats.hpp"
#include "timetable/op.hpp"
#include "util/values.hpp"

namespace tamrix::ledger {

using util::ValueVec;

// Bits of the flag word.
inline constexpr std::uint32_t FLAG_PV_VEC = 1;
inline constexpr std::uint32_t FLAG_CHOICES = 2;
inline constexpr std::uint32_t FLAG_CASHFLOW = 8;

// track key -> (event row -> cashflow vector of `size` entries)
using CashflowMap = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, ValueVec>>;

// Present values per track, folded backward event by event, with the optional
// choice and cashflow records. Every stored vector has `size` entries; incoming
// values have `size` entries or one (broadcast). Other lengths are a
// programming error (InternalError).
class Ledger {
public:
    explicit Ledger(std::size_t size) : size_(size) {}

    std::size_t size() const { return size_; }
    std::expected<const ValueVec*, LedgerError> pv_vec(std::uint64_t track) const;
    const std::unordered_map<std::uint64_t, ValueVec>& pvs_by_track() const {
        spread_uniform();
        return pvs_;
    }
    std::unordered_map<std::uint64_t, ValueVec>& pvs_by_track_mut() {
        spread_uniform();
        last_ = {};
        return pvs_;
    }

    // Folds `value` into the track by the op. The owned form may reuse the
    // value's storage for a track met for the first time; the borrowed form
    // reads `value` (which may be another track's vector, or the track's own);
    // the scalar form is a one-entry value without a vector.
    std::expected<void, LedgerError> one_track_event(const timetable::Op& op, std::uint64_t track, ValueVec value,
                                                     std::uint64_t event, std::uint32_t flags);
    std::expected<void, LedgerError> one_track_ref(const timetable::Op& op, std::uint64_t track,
                                                   const ValueVec& value, std::uint64_t event, std::uint32_t flags);
    std::expected<void, LedgerError> one_track_scalar(const timetable::Op& op, std::uint64_t track, double value,
                                                      std::uint64_t event, std::uint32_t flags);
    // A choice decided elsewhere (e.g. by regression): the track takes `value`
    // where mask is true and keeps its own value elsewhere, with the choice
    // and cashflow records of a choice.
    void choose_where(std::uint64_t track, const ValueVec& value, const std::vector<unsigned char>& mask,
                      std::uint64_t event, std::uint32_t flags);
    std::expected<void, LedgerError> one_track_weights(ValueVec weight, std::uint64_t track, ValueVec value,
                                                       std::uint64_t event, std::uint32_t flags);

    std::expected<void, LedgerError> cf_insert(std::uint64_t event, std::uint64_t track, const ValueVec& cashflow);
    void cf_mask(std::uint64_t track, const std::vector<bool>& mask);
    void cf_scale(std::uint64_t track, const ValueVec& scale);

    const ChoiceMap& choices() const { return choices_; }
    const CashflowMap& cashflows() const { return cashflows_; }
    ChoiceMap take_choices();
    CashflowMap take_cashflows();

private:
    // A track whose only values so far were single numbers holds one entry
    // (with more than one path) until a vector comes: an owned vector then
    // takes the number in place, sparing a fresh vector and one pass.
    bool is_uniform(const ValueVec& pv) const { return size_ > 1 && pv.size() == 1; }
    // Every uniform track spread to the ledger's size, for readers of whole tracks.
    void spread_uniform() const;
    ValueVec& pv_or_zeros(std::uint64_t track);
    // The track's vector at the ledger's size (a uniform track is spread);
    // InternalError for any other length.
    ValueVec& checked_size(std::uint64_t track, ValueVec& pv) const;
    // A new track's first value folded onto zeros in one pass; false when the
    // flags need the zeros materialised or the value cannot be taken over.
    bool start_track(const timetable::Op& op, std::uint64_t track, const ValueVec& value, ValueVec* owned,
                     std::uint32_t flags);
    std::expected<void, LedgerError> fold(const timetable::Op& op, std::uint64_t track, const ValueVec& value,
                                          ValueVec* owned, std::uint64_t event, std::uint32_t flags);
    // An add into a uniform track, done without spreading it: a number adds to
    // the number, an owned vector takes the number in place. False when the op,
    // the flags or a borrowed vector need the track spread.
    bool fold_into_owned(const timetable::Op& op, ValueVec& pv, const ValueVec& value, ValueVec* owned,
                         std::uint32_t flags);

    mutable std::unordered_map<std::uint64_t, ValueVec> pvs_;  // mutable: readers spread uniform tracks
    mutable std::size_t uniform_ = 0;                          // tracks that may be uniform
    ChoiceMap choices_;
    CashflowMap cashflows_;
    std::size_t size_;
    ValueVec scalar_{0.0};  // the one entry of one_track_scalar
    // The track found last, so that a run of events on one track skips the
    // lookup. A copy starts without it: the pointer leads into the original's map.
    struct LastFound {
        std::uint64_t track = 0;
        ValueVec* pv = nullptr;
        LastFound() = default;
        LastFound(const LastFound&) {}
        LastFound& operator=(const LastFound&) {
            pv = nullptr;
            return *this;
        }
    } last_;
};

}  // namespace tamrix::ledger
