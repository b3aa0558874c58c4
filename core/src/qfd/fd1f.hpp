#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "ledger/ledger.hpp"
#include "model/error.hpp"
#include "model/phrase_eval.hpp"
#include "qfd/black_scholes.hpp"
#include "qfd/crank.hpp"
#include "qfd/hull_white.hpp"
#include "qfd/state.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::qfd {

// The lattice step in ms: timestep years truncated toward zero, saturating at
// the 64-bit limits, NaN giving 0.
std::int64_t lattice_step_ms(double timestep);

// Steps shorter than this many years are not taken.
inline constexpr double MIN_STEP_YEARS = 1e-10;

namespace detail {

// Rejects grids the walk cannot work on: no nodes beside the centre, a width
// that is not finite and positive, a lattice step under one millisecond.
std::expected<void, model::ModelError> check_grid(const FD1FParams& p);
std::int64_t minus_saturating(std::int64_t t, std::int64_t step);
std::int64_t plus_saturating(std::int64_t t, std::int64_t step);
// Rejects a concentrated mesh whose nodes are not finite and strictly
// decreasing (a density or centre too extreme for double precision).
std::expected<void, model::ModelError> check_mesh(const FD1FParams& p, const util::ValueVec& grid);
// v[n_x]; a shorter vector is an InternalError.
double centre_value(const ValueVec& v, std::uint64_t n_x);

}  // namespace detail

namespace detail {

// Rebuilds the state's factored step unless the terms are those of the last one.
template <FDCN M>
std::expected<void, model::ModelError> prepare_step(const M& model, FdState& state, std::int64_t t,
                                                    const StepTerms& terms) {
    if (state.custom_steps) {
        if (state.step_terms && same_step(*state.step_terms, terms)) return {};
        build_step(model, state, terms);
    } else {
        if (state.step_terms && *state.step_terms == terms) return {};
        auto m = cn_coefficients(model, state, t);
        if (!m) return std::unexpected(std::move(m.error()));
        state.step.factor(*m);
    }
    state.step_terms = terms;
    return {};
}

// Copies the priced track when the walk stands one, or two, lattice steps
// after the pricing time. Called as a step leaves state.ts, so that the copy
// holds the values after that time's events (an exercise included).
void record_next(FdState& state);

}  // namespace detail

// Moves every track's values from state.ts back to t; steps shorter than
// MIN_STEP_YEARS (zero and negative ones included) change nothing. The first
// damping_steps steps are two fully implicit half steps each. The values the
// step leaves behind, with every event of state.ts applied, are recorded
// first (record_next).
template <FDCN M>
std::expected<void, model::ModelError> step_back(const M& model, FdState& state, std::int64_t t) {
    if (!(asset::year_fraction(state.ts, t) >= MIN_STEP_YEARS)) return {};
    detail::record_next(state);
    auto terms = step_terms(model, state, t);
    if (!terms) return std::unexpected(std::move(terms.error()));
    if (auto r = detail::prepare_step(model, state, t, *terms); !r) return r;
    const bool damped = state.steps_taken < state.damping_steps;
    if (damped) {
        for (auto& [track, v] : state.ledger.pvs_by_track_mut()) {
            state.step.implicit_step(v);
            state.step.implicit_step(v);
        }
    } else {
        // two vectors at a time, so that their sweeps overlap
        ValueVec* pending = nullptr;
        for (auto& [track, v] : state.ledger.pvs_by_track_mut()) {
            if (!pending) {
                pending = &v;
                continue;
            }
            state.step.cn_step(*pending, v, state.work, state.work2);
            pending = nullptr;
        }
        if (pending) state.step.cn_step(*pending, state.work);
    }
    ++state.steps_taken;
    state.ts = t;
    return {};
}

// Applies the single-track event of row idx with its value (consumed).
template <FDCN M>
std::expected<void, model::ModelError> one_track_event(const M& model, FdState& state, const timetable::TimeTable& tt,
                                                       std::size_t idx, ValueVec value) {
    const auto track = tt.track_key_at(idx);
    if (!track) return std::unexpected(model::ModelError(track.error()));
    auto r = state.ledger.one_track_event(tt.op_at(idx), *track, std::move(value), idx, model.params.flags);
    if (!r) return std::unexpected(model::ModelError(std::move(r.error())));
    return {};
}

