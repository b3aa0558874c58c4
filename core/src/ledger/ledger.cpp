/*
 * Folds event values into a Ledger's per-track present values and, when the flags ask, also
 * records cashflows and the choices taken. A track holds either a full vector of the ledger's size
 * or, after a scalar start, a one-entry vector counted in uniform_. checked_size and
 * spread_uniform expand such a track before it is read as a full vector. fold is the common path:
 * it starts a new track, adds into a one-entry track cheaply, or falls through to cashflow and
 * choice recording and then timetable::apply.
 */
#include "ledger/ledger.hpp"

#include <utility>

#include "ledger/util.hpp"
#include "util/internal_error.hpp"

namespace tamrix::ledger {

namespace {

// A one-entry zero: the right to walk away for nothing, which pays no cashflow.
bool is_single_zero(const ValueVec& v) { return v.size() == 1 && v[0] == 0.0; }

ValueVec one_minus(const ValueVec& w) { return util::add(ValueVec{1.0}, util::scaled(w, -1.0)); }

// Incoming vectors have the ledger's size or one entry.
void check_operand(std::size_t size, const ValueVec& v) {
    // Other lengths throw InternalError rather than returning a LedgerError.
    if (v.size() != size && v.size() != 1) throw InternalError(util::length_mismatch_text(size, v.size()));
}

}  // namespace

void Ledger::spread_uniform() const {
    // uniform_ counts the one-entry tracks made by start_track; zero means there is nothing to
    // spread.
    if (uniform_ == 0) return;
    for (auto& [track, pv] : pvs_)
        if (is_uniform(pv)) pv.assign(size_, pv[0]);
    uniform_ = 0;
}

ValueVec& Ledger::checked_size(std::uint64_t track, ValueVec& pv) const {
    // Expands a one-entry track on demand before checking its size; uniform_ is left as it is.
    if (is_uniform(pv)) pv.assign(size_, pv[0]);
    if (pv.size() != size_)
        throw InternalError("Track " + std::to_string(track) + " holds " + std::to_string(pv.size()) +
                            " entries instead of " + std::to_string(size_));
    return pv;
}

ValueVec& Ledger::pv_or_zeros(std::uint64_t track) {
    auto [it, inserted] = pvs_.try_emplace(track);
    // A missing track starts as size_ zeros, the value every op folds onto.
    if (inserted) it->second.assign(size_, 0.0);
    return checked_size(track, it->second);
}

std::expected<const ValueVec*, LedgerError> Ledger::pv_vec(std::uint64_t track) const {
    const auto it = pvs_.find(track);
    // An unknown track is an error value, not an exception. A found track is expanded to full size
    // before its address is handed out.
    if (it == pvs_.end()) return std::unexpected(LedgerError::track_not_found(track));
    return &checked_size(track, it->second);
}

namespace {

// Calls f with the function that folds a track's first value onto zeros under
// the op: 0 + v, or v where it wins the choice against 0 (the arithmetic of
// folding into zeros).
template <class F>
auto with_first(const timetable::Op& op, F f) {
    if (op.is_add()) return f([](double v) { return 0.0 + v; });
    // For max, -2 folds to 0 and 3 stays 3, as if v had been chosen against an existing zero. An
    // op that is neither add nor max takes the other side of choice_wins.
    if (op.is_max()) return f([](double v) { return util::choice_wins(true, v, 0.0) ? v : 0.0; });
    return f([](double v) { return util::choice_wins(false, v, 0.0) ? v : 0.0; });
}

}  // namespace

bool Ledger::start_track(const timetable::Op& op, std::uint64_t track, const ValueVec& value, ValueVec* owned,
                         std::uint32_t flags) {
    // With either flag, or an op that is neither add nor a choice, nothing is created and fold
    // takes the general path over a zero track.
    if ((flags & (FLAG_CASHFLOW | FLAG_CHOICES)) || !(op.is_add() || op.is_choice())) return false;
    with_first(op, [&](auto first) {
        // A one-entry value on many paths starts a one-entry track, counted in uniform_, instead
        // of size_ copies.
        if (value.size() == 1 && size_ > 1) {
            pvs_.try_emplace(track, 1, first(value[0]));
            ++uniform_;
        } else if (value.size() == 1) {
            pvs_.try_emplace(track, size_, first(value[0]));
        } else if (!owned) {
            // Borrowed values are mapped into a new vector. value has size_ entries here, because
            // fold ran check_operand first.
            pvs_.try_emplace(track, util::mapped(value.data(), size_, first));
        } else {
            // Folded in place into the value's own storage, which the track takes over.
            double* v = owned->data();
            for (std::size_t i = 0; i < size_; ++i) v[i] = first(v[i]);
            // The caller's vector is left moved-from.
            pvs_.try_emplace(track, std::move(*owned));
        }
    });
    return true;
}

std::expected<void, LedgerError> Ledger::fold(const timetable::Op& op, std::uint64_t track, const ValueVec& value,
                                              ValueVec* owned, std::uint64_t event, std::uint32_t flags) {
    check_operand(size_, value);
    const auto found = pvs_.find(track);
    // A track that was started directly needs no apply step.
    if (found == pvs_.end() && start_track(op, track, value, owned, flags)) return {};
    // An add into a one-entry track is done without spreading it whenever fold_into_owned can
    // manage it.
    if (found != pvs_.end() && is_uniform(found->second) && fold_into_owned(op, found->second, value, owned, flags))
        return {};
    // Every other case works on a full-size vector, creating zeros if the track is new.
    ValueVec& pv = found != pvs_.end() ? checked_size(track, found->second) : pv_or_zeros(track);

    if (flags & FLAG_CASHFLOW) {
        if (op.is_choice()) {
            // Where the value wins, the track's later cashflows are given up for it.
            const auto mask = win_mask(pv, value, op);
            cf_mask(track, mask);
            if (!is_single_zero(value)) {
                if (auto r = cf_insert(event, track, filter(mask, value)); !r) return r;
            }
        } else if (op.is_add()) {
            if (auto r = cf_insert(event, track, value); !r) return r;
        }
    }

    if ((flags & FLAG_CHOICES) && op.is_choice()) {
        // Choices are recorded as one entry per path, worked out by update_choice against the
        // track before apply.
        ChoiceVec choice(size_, 0);
        if (auto r = update_choice(pv, choice, value, op, 1); !r) return r;
        choices_.insert(event, track, std::move(choice));
    }

    // apply runs last, after the masks and choices were taken from the old values.
    if (auto r = timetable::apply(op, pv, value); !r) return std::unexpected(LedgerError::apply(std::move(r.error())));
    return {};
}

bool Ledger::fold_into_owned(const timetable::Op& op, ValueVec& pv, const ValueVec& value, ValueVec* owned,
                             std::uint32_t flags) {
    if (!op.is_add() || (flags & (FLAG_CASHFLOW | FLAG_CHOICES))) return false;
    // pv is a one-entry track here, so pv[0] is the value on every path.
    const double first = pv[0];
    if (value.size() == 1) {
        // A one-entry add keeps the track at one entry: {5} plus {2} gives {7}, with no spreading.
        pv[0] = first + value[0];
        return true;
    }
    // A full vector that is only borrowed cannot be reused, so the general path spreads the track
    // instead.
    if (!owned) return false;
    // value + first is first + value, bit for bit: the sum the spread track would give.
    for (double& x : *owned) x = x + first;
    // The track becomes a full vector held in the value's own storage.
    pv = std::move(*owned);
    return true;
}

std::expected<void, LedgerError> Ledger::one_track_event(const timetable::Op& op, std::uint64_t track,
                                                         ValueVec value, std::uint64_t event, std::uint32_t flags) {
    // This call owns the value, so fold may take over its storage.
    return fold(op, track, value, &value, event, flags);
}

std::expected<void, LedgerError> Ledger::one_track_ref(const timetable::Op& op, std::uint64_t track,
                                                       const ValueVec& value, std::uint64_t event,
                                                       std::uint32_t flags) {
    // The value is only borrowed, so fold must copy it rather than take it.
    return fold(op, track, value, nullptr, event, flags);
}

std::expected<void, LedgerError> Ledger::one_track_scalar(const timetable::Op& op, std::uint64_t track, double value,
                                                          std::uint64_t event, std::uint32_t flags) {
    // The common payment: a number added to a track that holds values already.
    if (op.is_add() && !(flags & (FLAG_CASHFLOW | FLAG_CHOICES))) {
        // last_ remembers the track found by the previous call, so a run of payments to one track
        // needs only one lookup.
        if (!last_.pv || last_.track != track) {
            const auto found = pvs_.find(track);
            // A missing track clears last_ and falls through to fold, which creates the track.
            last_ = {};
            if (found != pvs_.end()) {
                last_.track = track;
                last_.pv = &found->second;
            }
        }
        if (last_.pv) {
            // A one-entry track takes the add in its single entry: the same sum the spread track
            // would give.
            if (is_uniform(*last_.pv)) {
                (*last_.pv)[0] = (*last_.pv)[0] + value;
                return {};
            }
            // A full track gets the number added path by path, after a size check.
            for (double& x : checked_size(track, *last_.pv)) x = x + value;
            return {};
        }
    }
    // scalar_ is a reused one-entry buffer, so the general path builds no new vector for each
    // number.
    scalar_.assign(1, value);
    return fold(op, track, scalar_, nullptr, event, flags);
}

void Ledger::choose_where(std::uint64_t track, const ValueVec& value, const std::vector<unsigned char>& mask,
                          std::uint64_t event, std::uint32_t flags) {
    check_operand(size_, value);
    // The mask must have one entry per path; unlike values, it is never broadcast.
    if (mask.size() != size_) throw InternalError(util::length_mismatch_text(size_, mask.size()));
    ValueVec& pv = pv_or_zeros(track);
    if (flags & FLAG_CASHFLOW) {
        // The byte mask is turned into the bool mask that cf_mask and filter take.
        const std::vector<bool> taken(mask.begin(), mask.end());
        cf_mask(track, taken);
        if (!is_single_zero(value)) (void)cf_insert(event, track, filter(taken, value));
    }
    if (flags & FLAG_CHOICES) {
        ChoiceVec choice(size_, 0);
        // Chosen paths are recorded as 1, all others as 0.
        for (std::size_t i = 0; i < size_; ++i) choice[i] = mask[i] ? 1 : 0;
        choices_.insert(event, track, std::move(choice));
    }
    // Selects rather than branches: the mask is as good as random.
    const bool one = value.size() == 1;
    for (std::size_t i = 0; i < size_; ++i) pv[i] = mask[i] ? (one ? value[0] : value[i]) : pv[i];
}

std::expected<void, LedgerError> Ledger::one_track_weights(ValueVec weight, std::uint64_t track, ValueVec value,
                                                           std::uint64_t event, std::uint32_t flags) {
    // Weight and value may each be one entry or full length.
    check_operand(size_, weight);
    check_operand(size_, value);

    if (flags & FLAG_CASHFLOW) {
        // Earlier cashflows shrink to the share 1 - w they keep, and the new one enters as w times
        // value. With w = 0.25 and value 8, each old cashflow keeps 0.75 and 2 is recorded.
        cf_scale(track, one_minus(weight));
        if (!is_single_zero(value)) {
            if (auto r = cf_insert(event, track, util::mul(weight, value)); !r) return r;
        }
    }

    ValueVec& pv = pv_or_zeros(track);
    // No choice record is made for a weighted event, even when FLAG_CHOICES is set.
    pv = util::blend(pv, weight, value);
    return {};
}

// Hands the records to the caller and leaves an empty map, so a second take returns nothing new.
ChoiceMap Ledger::take_choices() { return std::exchange(choices_, ChoiceMap{}); }

CashflowMap Ledger::take_cashflows() { return std::exchange(cashflows_, CashflowMap{}); }

}  // namespace tamrix::ledger
