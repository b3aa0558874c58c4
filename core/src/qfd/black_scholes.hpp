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

// A local volatility sigma(t, S) on a rectangle: vols[k * spots.size() + j]
// at times[k] (years after the pricing time, increasing) and spots[j]
// (increasing). Between entries the variance is linear in time and in ln S;
// beyond the first or last entry it is held. A time given twice is a jump:
// the first row holds before it, the second after, and the walk steps onto it.
struct LocalVolTable {
    std::vector<double> times, spots, vols;
    bool empty() const { return vols.empty(); }
};

// One asset following a lognormal process; the grid variable is its log-spot.
struct BlackScholesCN {
    FD1FParams params;
    std::string asset;  // the asset the grid follows
    double vol;         // lognormal volatility per square-root year
    LocalVolTable local{};  // when given, the volatility by time and spot instead of vol
};

// The grid at the last event, shifted by ln S0 so that node n_x is today's spot.
std::expected<FdState, model::ModelError> create_state_cn(const BlackScholesCN& m, const timetable::TimeTable& tt);
// Where each node (log-spots) lies among the table's spots.
NodeWeights spot_weights(const LocalVolTable& table, const util::ValueVec& log_spots);
// e^x at every node for the model's own asset (exact name match); null otherwise.
const ValueVec* get_model_val_cn(const BlackScholesCN& m, const FdState& s, const std::string& name);
// The local volatility's jumps, if any.
std::vector<std::int64_t> parameter_times(const BlackScholesCN& m);
std::expected<StepTerms, model::ModelError> step_terms(const BlackScholesCN& m, const FdState& s, std::int64_t t);
std::expected<CnMatrices, model::ModelError> cn_coefficients(const BlackScholesCN& m, const FdState& s,
                                                             std::int64_t t);
// Factors the step of `terms` on the mesh into s.step, with the local
// volatility read at terms.surface_time when the model has one.
void build_step(const BlackScholesCN& m, FdState& s, const StepTerms& terms);

}  // namespace tamrix::qfd
