#include "model/exercise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "ledger/ledger.hpp"
#include "timetable/op.hpp"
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

// The mean and inverse deviation of a regressor over the fitted paths (weight
// 1), or none when it does not vary there.
std::optional<std::pair<double, double>> moments(Regressor r, const util::ValueVec& w) {
    // Branch-free: which paths are live is as good as random.
    double count = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const bool ok = std::isfinite(r[i]);
        count += ok ? w[i] : 0.0;
        sum += ok ? w[i] * r[i] : 0.0;
    }
    if (count < 2.0) return std::nullopt;
    const double mean = sum / count;
    double sq = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double d = std::isfinite(r[i]) ? r[i] - mean : 0.0;
        sq += w[i] * d * d;
    }
    const double sd = std::sqrt(sq / (count - 1.0));
    if (!(sd > 0.0) || !std::isfinite(sd)) return std::nullopt;
    return std::pair{mean, 1.0 / sd};
}

}  // namespace

void regression_estimate(RegressionWorkspace& ws, const std::vector<Regressor>& regressors, unsigned degree,
                         util::ValueVec& estimate) {
    const std::size_t n = ws.weight.size();
    if (ws.y.size() != n) throw InternalError(util::length_mismatch_text(n, ws.y.size()));
    estimate.assign(n, 0.0);
    double used = 0.0;
    for (std::size_t i = 0; i < n; ++i) used += ws.weight[i];
    if (used == 0.0) return;

    // One path-dependent regressor (the common case): a single pass.
    if (const Regressor* only = only_path_regressor(regressors, n)) {
        const double* r = only->data();
        if (const auto fit = fit_one_regressor(
                r, n, degree, [&](std::size_t i) { return std::pair{ws.weight[i], ws.y[i]}; }, ws.qr)) {
            for (std::size_t i = 0; i < n; ++i) estimate[i] = fit->at(r[i]);
            return;
        }
    }

    // The regressors that vary, scaled to mean 0 and deviation 1 (non-finite: 0).
    struct Varying {
        const double* r;
        double mean, inv;
    };
    std::vector<Varying> varying;
    for (const auto& r : regressors) {
        if (r.size() != n) continue;  // a constant: the intercept covers it
        if (const auto mv = moments(r, ws.weight)) varying.push_back({r.data(), mv->first, mv->second});
    }
    const std::size_t k = varying.size();
    if (ws.x.size() < k) ws.x.resize(k);
    for (std::size_t r = 0; r < k; ++r) {
        util::ValueVec& xs = ws.x[r];
        xs.resize(n);
        const auto [raw, mean, inv] = varying[r];
        for (std::size_t i = 0; i < n; ++i) xs[i] = std::isfinite(raw[i]) ? (raw[i] - mean) * inv : 0.0;
    }
    std::vector<std::vector<unsigned>> terms;
    std::vector<unsigned> current(k, 0);
    monomials(k, degree, current, 0, terms);
    const std::size_t m = terms.size();

    // One column per basis function (the first, the intercept, is all ones).
    if (ws.cols.size() < m) ws.cols.resize(m);
    for (std::size_t j = 0; j < m; ++j) {
        double* col = nullptr;
        bool first = true;
        ws.cols[j].resize(n);
        col = ws.cols[j].data();
        for (std::size_t r = 0; r < k; ++r)
            for (unsigned e = 0; e < terms[j][r]; ++e) {
                const double* xr = ws.x[r].data();
                if (first) std::copy(xr, xr + n, col);
                else
                    for (std::size_t i = 0; i < n; ++i) col[i] *= xr[i];
                first = false;
            }
        if (first) std::fill(col, col + n, 1.0);
    }
    // The fitted paths' rows into the QR factorisation.
    ws.qr.reset(m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) ws.qr.put(j, ws.cols[j][i]);
        ws.qr.put(m, ws.y[i]);
        ws.qr.keep_row(ws.weight[i] != 0.0);
    }
    const auto coef = ws.qr.solve();
    for (std::size_t j = 0; j < m; ++j) {
        if (coef[j] == 0.0) continue;
        const double c = coef[j];
        const double* col = ws.cols[j].data();
        for (std::size_t i = 0; i < n; ++i) estimate[i] += c * col[i];
    }
    for (double& v : estimate)
        if (!std::isfinite(v)) v = 0.0;
}

util::ValueVec regression_estimate(const std::vector<util::ValueVec>& regressors, const util::ValueVec& target,
                                   const std::vector<bool>& live, unsigned degree) {
    const std::size_t n = live.size();
    if (target.size() != n && target.size() != 1) throw InternalError(util::length_mismatch_text(n, target.size()));
    RegressionWorkspace ws;
    ws.weight.assign(n, 0.0);
    ws.y.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = util::bcast(target, i);
        if (live[i] && std::isfinite(t)) {
            ws.weight[i] = 1.0;
            ws.y[i] = t;
        }
    }
    util::ValueVec estimate;
    regression_estimate(ws, std::vector<Regressor>(regressors.begin(), regressors.end()), degree, estimate);
    return estimate;
}

const Regressor* only_path_regressor(const std::vector<Regressor>& regressors, std::size_t n) {
    const Regressor* only = nullptr;
    for (const auto& r : regressors) {
        if (r.size() != n) continue;
        if (only) return nullptr;
        only = &r;
    }
    return only;
}

