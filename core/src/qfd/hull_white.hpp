#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "qfd/crank.hpp"
#include "qfd/params.hpp"
#include "qfd/state.hpp"

namespace tamrix::qfd {

// The Hull-White short-rate factor x (dx = -a x dt + sigma dW); the short rate
// at a node is x plus a deterministic shift fitted to the base curve. Every
// asset is deterministic.
struct HullWhiteCN {
    FD1FParams params;
    double meanrev;  // a; 0 is the Ho-Lee limit
    double vol;      // short-rate volatility
    // The shift's convexity term taken at the middle of each step (second
    // order in time) instead of at its earlier end.
    bool midpoint_convexity = false;
    // A piecewise-constant volatility instead of `vol` when not empty:
    // vols[0] before vol_times[0], vols[i] from vol_times[i - 1] on (year
    // fractions from the pricing time, increasing); vols has one entry more.
    std::vector<double> vol_times{};
    std::vector<double> vols{};
};

// The times of a piecewise vol's changes, in ms (none for a constant vol).
std::vector<std::int64_t> parameter_times(const HullWhiteCN& m);

// The volatility at year fraction t.
double hw_vol(const HullWhiteCN& m, double t);
// The shift's convexity term at t: the integral over u in [0, t] of
// sigma(u)^2 e^{-a (t - u)} (1 - e^{-a (t - u)}) / a; hw_convexity for a constant vol.
double hw_convexity(const HullWhiteCN& m, double t);

std::expected<FdState, model::ModelError> create_state_cn(const HullWhiteCN& m, const timetable::TimeTable& tt);
// Always null: the grid drives no asset.
const ValueVec* get_model_val_cn(const HullWhiteCN& m, const FdState& s, const std::string& name);
std::expected<StepTerms, model::ModelError> step_terms(const HullWhiteCN& m, const FdState& s, std::int64_t t);
std::expected<CnMatrices, model::ModelError> cn_coefficients(const HullWhiteCN& m, const FdState& s, std::int64_t t);
// Factors the step of `terms` on the mesh into s.step.
void build_step(const HullWhiteCN& m, FdState& s, const StepTerms& terms);

// sigma^2 / (2 a^2) * (1 - e^{-a t})^2, with its limit sigma^2 t^2 / 2 as a -> 0.
double hw_convexity(double a, double vol, double t);

}  // namespace tamrix::qfd