// The value of asset `name` at te times scale: the model's own node values
// when it drives the asset, else the curve's value (keeping scale's length).
template <FDCN M>
std::expected<ValueVec, model::ModelError> asset_value_cn(const M& model, const FdState& state, const ValueVec& scale,
                                                          const std::string& name, std::int64_t te) {
    if (const ValueVec* own = get_model_val_cn(model, state, name)) return util::mul(*own, scale);
    const auto v = model.params.assets.asset_value(name, asset::year_fraction(te, model.params.prc_ts));
    if (!v) return std::unexpected(model::ModelError(v.error()));
    return util::scaled(scale, *v);
}

namespace detail {

// The vector on every node: a one-entry vector repeated, a full one as it is;
// other lengths are an error.
std::expected<ValueVec, model::ModelError> on_nodes(ValueVec v, std::size_t size);

}  // namespace detail

// The phrase's last output on the nodes at time te. Its inputs are, by name,
// other phrases, a track's values on the nodes at te (zero before it has any),
// or asset values on the nodes (the model's own where it drives the asset).
template <FDCN M>
std::expected<ValueVec, model::ModelError> phrase_value_cn(const M& model, const FdState& state,
                                                           const timetable::TimeTable& tt,
                                                           const expr::EvalPhrase& phrase, std::int64_t te) {
    std::unordered_set<std::string_view> active;
    auto outputs = model::eval_phrase_with(tt, phrase, active, [&](const std::string& name)
                                               -> std::expected<ValueVec, model::ModelError> {
        if (tt.is_snap_name(name)) return std::unexpected(model::ModelError::not_implemented("Snap in FD: " + name));
        if (const auto track = tt.track_key_by_name(name)) {
            const auto pv = state.ledger.pv_vec(*track);
            return pv ? **pv : ValueVec(state.size, 0.0);
        }
        auto v = asset_value_cn(model, state, ValueVec{1.0}, name, te);
        if (!v) return v;
        return detail::on_nodes(std::move(*v), state.size);
    });
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (outputs->empty()) return std::unexpected(model::ModelError::message("No output from phrase"));
    return detail::on_nodes(expr::to_vector(std::move(outputs->back())), state.size);
}

namespace detail {

template <FDCN M>
std::expected<void, model::ModelError> apply_event(const M& model, FdState& state, const timetable::TimeTable& tt,
                                                   std::size_t idx) {
    using model::ModelError;
    using timetable::Unit;
    using Result = std::expected<void, ModelError>;
    const auto key = tt.unit_key_at(idx);
    if (!key) return std::unexpected(ModelError::event_specs("Missing Unit Name"));
    const Unit& unit = tt.unit_by_key(*key);
    const double q = tt.quantity_at(idx);
    // Track references and assets go to the ledger by reference, through one
    // buffer kept in the state: no vector is made per event.
    auto fold_ref = [&](const ValueVec& value) -> Result {
        const auto track = tt.track_key_at(idx);
        if (!track) return std::unexpected(ModelError(track.error()));
        auto r = state.ledger.one_track_ref(tt.op_at(idx), *track, value, idx, model.params.flags);
        if (!r) return std::unexpected(ModelError(std::move(r.error())));
        return {};
    };
    if (const auto* u = std::get_if<Unit::Track>(&unit.kind)) {
        const auto pv = state.ledger.pv_vec(u->key);
        if (!pv) return std::unexpected(ModelError(pv.error()));
        if (q == 1.0) return fold_ref(**pv);
        util::scale_into(state.operand, **pv, q);
        return fold_ref(state.operand);
    }
    if (const auto* u = std::get_if<Unit::Asset>(&unit.kind)) {
        if (const ValueVec* own = get_model_val_cn(model, state, u->name)) {
            util::scale_into(state.operand, *own, q);
            return fold_ref(state.operand);
        }
        const auto v = model.params.assets.asset_value(u->name, asset::year_fraction(tt.ts_at(idx), model.params.prc_ts));
        if (!v) return std::unexpected(ModelError(v.error()));
        const auto track = tt.track_key_at(idx);
        if (!track) return std::unexpected(ModelError(track.error()));
        auto r = state.ledger.one_track_scalar(tt.op_at(idx), *track, q * *v, idx, model.params.flags);
        if (!r) return std::unexpected(ModelError(std::move(r.error())));
        return {};
    }
    if (const auto* u = std::get_if<Unit::Snapper>(&unit.kind))
        return Result(std::unexpect, ModelError::not_implemented("Snapper in FD: " + u->name));
    if (const auto* u = std::get_if<Unit::Snap>(&unit.kind))
        return Result(std::unexpect, ModelError::not_implemented("Snap in FD: " + u->name));
    if (const auto* u = std::get_if<Unit::Phrase>(&unit.kind)) {
        const expr::EvalPhrase* phrase = tt.get_phrase(u->name);
        if (!phrase) return Result(std::unexpect, ModelError::event_specs("Phrase not found#" + u->name));
        auto value = phrase_value_cn(model, state, tt, *phrase, tt.ts_at(idx));
        if (!value) return std::unexpected(std::move(value.error()));
        if (q != 1.0) util::scale_into(*value, *value, q);
        return one_track_event(model, state, tt, idx, std::move(*value));
    }
    return Result(std::unexpect, ModelError::event_specs("Unknown Unit"));
}

// Steps down the lattice from t while it lies above target, then exactly to target.
template <FDCN M>
std::expected<void, model::ModelError> walk_to(const M& model, FdState& state, std::int64_t& t, std::int64_t target,
                                               std::int64_t step) {
    while (t > target) {
        if (auto r = step_back(model, state, t); !r) return r;
        t = minus_saturating(t, step);
        if (state.ticker.tick(state.size * (state.ledger.pvs_by_track().size() + 1)))
            return std::unexpected(model::ModelError::Cancelled{});
    }
    return step_back(model, state, target);
}

}  // namespace detail