namespace {

// (weight, gain) of one path of a choice: weight 1 and the gain of taking v over
// the track's value h where v is live, (0, 0) elsewhere. Selects, not
// branches: which paths are live is as good as random.
template <bool IsMax>
std::pair<double, double> live_gain(double v, double h) {
    const double gain = IsMax ? v - h : h - v;
    const bool live = (IsMax ? v > 0.0 : is_finite(v)) & is_finite(gain);
    return {live ? 1.0 : 0.0, live ? gain : 0.0};
}

// The choice on one path regressor r: the fit in one pass over the gains, then
// a second pass that calls out(i, taken, v, h, two) with the decision (a lane
// mask), value and track's value of path i and, when `two` holds, of path i + 1
// in the second lanes. False when r does not vary on the live paths.
template <bool OneValue, bool IsMax, class Out>
bool decide_on_one_regressor(const double* r, const double* value, const double* hold, std::size_t n,
                             unsigned degree, LeastSquaresQR& qr, Out out) {
    auto v_at = [&](std::size_t i) { return OneValue ? value[0] : value[i]; };
    auto live = [&](std::size_t i, double v) { return live_gain<IsMax>(v, hold[i]).first != 0.0; };
    const auto fit =
        fit_one_regressor(r, n, degree, [&](std::size_t i) { return live_gain<IsMax>(v_at(i), hold[i]); }, qr);
    if (!fit) return false;
    if (degree == 2) {
        // fit->at written out for the default basis; a non-finite estimate reads as 0
        const double c = fit->c, mean_d = fit->mean_d, inv = fit->inv;
        const double c0 = fit->coef[0], c1 = fit->coef[1], c2 = fit->coef[2];
        // Two paths at a time, from the last back over what the fit left in
        // the cache; an odd last path alone.
        const PathPair zero{};
        auto finite = [zero](PathPair x) { return (x - x) == zero; };
        auto decide = [&](std::size_t i, PathPair v, PathPair h, PathPair r2, auto two) {
            const PathPair gain = IsMax ? v - h : h - v;
            const auto live2 = (IsMax ? v > zero : finite(v)) & finite(gain);
            const PathPair x = finite(r2) ? ((r2 - c) - mean_d) * inv : PathPair{};
            const PathPair e = (c2 * x + c1) * x + c0;
            out(i, live2 & (e > zero) & finite(e), v, h, two);
        };
        auto pair = [](const double* a, std::size_t i) { return PathPair{a[i], a[i + 1]}; };
        std::size_t i = n;
        if (i % 2) {
            --i;
            decide(i, PathPair{v_at(i), v_at(i)}, PathPair{hold[i], hold[i]}, PathPair{r[i], r[i]}, std::false_type{});
        }
        while (i >= 2) {
            i -= 2;
            decide(i, OneValue ? PathPair{} + value[0] : pair(value, i), pair(hold, i), pair(r, i), std::true_type{});
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = v_at(i);
            const bool taken = live(i, v) & (fit->at(r[i]) > 0.0);
            out(i, PathPair{} != PathPair{taken ? 1.0 : 0.0, 0.0}, PathPair{v, v}, PathPair{hold[i], hold[i]},
                std::false_type{});
        }
    }
    return true;
}

// f(std::bool_constant<b>{}), so that b becomes a template argument.
template <class F>
decltype(auto) with_constant(bool b, F f) {
    return b ? f(std::true_type{}) : f(std::false_type{});
}

}  // namespace

void regression_choice(ledger::Ledger& ledger, RegressionWorkspace& ws, const timetable::Op& op,
                       std::uint64_t track, const util::ValueVec& value, std::uint64_t event, std::uint32_t flags,
                       const std::vector<Regressor>& x, unsigned degree) {
    const std::size_t n = ledger.size();
    if (value.size() != n && value.size() != 1) throw InternalError(util::length_mismatch_text(n, value.size()));
    // The track's value, zeros before its first event (as the ledger starts it).
    auto [slot, fresh] = ledger.pvs_by_track_mut().try_emplace(track);
    if (fresh) slot->second.assign(n, 0.0);
    util::ValueVec& pv = slot->second;
    if (pv.size() != n) throw InternalError(util::length_mismatch_text(n, pv.size()));
    const bool records = flags & (ledger::FLAG_CASHFLOW | ledger::FLAG_CHOICES);
    ws.take.resize(n);
    unsigned char* take = ws.take.data();
    double* p = pv.data();

    return with_constant(value.size() == 1, [&](auto one) {
        return with_constant(op.is_max(), [&](auto is_max) {
            // One path-dependent regressor (the common case): without records
            // the decision is applied in the estimate's pass.
            if (const Regressor* only = only_path_regressor(x, n)) {
                auto decide = [&](auto out) {
                    return decide_on_one_regressor<one, is_max>(only->data(), value.data(), p, n, degree, ws.qr, out);
                };
                auto mark = [take](std::size_t i, auto taken, PathPair, PathPair, auto two) {
                    take[i] = taken[0] != 0;
                    if constexpr (two) take[i + 1] = taken[1] != 0;
                };
                auto apply = [p](std::size_t i, auto taken, PathPair v, PathPair h, auto two) {
                    const PathPair chosen = taken ? v : h;
                    if constexpr (two) std::memcpy(p + i, &chosen, sizeof chosen);
                    else p[i] = chosen[0];
                };
                if (records ? decide(mark) : decide(apply)) {
                    if (records) ledger.choose_where(track, value, ws.take, event, flags);
                    return;
                }
            }
            ws.weight.resize(n);
            ws.y.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                std::tie(ws.weight[i], ws.y[i]) = live_gain<is_max>(one ? value[0] : value[i], p[i]);
            regression_estimate(ws, x, degree, ws.estimate);
            for (std::size_t i = 0; i < n; ++i) take[i] = (ws.weight[i] != 0.0) & (ws.estimate[i] > 0.0);
            ledger.choose_where(track, value, ws.take, event, flags);
        });
    });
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
