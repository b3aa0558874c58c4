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

// One asset following a lognormal process; the grid variable is its log-spot.
struct BlackScholesCN {
    FD1FParams params;
    std::string asset;  // the asset the grid follows
    double vol;         // lognormal volatility per square-root year
};

// The grid at the last event, shifted by ln S0 so that node n_x is today's spot.
std::expected<FdState, model::ModelError> create_state_cn(const BlackScholesCN& m, const timetable::TimeTable& tt);
// e^x at every node for the model's own asset (exact name match); null otherwise.
const ValueVec* get_model_val_cn(const BlackScholesCN& m, const FdState& s, const std::string& name);
// None: the parameters are constant.
inline std::vector<std::int64_t> parameter_times(const BlackScholesCN&) { return {}; }
std::expected<StepTerms, model::ModelError> step_terms(const BlackScholesCN& m, const FdState& s, std::int64_t t);
std::expected<CnMatrices, model::ModelError> cn_coefficients(const BlackScholesCN& m, const FdState& s,
                                                             std::int64_t t);

}  // namespace tamrix::qfd
