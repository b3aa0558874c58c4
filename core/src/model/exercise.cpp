#include "model/exercise.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include "timetable/timetable.hpp"
#include "util/internal_error.hpp"

namespace tamrix::model {

namespace {

// Exponents of every monomial of total degree <= degree in k variables.
void monomials(std::size_t k, unsigned degree, std::vector<unsigned>& current, std::size_t var,
               std::vector<std::vector<unsigned>>& out) {
    if (var == k) {
        out.push_back(current);
        return;
    }
    unsigned used = 0;
    for (unsigned e : current) used += e;
    for (unsigned e = 0; used + e <= degree; ++e) {
        current[var] = e;
        monomials(k, degree, current, var + 1, out);
    }
    current[var] = 0;
}

// The regressors that vary, scaled on the live paths to mean 0 and deviation 1.
std::vector<util::ValueVec> scaled_regressors(const std::vector<util::ValueVec>& regressors,
                                              const std::vector<bool>& live, std::size_t n) {
    std::vector<util::ValueVec> out;
    for (const auto& r : regressors) {
        if (r.size() != n) continue;  // a constant: the intercept covers it
        double count = 0.0, mean = 0.0, sq = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (live[i] && std::isfinite(r[i])) {
                count += 1.0;
                const double d = r[i] - mean;
                mean += d / count;
                sq += d * (r[i] - mean);
            }
        const double sd = count > 1.0 ? std::sqrt(sq / (count - 1.0)) : 0.0;
        if (!(sd > 0.0) || !std::isfinite(sd)) continue;
        util::ValueVec s(n);
        for (std::size_t i = 0; i < n; ++i) s[i] = std::isfinite(r[i]) ? (r[i] - mean) / sd : 0.0;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

util::ValueVec regression_estimate(const std::vector<util::ValueVec>& regressors, const util::ValueVec& target,
                                   const std::vector<bool>& live, unsigned degree) {
    const std::size_t n = live.size();
    if (target.size() != n && target.size() != 1) throw InternalError(util::length_mismatch_text(n, target.size()));
    const auto x = scaled_regressors(regressors, live, n);
    std::vector<std::vector<unsigned>> terms;
    std::vector<unsigned> current(x.size(), 0);
    monomials(x.size(), degree, current, 0, terms);
    const std::size_t m = terms.size();

    // Normal equations A'A c = A'y over the live paths, one pass.
    std::vector<double> ata(m * m, 0.0), aty(m, 0.0), row(m);
    auto basis_row = [&](std::size_t i) {
        for (std::size_t j = 0; j < m; ++j) {
            double v = 1.0;
            for (std::size_t r = 0; r < x.size(); ++r)
                for (unsigned e = 0; e < terms[j][r]; ++e) v *= x[r][i];
            row[j] = v;
        }
    };
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double y = util::bcast(target, i);
        if (!live[i] || !std::isfinite(y)) continue;
        ++used;
        basis_row(i);
        for (std::size_t a = 0; a < m; ++a) {
            aty[a] += row[a] * y;
            for (std::size_t b = 0; b <= a; ++b) ata[a * m + b] += row[a] * row[b];
        }
    }
    util::ValueVec estimate(n, 0.0);
    if (used == 0) return estimate;

    // Cholesky of the Jacobi-scaled matrix; a pivot lost to rounding drops its
    // basis function (its coefficient stays 0).
    std::vector<double> scale(m), l(m * m, 0.0), coef(m, 0.0);
    for (std::size_t a = 0; a < m; ++a) scale[a] = ata[a * m + a] > 0.0 ? 1.0 / std::sqrt(ata[a * m + a]) : 0.0;
    std::vector<bool> kept(m, false);
    for (std::size_t a = 0; a < m; ++a) {
        if (scale[a] == 0.0) continue;
        double d = ata[a * m + a] * scale[a] * scale[a];
        for (std::size_t k = 0; k < a; ++k)
            if (kept[k]) d -= l[a * m + k] * l[a * m + k];
        if (!(d > 1e-12)) continue;
        kept[a] = true;
        l[a * m + a] = std::sqrt(d);
        for (std::size_t b = a + 1; b < m; ++b) {
            if (scale[b] == 0.0) continue;
            double s = ata[b * m + a] * scale[a] * scale[b];
            for (std::size_t k = 0; k < a; ++k)
                if (kept[k]) s -= l[b * m + k] * l[a * m + k];
            l[b * m + a] = s / l[a * m + a];
        }
    }
    // Forward then back substitution on the kept functions, in scaled terms.
    std::vector<double> z(m, 0.0);
    for (std::size_t a = 0; a < m; ++a) {
        if (!kept[a]) continue;
        double s = aty[a] * scale[a];
        for (std::size_t k = 0; k < a; ++k)
            if (kept[k]) s -= l[a * m + k] * z[k];
        z[a] = s / l[a * m + a];
    }
    for (std::size_t a = m; a-- > 0;) {
        if (!kept[a]) continue;
        double s = z[a];
        for (std::size_t k = a + 1; k < m; ++k)
            if (kept[k]) s -= l[k * m + a] * coef[k];
        coef[a] = s / l[a * m + a];
    }
    for (std::size_t a = 0; a < m; ++a) coef[a] *= scale[a];

    for (std::size_t i = 0; i < n; ++i) {
        basis_row(i);
        double v = 0.0;
        for (std::size_t a = 0; a < m; ++a) v += coef[a] * row[a];
        estimate[i] = std::isfinite(v) ? v : 0.0;
    }
    return estimate;
}

bool has_early_choice(const timetable::TimeTable& tt) {
    std::optional<std::int64_t> last;
    for (std::size_t i = 0; i < tt.len(); ++i)
        if (auto t = tt.ts_opt_at(i); t && (!last || *t > *last)) last = t;
    for (std::size_t i = 0; i < tt.len(); ++i)
        if (tt.op_at(i).is_choice())
            if (auto t = tt.ts_opt_at(i); t && *t < *last) return true;
    return false;
}

}  // namespace tamrix::model
