/*
 * Sets up and steps a one-asset lognormal model on a finite-difference grid in log-spot.
 * create_state_cn centres the grid on today's spot; with a local volatility table it also records
 * where each node lies among the table's spots. Before each step, step_terms gives the drift,
 * diffusion and discount terms. build_step then either factors constant-vol coefficients or fills
 * per-node drift and diffusion from the table, interpolating variance between the two time rows.
 * cn_coefficients builds matrices only for constant volatility. parameter_times turns duplicated
 * table times into event times so the walk lands on each jump.
 */
#include "qfd/black_scholes.hpp"

#include <algorithm>
#include <cmath>

#include "timetable/timetable.hpp"

namespace tamrix::qfd {

std::expected<FdState, model::ModelError> create_state_cn(const BlackScholesCN& m, const timetable::TimeTable& tt) {
    const auto maturity = grid_maturity(tt);
    if (!maturity) return std::unexpected(maturity.error());
    FdState state = FdState::create(m.params, *maturity);
    const auto s0 = m.params.assets.asset_value(m.asset, 0.0);
    if (!s0) return std::unexpected(model::ModelError(s0.error()));
    // For example, S0 = 100 adds ln 100 ≈ 4.605 to every node, so a node at 0 becomes the spot.
    state.grid = util::add(state.grid, {std::log(*s0)});
    state.asset_nodes = util::exp_each(state.grid);
    if (!m.local.empty()) {
        // every step differs by node, so steps are built from terms on the mesh
        if (!state.custom_steps) state.weights = mesh_weights(state.grid);
        state.custom_steps = true;
        state.spot_weights = spot_weights(m.local, state.grid);
    }
    return state;
}

NodeWeights spot_weights(const LocalVolTable& table, const util::ValueVec& log_spots) {
    const std::size_t ns = table.spots.size(), n = log_spots.size();
    util::ValueVec logs(ns);
    for (std::size_t j = 0; j < ns; ++j) logs[j] = std::log(table.spots[j]);
    NodeWeights out{std::vector<std::size_t>(n), util::ValueVec(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double x = log_spots[i];
        // the entries around x, held beyond the ends
        const auto hi = static_cast<std::size_t>(std::upper_bound(logs.begin(), logs.end(), x) - logs.begin());
        if (hi == 0 || hi == ns) {
            out.lower[i] = hi == 0 ? 0 : ns - 1;
            out.weight[i] = 0.0;
        } else {
            out.lower[i] = hi - 1;
            // With spots {80, 100, 120} and x = ln 90: hi = 1, lower = 0, and weight =
            // ln(90/80)/ln(100/80) ≈ 0.528.
            out.weight[i] = (x - logs[hi - 1]) / (logs[hi] - logs[hi - 1]);
        }
    }
    return out;
}

std::vector<std::int64_t> parameter_times(const BlackScholesCN& m) {
    std::vector<std::int64_t> out;
    const auto& t = m.local.times;
    for (std::size_t k = 1; k < t.size(); ++k) {
        // Only a time repeated in consecutive entries marks a jump. For times {0, 0.5, 0.5, 1},
        // one time is emitted at prc_ts plus 0.5 year in milliseconds.
        if (t[k] != t[k - 1]) continue;
        const double ms = std::round(t[k] * asset::MS_PER_YEAR);
        // The negated test also stops on NaN. Times are increasing, so every later entry would be
        // out of range too.
        if (!(ms < 9.2e18)) break;  // beyond any event time
        std::int64_t at;
        if (__builtin_add_overflow(m.params.prc_ts, static_cast<std::int64_t>(ms), &at)) break;
        out.push_back(at);
    }
    return out;
}

const ValueVec* get_model_val_cn(const BlackScholesCN& m, const FdState& s, const std::string& name) {
    // The pointer refers into s and is valid while s lives unchanged.
    return name == m.asset ? &s.asset_nodes : nullptr;
}

std::expected<StepTerms, model::ModelError> step_terms(const BlackScholesCN& m, const FdState& s, std::int64_t t) {
    const auto span = step_span(m.params, s, t);
    if (!span) return std::unexpected(span.error());
    const auto mu = m.params.assets.asset_rate(m.asset, span->t_s, span->t_a);
    if (!mu) return std::unexpected(model::ModelError(mu.error()));
    if (!m.local.empty()) {
        // the local vol at the middle of the step, held beyond the table's times
        const double mid = (span->t_s + span->t_a) / 2.0;
        const double at = std::clamp(mid, m.local.times.front(), m.local.times.back());
        // For a local vol, diffusion is left at 0 and drift is the bare mu; build_step fills
        // per-node values at the clamped mid time passed last.
        return StepTerms{span->dt, 0.0, *mu, 0.0, span->rate, 0.0, at};
    }
    const double var = m.vol * m.vol;
    // The -var/2 is the Itô term of the log-spot. For example, vol 0.2 gives var 0.04, diffusion
    // 0.02 and drift mu - 0.02.
    return StepTerms{span->dt, var / 2.0, *mu - var / 2.0, 0.0, span->rate, 0.0};
}

void build_step(const BlackScholesCN& m, FdState& s, const StepTerms& terms) {
    if (m.local.empty()) {
        s.step.build(s.weights, s.grid, terms);
        return;
    }
    const auto& times = m.local.times;
    const std::size_t ns = m.local.spots.size(), n = s.size;
    const auto above = static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), terms.surface_time) - times.begin());
    // Beyond the last time, hi = lo = last; before the first, both are 0. Either way wt is 0 and
    // the row is held.
    const std::size_t hi = std::min(above, times.size() - 1), lo = above == 0 ? 0 : above - 1;
    const double wt = hi == lo ? 0.0 : (terms.surface_time - times[lo]) / (times[hi] - times[lo]);
    const double* row_lo = m.local.vols.data() + lo * ns;
    const double* row_hi = m.local.vols.data() + hi * ns;
    const auto& [lower, weight] = s.spot_weights;
    s.node_diffusion.resize(n);
    s.node_drift.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // k moves past j only when the weight is positive, so a node held at the last spot never
        // reads past the row.
        const std::size_t j = lower[i], k = weight[i] > 0.0 ? j + 1 : j;
        const double ws = weight[i];
        // Variance, not volatility, is interpolated linearly between spots.
        const double v_lo = (1.0 - ws) * row_lo[j] * row_lo[j] + ws * row_lo[k] * row_lo[k];
        const double v_hi = (1.0 - ws) * row_hi[j] * row_hi[j] + ws * row_hi[k] * row_hi[k];
        const double var = (1.0 - wt) * v_lo + wt * v_hi;
        s.node_diffusion[i] = var / 2.0;
        s.node_drift[i] = terms.drift - var / 2.0;
    }
    // The end rows drop the second derivative, so they drop the vol's whole
    // term sigma^2/2 (V_xx - V_x) (zero on values linear in the spot): the
    // -sigma^2/2 V_x left alone would be a source as large as the local vol
    // there is high.
    s.node_drift.front() = terms.drift;
    s.node_drift.back() = terms.drift;
    s.step.build(s.weights, s.node_diffusion, s.node_drift, terms.rate, terms.dt);
}

std::expected<CnMatrices, model::ModelError> cn_coefficients(const BlackScholesCN& m, const FdState& s,
                                                             std::int64_t t) {
    if (!m.local.empty())
        return std::unexpected(model::ModelError::message("A local volatility is stepped on the mesh, not by matrices"));
    const auto span = step_span(m.params, s, t);
    if (!span) return std::unexpected(span.error());
    const double dt = span->dt;
    const auto mu = m.params.assets.asset_rate(m.asset, span->t_s, span->t_a);
    if (!mu) return std::unexpected(model::ModelError(mu.error()));

    const double var = m.vol * m.vol;
    // With vol 0.2, dt 0.01 and dx 0.05, b = 0.04 × 0.0025 / 0.0025 = 0.04.
    const double b = var * (dt / 4.0) / (s.dx * s.dx);
    const double c = (*mu - var / 2.0) * (dt / 4.0) / s.dx;
    const double e = (dt / 2.0) * span->rate;
    return cn_matrices(s.size, b, {c}, {e});
}

}  // namespace tamrix::qfd
