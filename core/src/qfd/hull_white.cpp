#include "qfd/hull_white.hpp"

#include <algorithm>
#include <cmath>

#include "asset/assets.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::qfd {

std::expected<FdState, model::ModelError> create_state_cn(const HullWhiteCN& m, const timetable::TimeTable& tt) {
    const auto maturity = grid_maturity(tt);
    if (!maturity) return std::unexpected(maturity.error());
    return FdState::create(m.params, *maturity);
}

const ValueVec* get_model_val_cn(const HullWhiteCN&, const FdState&, const std::string&) { return nullptr; }

double hw_convexity(double a, double vol, double t) {
    // g = (1 - e^{-a t}) / a, by its series where a t is too small for the quotient
    const double x = a * t;
    const double g = std::abs(x) < 1e-6 ? t * (1.0 - x / 2.0 + x * x / 6.0) : -std::expm1(-x) / a;
    return vol * vol / 2.0 * g * g;
}

namespace {

// (1 - e^{-a s}) / a, by its series where a s is too small for the quotient.
double decay_integral(double a, double s) {
    const double x = a * s;
    return std::abs(x) < 1e-6 ? s * (1.0 - x / 2.0 + x * x / 6.0) : -std::expm1(-x) / a;
}

}  // namespace

std::vector<std::int64_t> parameter_times(const HullWhiteCN& m) {
    std::vector<std::int64_t> out;
    for (double t : m.vol_times) {
        const double ms = std::round(t * asset::MS_PER_YEAR);
        if (!(ms < 9.2e18)) break;  // beyond any event time
        std::int64_t at;
        if (__builtin_add_overflow(m.params.prc_ts, static_cast<std::int64_t>(ms), &at)) break;
        out.push_back(at);
    }
    return out;
}

double hw_vol(const HullWhiteCN& m, double t) {
    if (m.vols.empty()) return m.vol;
    const auto piece = std::upper_bound(m.vol_times.begin(), m.vol_times.end(), t) - m.vol_times.begin();
    return m.vols[static_cast<std::size_t>(piece)];
}

double hw_convexity(const HullWhiteCN& m, double t) {
    if (m.vols.empty()) return hw_convexity(m.meanrev, m.vol, t);
    // Over a piece [u0, u1) of constant vol, the integral is
    // vol^2 (g(t - u0)^2 - g(t - u1)^2) / 2 with g = decay_integral.
    double sum = 0.0, u0 = 0.0;
    for (std::size_t i = 0; i < m.vols.size() && u0 < t; ++i) {
        const double u1 = i < m.vol_times.size() ? std::min(m.vol_times[i], t) : t;
        if (u1 > u0) {
            const double g0 = decay_integral(m.meanrev, t - u0), g1 = decay_integral(m.meanrev, t - u1);
            sum += m.vols[i] * m.vols[i] * (g0 * g0 - g1 * g1) / 2.0;
        }
        u0 = std::max(u0, u1);
    }
    return sum;
}

namespace {

// The shift of the short rate over the step: the base curve's forward rate
// plus the convexity term.
double shift(const HullWhiteCN& m, const StepSpan& span) {
    const double t = m.midpoint_convexity ? (span.t_s + span.t_a) / 2.0 : span.t_a;
    return span.rate + hw_convexity(m, t);
}

// The volatility over the step: at its middle, so that a step between two
// changes of a piecewise vol takes the vol of its piece.
double step_vol(const HullWhiteCN& m, const StepSpan& span) {
    return m.vols.empty() ? m.vol : hw_vol(m, (span.t_s + span.t_a) / 2.0);
}

}  // namespace

std::expected<StepTerms, model::ModelError> step_terms(const HullWhiteCN& m, const FdState& s, std::int64_t t) {
    const auto span = step_span(m.params, s, t);
    if (!span) return std::unexpected(span.error());
    const double vol = step_vol(m, *span);
    return StepTerms{span->dt, vol * vol / 2.0, 0.0, -m.meanrev, shift(m, *span), 1.0};
}

std::expected<CnMatrices, model::ModelError> cn_coefficients(const HullWhiteCN& m, const FdState& s, std::int64_t t) {
    const auto span = step_span(m.params, s, t);
    if (!span) return std::unexpected(span.error());
    const double dt = span->dt;
    const double phi = shift(m, *span);
    const double vol = step_vol(m, *span);
    const double b = vol * vol * (dt / 4.0) / (s.dx * s.dx);
    const ValueVec c = util::scaled(s.grid, -(m.meanrev * (dt / 4.0)) / s.dx);
    const ValueVec e = util::scaled(util::add(s.grid, {phi}), dt / 2.0);
    return cn_matrices(s.size, b, c, e);
}

void build_step(const HullWhiteCN&, FdState& s, const StepTerms& terms) { s.step.build(s.weights, s.grid, terms); }

}  // namespace tamrix::qfd
