/*
 * Keeps a Ledger's cashflow records by track and event. It covers inserting a payment, zeroing the
 * paths a choice gave up, and scaling every recorded cashflow of a track by a weight vector.
 */
#include "ledger/ledger.hpp"
#include "ledger/util.hpp"
#include "util/internal_error.hpp"

namespace tamrix::ledger {

std::expected<void, LedgerError> Ledger::cf_insert(std::uint64_t event, std::uint64_t track,
                                                   const ValueVec& cashflow) {
    ValueVec copy;
    // A one-entry cashflow is repeated across every path. Any other length is rejected with an
    // error naming the track.
    if (cashflow.size() == size_)
        copy = cashflow;
    else if (cashflow.size() == 1)
        copy.assign(size_, cashflow[0]);
    else
        return std::unexpected(LedgerError::track_not_found(track));
    // A second insert for the same track and event replaces the earlier one.
    cashflows_[track][event] = std::move(copy);
    return {};
}

void Ledger::cf_mask(std::uint64_t track, const std::vector<bool>& mask) {
    const auto it = cashflows_.find(track);
    if (it == cashflows_.end()) return;
    for (auto& [event, cf] : it->second) zero_where(mask, cf);
}

void Ledger::cf_scale(std::uint64_t track, const ValueVec& scale) {
    const auto it = cashflows_.find(track);
    if (it == cashflows_.end()) return;
    // Every recorded event of the track is scaled; a track with no records is left alone.
    for (auto& [event, cf] : it->second) {
        if (scale.size() != cf.size() && scale.size() != 1)
            throw InternalError(util::length_mismatch_text(cf.size(), scale.size()));
        (void)util::mul_into(cf, scale);  // lengths checked above
    }
}

}  // namespace tamrix::ledger
