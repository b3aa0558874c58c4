#include "model/least_squares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace tamrix::model {

namespace {

// sum of a[i] * b[i] with four running sums, so that the loop vectorises.
double dot(const double* a, const double* b, std::size_t n) {
    double acc[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) acc[k] += a[i + k] * b[i + k];
    double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// The Householder reflection H = I - tau [1; v][1; v]' that maps (a, x) to
// (beta, 0): v is written over x, beta returned beside tau. tau = 0 (H = I)
// when x is zero.
std::pair<double, double> reflect(double a, double* x, std::size_t n) {
    const double s = dot(x, x, n);
    if (s == 0.0) return {a, 0.0};
    const double norm = std::hypot(a, std::sqrt(s));
    const double beta = a >= 0.0 ? -norm : norm;
    const double scale = 1.0 / (a - beta);  // |a - beta| >= norm > 0
    for (std::size_t i = 0; i < n; ++i) x[i] *= scale;
    return {beta, (beta - a) / beta};
}

// Applies the reflection (1, v), tau to the pair (top, y).
void apply(double tau, const double* v, double& top, double* y, std::size_t n) {
    const double t = tau * (top + dot(v, y, n));
    top -= t;
    for (std::size_t i = 0; i < n; ++i) y[i] -= t * v[i];
}

}  // namespace

void LeastSquaresQR::reset(std::size_t m) {
    m_ = m;
    filled_ = rows_ = 0;
    block_.assign(BLOCK_ROWS * (m + 1), 0.0);
    r_.assign(m * (m + 1), 0.0);
}

void LeastSquaresQR::fold() {
    const std::size_t n = filled_, w = m_ + 1;
    if (n == 0) return;
    // Column j's reflection involves R's diagonal entry and the block's column
    // j only: R holds zeros below its diagonal, and rows of R above j are final.
    for (std::size_t j = 0; j < m_; ++j) {
        double* v = &block_[j * BLOCK_ROWS];
        const auto [beta, tau] = reflect(r_[j * w + j], v, n);
        if (tau == 0.0) continue;
        r_[j * w + j] = beta;
        for (std::size_t k = j + 1; k < w; ++k) apply(tau, v, r_[j * w + k], &block_[k * BLOCK_ROWS], n);
    }
    rows_ += n;
    filled_ = 0;
}

std::vector<double> LeastSquaresQR::solve() {
    const double by_rows = static_cast<double>(std::max(rows(), m_)) * std::numeric_limits<double>::epsilon();
    return solve(std::max(by_rows, 1e-12));
}

std::vector<double> LeastSquaresQR::solve(double rel_tol) {
    fold();
    const std::size_t m = m_, w = m + 1;
    std::vector<double> coef(m, 0.0);
    // R's columns (A's, as Q is orthogonal) at unit norm, column-major; z = Q'y.
    std::vector<double> a(m * m, 0.0), z(m), scale(m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i <= k; ++i) s += r_[i * w + k] * r_[i * w + k];
        if (s > 0.0 && std::isfinite(s)) scale[k] = 1.0 / std::sqrt(s);
        for (std::size_t i = 0; i <= k; ++i) a[k * m + i] = r_[i * w + k] * scale[k];
        z[k] = r_[k * w + m];
    }
    std::vector<std::size_t> perm(m);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::size_t rank = 0;
    for (std::size_t j = 0; j < m; ++j) {
        // the column with the most left below row j (each of at most m entries)
        std::size_t best = j;
        double most = -1.0;
        for (std::size_t k = j; k < m; ++k) {
            const double s = dot(&a[k * m + j], &a[k * m + j], m - j);
            if (s > most) most = s, best = k;
        }
        if (!(std::sqrt(most) > rel_tol)) break;  // a NaN stops here too
        if (best != j) {
            std::swap_ranges(&a[j * m], &a[j * m] + m, &a[best * m]);
            std::swap(perm[j], perm[best]);
        }
        double* v = &a[j * m + j + 1];
        const auto [beta, tau] = reflect(a[j * m + j], v, m - j - 1);
        a[j * m + j] = beta;
        for (std::size_t k = j + 1; k < m; ++k) apply(tau, v, a[k * m + j], &a[k * m + j + 1], m - j - 1);
        apply(tau, v, z[j], &z[j + 1], m - j - 1);
        rank = j + 1;
    }
    // back substitution on the leading rank x rank triangle
    std::vector<double> c(rank);
    for (std::size_t i = rank; i-- > 0;) {
        double s = z[i];
        for (std::size_t k = i + 1; k < rank; ++k) s -= a[k * m + i] * c[k];
        c[i] = s / a[i * m + i];
        coef[perm[i]] = c[i] * scale[perm[i]];
    }
    return coef;
}

}  // namespace tamrix::model
