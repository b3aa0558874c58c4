#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::model {

// How the Monte Carlo driver takes a ">" or "<" choice made before the
// contract's last date.
struct ExerciseRule {
    enum class Kind { Pathwise, Regression };
    Kind kind = Kind::Pathwise;
    // Names valued at the choice's time as the regression's state; empty means
    // every asset of the contract that the process supplies there.
    std::vector<std::string> regressors;
    unsigned basis_degree = 2;
};

// The least-squares estimate, on every path, of `target` given the regressors:
// polynomials up to `degree` (cross terms included) in the regressors scaled to
// mean 0 and deviation 1, fitted on the paths where `live` is true. Each
// regressor has one entry per path or one entry (a constant, which adds
// nothing). Basis functions the live paths cannot tell apart are dropped; no
// live path gives an estimate of 0 everywhere. Never NaN for finite inputs.
util::ValueVec regression_estimate(const std::vector<util::ValueVec>& regressors, const util::ValueVec& target,
                                   const std::vector<bool>& live, unsigned degree);

// Buffers kept from one regression to the next, so that a walk with many
// choices allocates (and touches fresh pages) once.
struct RegressionWorkspace {
    util::ValueVec weight, y, wa;
    std::vector<util::ValueVec> x, cols;
};

// regression_estimate into `estimate`, with the buffers of `ws`: the caller
// fills ws.weight (1 on the fitted paths, 0 elsewhere) and ws.y (the finite
// target there, 0 elsewhere).
void regression_estimate(RegressionWorkspace& ws, const std::vector<util::ValueVec>& regressors, unsigned degree,
                         util::ValueVec& estimate);

// True when a ">" or "<" choice comes before the timetable's last date: its
// tracks may hold value from later events, which a path-by-path choice sees.
bool has_early_choice(const timetable::TimeTable& tt);

}  // namespace tamrix::model
