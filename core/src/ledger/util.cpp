/*
 * Path-wise helpers over value vectors for the ledger's choices and cashflows. A shared length
 * check and a win loop built on util::choice_wins feed update_choice, which writes the event index
 * into the choice vector, and win_mask, which marks the same winning paths as true. filter and
 * zero_where apply a bool mask to values path by path.
 */
#include "ledger/util.hpp"

#include "util/internal_error.hpp"

namespace tamrix::ledger {

using util::bcast;
using util::ValueVec;

namespace {

// A one-entry value is broadcast to every path, so both lengths n and 1 pass: with n = 4, sizes 4
// and 1 are accepted and size 2 throws.
void check_broadcast(std::size_t n, const ValueVec& value) {
    if (value.size() != n && value.size() != 1) throw InternalError(util::length_mismatch_text(n, value.size()));
}

// Calls on_win(i) for every entry where value (broadcast) wins the choice
// against pv (util::choice_wins, the rule that also sets the track's value).
template <class F>
void for_each_win(const ValueVec& pv, const ValueVec& value, bool is_max, F on_win) {
    // Checked here as well, so win_mask gets the length check that update_choice does itself
    // before the loop.
    check_broadcast(pv.size(), value);
    for (std::size_t i = 0; i < pv.size(); ++i)
        if (util::choice_wins(is_max, bcast(value, i), pv[i])) on_win(i);
}

}  // namespace

std::expected<void, LedgerError> update_choice(const ValueVec& pv, ChoiceVec& choice, const ValueVec& value,
                                               const timetable::Op& op, std::uint64_t index) {
    // Both length checks throw before the op is checked, so a non-choice op with mismatched
    // lengths gives InternalError rather than UnknownOp.
    if (pv.size() != choice.size()) throw InternalError(util::length_mismatch_text(pv.size(), choice.size()));
    check_broadcast(pv.size(), value);
    if (!op.is_choice()) return std::unexpected(LedgerError::unknown_op(op.text()));
    for_each_win(pv, value, op.is_max(), [&](std::size_t i) { choice[i] = index; });
    return {};
}

// The output follows the mask's length, so a one-entry value is copied into every true slot, and
// false slots read 0.0.
ValueVec filter(const std::vector<bool>& mask, const ValueVec& value) {
    check_broadcast(mask.size(), value);
    ValueVec out(mask.size(), 0.0);
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out[i] = bcast(value, i);
    return out;
}

std::vector<bool> win_mask(const ValueVec& pv, const ValueVec& value, const timetable::Op& op) {
    if (!op.is_choice()) throw InternalError("win_mask needs a Max or Min op, got '" + op.text() + "'");
    std::vector<bool> mask(pv.size(), false);
    for_each_win(pv, value, op.is_max(), [&](std::size_t i) { mask[i] = true; });
    return mask;
}

void zero_where(const std::vector<bool>& mask, ValueVec& value) {
    if (mask.size() != value.size()) throw InternalError(util::length_mismatch_text(mask.size(), value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
        if (mask[i]) value[i] = 0.0;
}

}  // namespace tamrix::ledger
