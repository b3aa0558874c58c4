#include "model/forwardstate.hpp"

#include <cmath>
#include <tuple>

#include "model/exercise.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::model {

FwdModelStateCommon FwdModelStateCommon::create(const timetable::TimeTable& tt, std::size_t size,
                                                util::CancelCheck* cancel) {
    return FwdModelStateCommon{ledger::get_dependency_graph(tt), {}, ledger::Ledger(size), {1.0}, {}, {},
                               util::CancelTicker(cancel)};
}

namespace {

// Takes `value` where the regression estimates that it beats the track's
// continuation; estimated on the paths where value is live (positive, for ">").
void regression_choice(FwdModelStateCommon& state, const timetable::Op& op, std::uint64_t track,
                       const util::ValueVec& value, std::uint64_t event, std::uint32_t flags,
                       const std::vector<util::ValueVec>& x, unsigned degree) {
    const std::size_t n = state.ledger.size();
    auto current = state.ledger.pv_vec(track);
    const double* hold = current ? (*current)->data() : nullptr;
    const bool is_max = op.is_max(), one = value.size() == 1;
    // (weight, gain) of path i: weight 1 and the gain of taking `value` over the
    // track where value is live, (0, 0) elsewhere. Selects, not branches: which
    // paths are live is as good as random.
    auto live_gain = [&](std::size_t i) {
        const double v = one ? value[0] : value[i];
        const double h = hold ? hold[i] : 0.0;
        const double gain = is_max ? v - h : h - v;
        const bool live = (is_max ? v > 0.0 : std::isfinite(v)) & std::isfinite(gain);
        return std::pair{live ? 1.0 : 0.0, live ? gain : 0.0};
    };
    auto& take = state.take;
    take.resize(n);
    // One path-dependent regressor (the common case): the fit reads the gains
    // as it goes, and the decision is taken in the same pass as the estimate.
    if (const util::ValueVec* only = only_path_regressor(x, n)) {
        const double* r = only->data();
        if (const auto fit = fit_one_regressor(r, n, degree, live_gain)) {
            for (std::size_t i = 0; i < n; ++i) take[i] = (live_gain(i).first != 0.0) & (fit->at(r[i]) > 0.0);
            state.ledger.choose_where(track, value, take, event, flags);
            return;
        }
    }
    auto& ws = state.regression_ws;
    ws.weight.resize(n);
    ws.y.resize(n);
    for (std::size_t i = 0; i < n; ++i) std::tie(ws.weight[i], ws.y[i]) = live_gain(i);
    regression_estimate(ws, x, degree, state.estimate);
    for (std::size_t i = 0; i < n; ++i) take[i] = (ws.weight[i] != 0.0) & (state.estimate[i] > 0.0);
    state.ledger.choose_where(track, value, take, event, flags);
}

}  // namespace

std::expected<void, ModelError> evolve_pvs_backward(FwdModelStateCommon& state, const timetable::TimeTable& tt,
                                                    std::uint32_t flags, unsigned basis_degree) {
    auto& states = state.graph.states;
    std::size_t remaining = states.size();
    while (remaining > 0) {
        if (states.empty()) return std::unexpected(ModelError::message("Empty Event Graph"));
        ledger::EvState slot = std::move(states.back());
        states.pop_back();
        --remaining;
        const std::size_t event = remaining;

        if (state.ticker.tick(state.ledger.size() + util::CancelTicker::EVENT_WORK))
            return std::unexpected(ModelError::Cancelled{});
        if (std::holds_alternative<ledger::EvState::Empty>(slot.kind)) continue;
        auto track = tt.track_key_at(event);
        if (!track) return std::unexpected(ModelError(track.error()));

        std::expected<void, ledger::LedgerError> done;
        // Most walks record no regressors; the empty map is not searched.
        const auto x = state.regressors.empty() ? state.regressors.end() : state.regressors.find(event);
        if (x != state.regressors.end() && tt.op_at(event).is_choice() &&
            !std::holds_alternative<ledger::EvState::CondPay>(slot.kind)) {
            util::ValueVec value;
            if (auto* pay = std::get_if<ledger::EvState::Pay>(&slot.kind)) {
                value = std::move(pay->value);
            } else if (auto* one = std::get_if<ledger::EvState::PayOne>(&slot.kind)) {
                value.assign(1, one->value);
            } else {
                auto pv = state.ledger.pv_vec(std::get<ledger::EvState::TrackRef>(slot.kind).track);
                if (!pv) return std::unexpected(ModelError(pv.error()));
                const double q = tt.quantity_at(event);
                value = q == 1.0 ? **pv : util::scaled(**pv, q);
            }
            regression_choice(state, tt.op_at(event), *track, value, event, flags, x->second, basis_degree);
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
            done = state.ledger.one_track_weights(cond.weight.take(), *track, cond.value.take(), event, flags);
        }
        if (!done) return std::unexpected(ModelError(done.error()));
    }
    return {};
}

}  // namespace tamrix::model
