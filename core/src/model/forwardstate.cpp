/*
 * Builds the state of one valuation and runs the backward pass, which turns the graph filled by
 * the forward walk into ledger tracks. Slots are popped from the end, so rows reach the ledger
 * last to first, and a row that refers to a track reads that track's present value after all later
 * rows have been handed over. Choice rows with regressors recorded in the forward walk go to
 * regression_choice with the shared workspace; every other slot goes to the ledger call for its
 * kind.
 */
#include "model/forwardstate.hpp"

#include "model/exercise.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::model {

FwdModelStateCommon FwdModelStateCommon::create(const timetable::TimeTable& tt, std::size_t size,
                                                util::CancelCheck* cancel) {
    // The braces follow field order: empty snaps, a ledger of `size`, a discount starting at 1.0,
    // an empty dq, no phrases in progress, a ticker on `cancel`, no recorded regressors and fresh
    // buffers.
    return FwdModelStateCommon{ledger::get_dependency_graph(tt), {}, ledger::Ledger(size), {1.0}, {}, {},
                               util::CancelTicker(cancel), {}, {}};
}

std::expected<void, ModelError> evolve_pvs_backward(FwdModelStateCommon& state, const timetable::TimeTable& tt,
                                                    std::uint32_t flags, unsigned basis_degree) {
    // One slot per event row: the last slot is the last row.
    auto& states = state.graph.states;
    while (!states.empty()) {
        // Popping keeps event equal to the slot's row: with five slots, the first pass handles row
        // 4.
        const std::size_t event = states.size() - 1;
        ledger::EvState slot = std::move(states.back());
        states.pop_back();

        if (state.ticker.tick(state.ledger.size() + util::CancelTicker::EVENT_WORK))
            return std::unexpected(ModelError::Cancelled{});
        // Rows that saved nothing in the forward walk are skipped.
        if (std::holds_alternative<ledger::EvState::Empty>(slot.kind)) continue;
        auto track = tt.track_key_at(event);
        if (!track) return std::unexpected(ModelError(track.error()));

        std::expected<void, ledger::LedgerError> done;
        const auto* x = state.regressors.find(event);
        // A conditional payment is never decided by regression, even at a choice with regressors;
        // it goes to one_track_weights below.
        if (x && tt.op_at(event).is_choice() &&
            !std::holds_alternative<ledger::EvState::CondPay>(slot.kind)) {
            // the referenced track's value is read in place unless it is scaled
            const util::ValueVec* value = nullptr;
            util::ValueVec scaled;
            if (auto* pay = std::get_if<ledger::EvState::Pay>(&slot.kind)) {
                value = &pay->value;
            } else if (auto* one = std::get_if<ledger::EvState::PayOne>(&slot.kind)) {
                // A scalar payment becomes a one-entry vector held in `scaled`, which stays alive
                // through the regression call.
                value = &(scaled = util::ValueVec(1, one->value));
            } else {
                auto pv = state.ledger.pv_vec(std::get<ledger::EvState::TrackRef>(slot.kind).track);
                if (!pv) return std::unexpected(ModelError(pv.error()));
                const double q = tt.quantity_at(event);
                // With quantity 1 the referenced present value is used without a copy; with
                // quantity 2 a doubled copy is made.
                if (q == 1.0) value = *pv;
                else value = &(scaled = util::scaled(**pv, q));
            }
            regression_choice(state.ledger, state.regression_ws, tt.op_at(event), *track, *value, event, flags,
                              *x, basis_degree);
            // The regression branch does all the ledger work for this row, so the handling by kind
            // below is skipped.
            continue;
        }
        if (auto* pay = std::get_if<ledger::EvState::Pay>(&slot.kind)) {
            done = state.ledger.one_track_event(tt.op_at(event), *track, std::move(pay->value), event, flags);
        } else if (auto* one = std::get_if<ledger::EvState::PayOne>(&slot.kind)) {
            done = state.ledger.one_track_scalar(tt.op_at(event), *track, one->value, event, flags);
        } else if (auto* ref = std::get_if<ledger::EvState::TrackRef>(&slot.kind)) {
            auto pv = state.ledger.pv_vec(ref->track);
            if (!pv) return std::unexpected(ModelError(pv.error()));
            // quantity x the referenced track's present value, as on the grids
            const double q = tt.quantity_at(event);
            if (q == 1.0) {
                done = state.ledger.one_track_ref(tt.op_at(event), *track, **pv, event, flags);
            } else {
                done = state.ledger.one_track_event(tt.op_at(event), *track, util::scaled(**pv, q), event, flags);
            }
        } else {
            auto& cond = std::get<ledger::EvState::CondPay>(slot.kind);
            // take() moves weight and value out of a slot that has already been removed from the
            // graph.
            done = state.ledger.one_track_weights(cond.weight.take(), *track, cond.value.take(), event, flags);
        }
        if (!done) return std::unexpected(ModelError(done.error()));
    }
    return {};
}

}  // namespace tamrix::model