// Values the timetable backward on the grid: from the last row's time down the
// lattice, with an exact step to every event time and finally to the pricing
// time, applying the events last row first. Failures while applying an event
// carry the event's description; step failures are returned as they are.
// `cancel`, when given, is asked now and then whether to stop. `report`, when
// given, receives the mesh and the priced track one and two steps after the
// pricing time.
template <FDCN M>
std::expected<ledger::Ledger, model::ModelError> calculate_fd(const M& model, const timetable::TimeTable& tt,
                                                              util::CancelCheck* cancel = nullptr,
                                                              GridReport* report = nullptr) {
    const FD1FParams& p = model.params;
    if (auto ok = detail::check_grid(p); !ok) return std::unexpected(std::move(ok.error()));
    auto state = create_state_cn(model, tt);
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto ok = detail::check_mesh(p, state->grid); !ok) return std::unexpected(std::move(ok.error()));
    state->ticker = util::CancelTicker(cancel);

    const std::int64_t step = lattice_step_ms(p.timestep);
    state->lattice_step = step;
    if (report) state->record_from = detail::plus_saturating(p.prc_ts, step / 2 + step % 2);
    std::int64_t t = detail::minus_saturating(state->ts, step);
    // The walk steps exactly onto every time where the model's parameters
    // change, so that each step lies within one piece.
    const std::vector<std::int64_t> changes = parameter_times(model);
    auto walk = [&](std::int64_t target) -> std::expected<void, model::ModelError> {
        for (auto c = changes.rbegin(); c != changes.rend(); ++c)
            if (*c > target && *c < state->ts)
                if (auto r = detail::walk_to(model, *state, t, *c, step); !r) return r;
        return detail::walk_to(model, *state, t, target, step);
    };
    for (std::size_t idx = tt.len(); idx-- > 0;) {
        if (auto r = walk(tt.ts_at(idx)); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = detail::apply_event(model, *state, tt, idx); !r)
            return std::unexpected(model::event_error(tt, idx, r.error().text()));
        if (state->ticker.tick(state->size + util::CancelTicker::EVENT_WORK))
            return std::unexpected(model::ModelError::Cancelled{});
    }
    if (auto r = walk(p.prc_ts); !r) return std::unexpected(std::move(r.error()));
    if (report) {
        report->grid = state->grid;
        report->next = std::move(state->next);
        report->next2 = std::move(state->next2);
    }
    return std::move(*state).into_ledger();
}

// Track 0's value at the centre node.
template <FDCN M>
std::expected<double, model::ModelError> price_fd(const M& model, const ledger::Ledger& ledger) {
    const auto v = ledger.pv_vec(0);
    if (!v) return std::unexpected(model::ModelError(v.error()));
    return detail::centre_value(**v, model.params.n_x);
}

}  // namespace tamrix::qfd
