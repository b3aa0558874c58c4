/*
 * Holds one Crank-Nicolson step that is factored once and then applied to many value vectors.
 * factor takes a model's P and Q and runs the Thomas algorithm's forward elimination on Q, keeping
 * plain pivots. build assembles P = I + A and Q = I - A from mesh weights and node terms,
 * eliminating in the same pass and keeping reciprocal pivots. Q's lower diagonal is not kept:
 * cn_step and implicit_step replay the elimination through mult_, then back-substitute, dividing
 * or multiplying by piv_ as reciprocal_ says.
 */
#include "qfd/factored_step.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "util/internal_error.hpp"

namespace tamrix::qfd {

// Exact equality is tested first, so equal infinities match. Example: rates 0.05 and 0.05 + 3e-11
// differ by 3e-11, which is under 1e-9 * 0.05 = 5e-11, so the steps count as one.
bool same_step(const StepTerms& a, const StepTerms& b) {
    auto close = [](double x, double y) { return x == y || std::abs(x - y) <= 1e-9 * std::max(std::abs(x), std::abs(y)); };
    return close(a.dt, b.dt) && close(a.diffusion, b.diffusion) && close(a.drift, b.drift) &&
           close(a.drift_x, b.drift_x) && close(a.rate, b.rate) && close(a.rate_x, b.rate_x) &&
           a.surface_time == b.surface_time;
}

void FactoredStep::factor(const CnMatrices& m) {
    const Tridiagonal& q = m.implicit;
    const Tridiagonal& p = m.explicit_;
    n_ = q.size;
    // Vectors longer than n_ are accepted; only their first n_ entries are copied.
    if (p.size != n_ || q.diag.size() < n_ || q.lower.size() < n_ || q.upper.size() < n_ || p.diag.size() < n_ ||
        p.lower.size() < n_ || p.upper.size() < n_)
        throw InternalError("Crank-Nicolson matrices of sizes " + std::to_string(p.size) + " and " +
                            std::to_string(n_) + " with too short vectors");
    el_.assign(p.lower.begin(), p.lower.begin() + static_cast<std::ptrdiff_t>(n_));
    ed_.assign(p.diag.begin(), p.diag.begin() + static_cast<std::ptrdiff_t>(n_));
    eu_.assign(p.upper.begin(), p.upper.begin() + static_cast<std::ptrdiff_t>(n_));
    iu_.assign(q.upper.begin(), q.upper.begin() + static_cast<std::ptrdiff_t>(n_));
    piv_.assign(q.diag.begin(), q.diag.begin() + static_cast<std::ptrdiff_t>(n_));
    mult_.assign(n_, 0.0);
    // mult_[i] is the multiple of row i-1 removed from row i, and piv_[i] is the pivot left
    // behind; mult_[0] stays 0.
    for (std::size_t i = 1; i < n_; ++i) {
        const double mi = q.lower[i] / piv_[i - 1];
        piv_[i] -= q.upper[i - 1] * mi;
        mult_[i] = mi;
    }
    reciprocal_ = false;
}

// `terms(i)` gives node i's (diffusion, drift, rate).
template <class Terms>
void FactoredStep::build_from(const MeshWeights& w, std::size_t n, double dt, Terms terms) {
    n_ = n;
    el_.resize(n_);
    ed_.resize(n_);
    eu_.resize(n_);
    iu_.resize(n_);
    piv_.resize(n_);
    mult_.assign(n_, 0.0);
    // Row i of A = dt/2 L has entries al, ac, au on nodes i-1, i, i+1; the rate enters only ac,
    // with a minus sign.
    const double h = dt / 2.0;
    double lower_prev_upper = 0.0;  // upper(Q)[i-1]
    for (std::size_t i = 0; i < n_; ++i) {
        const auto [diffusion, mu, r] = terms(i);
        const double al = h * (diffusion * w.d2l[i] + mu * w.d1l[i]);
        const double ac = h * (diffusion * w.d2c[i] + mu * w.d1c[i] - r);
        const double au = h * (diffusion * w.d2u[i] + mu * w.d1u[i]);
        el_[i] = al;
        ed_[i] = 1.0 + ac;
        eu_[i] = au;
        iu_[i] = -au;
        double pivot = 1.0 - ac;
        if (i > 0) {
            // lower(Q)[i] is -al; lower_prev_upper carries upper(Q)[i-1] = -au from the row
            // before.
            const double mi = -al * piv_[i - 1];  // piv_ holds 1 / pivot[i-1]
            pivot -= lower_prev_upper * mi;
            mult_[i] = mi;
        }
        piv_[i] = 1.0 / pivot;
        lower_prev_upper = -au;
    }
    reciprocal_ = true;
}

void FactoredStep::build(const MeshWeights& w, const ValueVec& x, const StepTerms& t) {
    // Drift and rate are linear in the node coordinate x[i].
    build_from(w, x.size(), t.dt, [&](std::size_t i) {
        return std::array<double, 3>{t.diffusion, t.drift + t.drift_x * x[i], t.rate + t.rate_x * x[i]};
    });
}

void FactoredStep::build(const MeshWeights& w, const ValueVec& diffusion, const ValueVec& drift, double rate,
                         double dt) {
    if (drift.size() != diffusion.size())
        throw InternalError("A step with " + std::to_string(diffusion.size()) + " diffusion terms and " +
                            std::to_string(drift.size()) + " drift terms");
    build_from(w, diffusion.size(), dt,
               [&](std::size_t i) { return std::array<double, 3>{diffusion[i], drift[i], rate}; });
}

void FactoredStep::solve_in_place(ValueVec& y) const {
    const std::size_t n = n_;
    // Reads y[n-1], so n_ must be at least one; both callers return earlier on an empty step.
    if (reciprocal_) {
        y[n - 1] *= piv_[n - 1];
        for (std::size_t i = n - 1; i-- > 0;) y[i] = (y[i] - iu_[i] * y[i + 1]) * piv_[i];
    } else {
        y[n - 1] /= piv_[n - 1];
        for (std::size_t i = n - 1; i-- > 0;) y[i] = (y[i] - iu_[i] * y[i + 1]) / piv_[i];
    }
}

void FactoredStep::check(const ValueVec& v) const {
    if (v.size() != n_)
        throw InternalError("A grid vector of " + std::to_string(v.size()) + " values on a step of " +
                            std::to_string(n_) + " nodes");
}

void FactoredStep::cn_step(ValueVec& v, ValueVec& work) const {
    check(v);
    const std::size_t n = n_;
    if (n == 0) return;
    work.resize(n);
    double* y = work.data();
    const double* a = v.data();
    if (n == 1) {
        y[0] = ed_[0] * a[0];
    } else {
        // P v, eliminating below the diagonal of Q as it goes
        y[0] = eu_[0] * a[1] + ed_[0] * a[0];
        for (std::size_t i = 1; i + 1 < n; ++i) {
            y[i] = eu_[i] * a[i + 1] + (ed_[i] * a[i] + el_[i] * a[i - 1]);
            // y[i-1] is already eliminated, which is what the forward sweep needs, so one pass
            // both forms P v and eliminates.
            y[i] -= mult_[i] * y[i - 1];
        }
        y[n - 1] = ed_[n - 1] * a[n - 1] + el_[n - 1] * a[n - 2];
        y[n - 1] -= mult_[n - 1] * y[n - 2];
    }
    solve_in_place(work);
    // The result lands in v and v's old storage becomes work, so nothing is allocated once work
    // has reached n entries.
    std::swap(v, work);
}

void FactoredStep::cn_step(ValueVec& v, ValueVec& w, ValueVec& work_v, ValueVec& work_w) const {
    check(v);
    check(w);
    const std::size_t n = n_;
    // The paired sweep only multiplies by reciprocal pivots and needs an interior row, so factored
    // steps and grids under two nodes take the single-vector path.
    if (n < 2 || !reciprocal_) {
        cn_step(v, work_v);
        cn_step(w, work_w);
        return;
    }
    work_v.resize(n);
    work_w.resize(n);
    double* y = work_v.data();
    double* z = work_w.data();
    const double* a = v.data();
    const double* b = w.data();
    y[0] = eu_[0] * a[1] + ed_[0] * a[0];
    z[0] = eu_[0] * b[1] + ed_[0] * b[0];
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // Same order of operations as the single-vector step, with v and w interleaved line by
        // line.
        y[i] = eu_[i] * a[i + 1] + (ed_[i] * a[i] + el_[i] * a[i - 1]) - mult_[i] * y[i - 1];
        z[i] = eu_[i] * b[i + 1] + (ed_[i] * b[i] + el_[i] * b[i - 1]) - mult_[i] * z[i - 1];
    }
    y[n - 1] = ed_[n - 1] * a[n - 1] + el_[n - 1] * a[n - 2] - mult_[n - 1] * y[n - 2];
    z[n - 1] = ed_[n - 1] * b[n - 1] + el_[n - 1] * b[n - 2] - mult_[n - 1] * z[n - 2];
    y[n - 1] *= piv_[n - 1];
    z[n - 1] *= piv_[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        y[i] = (y[i] - iu_[i] * y[i + 1]) * piv_[i];
        z[i] = (z[i] - iu_[i] * z[i + 1]) * piv_[i];
    }
    std::swap(v, work_v);
    std::swap(w, work_w);
}

void FactoredStep::implicit_step(ValueVec& v) const {
    check(v);
    if (n_ == 0) return;
    // Replays Q's forward elimination on v itself, then back-substitutes, with no P product.
    for (std::size_t i = 1; i < n_; ++i) v[i] -= mult_[i] * v[i - 1];
    solve_in_place(v);
}

}  // namespace tamrix::qfd
