#pragma once
#include "qfd/crank.hpp"
#include "qfd/mesh.hpp"

namespace tamrix::qfd {

// The pricing operator of a one-factor model over one step, at node i:
//   L V = diffusion V'' + (drift + drift_x x_i) V' - (rate + rate_x x_i) V.
// Equal terms give the same step, which is then reused.
// A model whose diffusion varies by node (a local volatility) leaves
// diffusion 0 and names in `surface_time` the time at which its node terms
// were read, so that two steps with equal terms are the same step.
struct StepTerms {
    double dt;  // years
    double diffusion;
    double drift, drift_x;
    double rate, rate_x;
    double surface_time = 0.0;
    bool operator==(const StepTerms&) const = default;
};

// Terms that differ only by rounding give the same step. A rate read off a
// curve over one short step carries a relative rounding error of up to about
// 1e-10 (a difference of two log-forwards near ln S, divided by the step), so
// terms within 1e-9 of each other count as equal.
bool same_step(const StepTerms& a, const StepTerms& b);

// One Crank-Nicolson step, V -> Q^-1 (P V), with Q in LU form so that every
// value vector of the step shares one factorization.
class FactoredStep {
public:
    // From a model's own step matrices; the solve divides by the pivots, as
    // Tridiagonal::solve does, so values are those of solve(product(V)).
    void factor(const CnMatrices& m);
    // From the terms on a mesh, with P = I + A and Q = I - A for A = dt/2 L;
    // the solve multiplies by reciprocal pivots.
    void build(const MeshWeights& w, const ValueVec& x, const StepTerms& t);
    // The same with a diffusion and a drift per node (each of the mesh's
    // size), over a step of dt years at a discount rate `rate`.
    void build(const MeshWeights& w, const ValueVec& diffusion, const ValueVec& drift, double rate, double dt);

    // v <- Q^-1 (P v); `work` is scratch space of any size.
    void cn_step(ValueVec& v, ValueVec& work) const;
    // The same for two vectors at once: the sweeps of one overlap the other's.
    void cn_step(ValueVec& v, ValueVec& w, ValueVec& work_v, ValueVec& work_w) const;
    // v <- Q^-1 v, a fully implicit step of dt/2 (only after build).
    void implicit_step(ValueVec& v) const;

private:
    template <class Terms>
    void build_from(const MeshWeights& w, std::size_t n, double dt, Terms terms);
    void solve_in_place(ValueVec& y) const;
    void check(const ValueVec& v) const;

    ValueVec el_, ed_, eu_;  // P
    ValueVec mult_;          // lower(Q)[i] / pivot[i-1]
    ValueVec iu_;            // upper(Q)
    ValueVec piv_;           // pivots, or their reciprocals
    bool reciprocal_ = false;
    std::size_t n_ = 0;
};

}  // namespace tamrix::qfd
