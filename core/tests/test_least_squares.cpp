#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/least_squares.hpp"

namespace {

using tamrix::model::LeastSquaresQR;

// Data that NumPy computes bit for bit the same: x and z are small integers over
// powers of two (so every power of x up to the 8th is exact), y rounds the same
// IEEE operations in the same order. In NumPy:
//   i = np.arange(400)
//   x = ((i * 37) % 61 - 30) / 32.0
//   z = ((i * 13) % 17 - 8) / 8.0
//   y = 1.0 / (1.5 + x) + 0.25 * z + 0.1 * (((i * 7919) % 1000) / 1000.0 - 0.5)
//   keep = i % 3 != 1
double xs(int i) { return static_cast<double>((i * 37) % 61 - 30) / 32.0; }
double zs(int i) { return static_cast<double>((i * 13) % 17 - 8) / 8.0; }
double ys(int i) {
    return 1.0 / (1.5 + xs(i)) + 0.25 * zs(i) + 0.1 * (static_cast<double>((i * 7919) % 1000) / 1000.0 - 0.5);
}
bool kept(int i) { return i % 3 != 1; }

constexpr int kRows = 400;  // 267 kept: two full blocks of 128 and 11 rows more

using Columns = std::function<std::vector<double>(int)>;

// 1, x, ..., x^d by repeated products, as NumPy's p = p * x.
Columns powers(unsigned d) {
    return [d](int i) {
        std::vector<double> row;
        double p = 1.0;
        for (unsigned k = 0; k <= d; ++k, p *= xs(i)) row.push_back(p);
        return row;
    };
}

// Feeds rows 0..n-1 with target `target`; the rows `kept` rejects carry NaN in
// every entry and are dropped with keep_row(false), so a dropped row that
// leaked into the fit would show.
std::vector<double> fit(const Columns& cols, int n, const std::function<double(int)>& target = ys,
                        const std::function<bool(int)>& keep = kept) {
    LeastSquaresQR qr;
    const std::size_t m = cols(0).size();
    qr.reset(m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < n; ++i) {
        const bool in = keep(i);
        const auto row = cols(i);
        for (std::size_t k = 0; k < m; ++k) qr.put(k, in ? row[k] : nan);
        qr.put(m, in ? target(i) : nan);
        qr.keep_row(in);
    }
    int rows = 0;
    for (int i = 0; i < n; ++i) rows += keep(i) ? 1 : 0;
    EXPECT_EQ(qr.rows(), static_cast<std::size_t>(rows));
    return qr.solve();
}

// Sum of squared residuals of coefficients c on the kept rows.
double residual2(const Columns& cols, const std::vector<double>& c) {
    double s = 0.0;
    for (int i = 0; i < kRows; ++i) {
        if (!kept(i)) continue;
        const auto row = cols(i);
        double r = ys(i);
        for (std::size_t k = 0; k < c.size(); ++k) r -= row[k] * c[k];
        s += r * r;
    }
    return s;
}

// Tolerance: two backward-stable solvers (numpy's SVD, this QR) agree to some
// kappa * eps of the largest coefficient, kappa the condition number of A
// (here 1.3e-14 at degree 8, kappa 732, and 2e-11 on the near-collinear pair,
// kappa 2.4e6). The bound, 1e-14 * max(kappa, 10), leaves a margin of 500 over
// that; normal equations miss by kappa^2 * eps, 1.3e-11 at degree 8 and 6e-5
// on the near-collinear pair, beyond it.
void expect_coefficients(const std::vector<double>& got, const std::vector<double>& want, double kappa,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    const double tol = 1e-14 * std::max(kappa, 10.0) * scale;
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " coef " << k;
}

struct Case {
    std::string name;
    Columns cols;
    double kappa;              // s[0] / s[-1] of lstsq's singular values s
    std::vector<double> want;  // numpy.linalg.lstsq(A[keep], y[keep])[0]
    double resid2;             // its sum of squared residuals
    std::vector<double> scales{};  // the columns' scales, when they are lstsq's columns scaled
};

std::vector<Case> cases() {
    // A = np.column_stack([x**0, x, ..., x**d]) by repeated products, d = 1..8
    std::vector<Case> out{
        {"degree1", powers(1), 1.81, {0.7879956358107019, -0.618739804194252}, 10.772098169462806},
        {"degree2", powers(2), 4.04, {0.6531017559522713, -0.6139602187920119, 0.44274235276304785}, 6.895343438290961},
        {"degree3", powers(3), 9.14,
         {0.6537818535407238, -0.45658002691136695, 0.43869626007462065, -0.2873288204246338}, 6.514396950372256},
        {"degree4", powers(4), 21.7,
         {0.6694394988926357, -0.4578672615019474, 0.2666538162633223, -0.28384164860399874, 0.22027801889270063},
         6.463098172364561},
        {"degree5", powers(5), 51.5,
         {0.6693486281496189, -0.49212057571696494, 0.2681944069965621, -0.10782657543123413, 0.2175705642827601,
          -0.1742470427346184},
         6.455848392279256},
        {"degree6", powers(6), 125,
         {0.6712224154486022, -0.4922830265180115, 0.22466235834824755, -0.10664693035942738, 0.3618269067744366,
          -0.17579366054581752, -0.11670875759429679},
         6.455115927789023},
        {"degree7", powers(7), 300,
         {0.6711615509148159, -0.5476389066833243, 0.22667693592491803, 0.44435489906642006, 0.35295259501373616,
          -1.5165777975999521, -0.10747065882592091, 0.9175357584978477},
         6.44485736896398},
        {"degree8", powers(8), 732,
         {0.6709705509799255, -0.5476366698527397, 0.23428149056479747, 0.44429661340588017, 0.30672283595761457,
          -1.516343646607933, -0.01886335486194267, 0.9173023105335506, -0.05249418428905969},
         6.444849818032868},
        // A = np.column_stack([x**0, x, x + 2.0**-20 * z]) (exact): condition number 2.4e6
        {"near_collinear", [](int i) { return std::vector<double>{1.0, xs(i), xs(i) + 0x1p-20 * zs(i)}; }, 2.42e6,
         {0.7892018455782124, -252707.80175178955, 252707.19688368757}, 4.960010163856268},
    };
    // Degree 4 with its columns scaled by s = [1, 1e8, 1e-8, 2**30, 2**-30]:
    // the least-squares coefficients of A * s are lstsq(A)[0] / s. Column
    // pivoting on columns scaled to unit norm does not see the scales.
    const std::vector<double> s{1.0, 1e8, 1e-8, 0x1p30, 0x1p-30};
    auto scaled = [s](int i) {
        auto row = powers(4)(i);
        for (std::size_t k = 0; k < row.size(); ++k) row[k] *= s[k];
        return row;
    };
    out.push_back({"badly_scaled_degree4", scaled, out[3].kappa, out[3].want, out[3].resid2, s});
    return out;
}

class AgainstLstsq : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstLstsq, CoefficientsAndResidual) {
    const Case& c = GetParam();
    auto got = fit(c.cols, kRows);
    // Evaluated row by row, the residual of large cancelling coefficients
    // carries their rounding (2.7e-10 of 5 on the near-collinear pair): the
    // same bound as the coefficients'.
    EXPECT_NEAR(residual2(c.cols, got), c.resid2, 1e-14 * std::max(c.kappa, 10.0) * c.resid2);
    // the coefficients of scaled columns, times the scales, are the unscaled ones
    for (std::size_t k = 0; k < c.scales.size() && k < got.size(); ++k) got[k] *= c.scales[k];
    expect_coefficients(got, c.want, c.kappa, c.name);
}

INSTANTIATE_TEST_SUITE_P(LeastSquaresQR, AgainstLstsq, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A column that is a combination of others: exactly one of the dependent
// columns gets 0 and the fit is lstsq's (the fitted values of a least-squares
// problem are unique even where its coefficients are not), with its minimal
// residual. lstsq gives the minimum-norm coefficients, compared through the
// fitted values they give.
struct DeficientCase {
    std::string name;
    Columns cols;
    std::vector<double> lstsq;  // numpy.linalg.lstsq(A[keep], y[keep])[0], rank 4
    double resid2;              // ((y[keep] - A[keep] @ c) ** 2).sum()
};

class RankDeficient : public ::testing::TestWithParam<DeficientCase> {};

TEST_P(RankDeficient, DropsOneDependentColumnAndFitsAsLstsq) {
    const auto& c = GetParam();
    const auto got = fit(c.cols, kRows);
    ASSERT_EQ(got.size(), 5u);
    // the dependent columns are 1, 2 and 3; 0 (intercept) and 4 (z) are not among them
    EXPECT_EQ(std::count(got.begin() + 1, got.begin() + 4, 0.0), 1);
    EXPECT_NE(got[0], 0.0);
    EXPECT_NE(got[4], 0.0);
    for (int i = 0; i < kRows; ++i) {
        if (!kept(i)) continue;
        const auto row = c.cols(i);
        double mine = 0.0, theirs = 0.0;
        for (std::size_t k = 0; k < 5; ++k) {
            mine += row[k] * got[k];
            theirs += row[k] * c.lstsq[k];
        }
        EXPECT_NEAR(mine, theirs, 1e-12) << "row " << i;
    }
    EXPECT_NEAR(residual2(c.cols, got), c.resid2, 1e-12 * c.resid2);
}

INSTANTIATE_TEST_SUITE_P(
    LeastSquaresQR, RankDeficient,
    ::testing::Values(
        // A = np.column_stack([x**0, x, x * x, x + x * x, z]): the 4th column exactly the sum of two
        DeficientCase{"exact_sum",
                      [](int i) {
                          const double x = xs(i);
                          return std::vector<double>{1.0, x, x * x, x + x * x, zs(i)};
                      },
                      {0.6495880126946463, -0.5525032548320744, 0.5054156074408758, -0.047087647391199625,
                       0.24672253209142164},
                      0.8087854899415821},
        // A = np.column_stack([x**0, x, x * x, 0.1 * x + 0.3 * (x * x), z]): a rounded combination,
        // off its exact value by some 1e-17 of its norm
        DeficientCase{"rounded_combination",
                      [](int i) {
                          const double x = xs(i);
                          return std::vector<double>{1.0, x, x * x, 0.1 * x + 0.3 * (x * x), zs(i)};
                      },
                      {0.6495880126946465, -0.6066399292953266, 0.43718087883351847, 0.07049027072052293,
                       0.24672253209142178},
                      0.8087854899415814}),
    [](const auto& info) { return info.param.name; });

// A target that is a polynomial of the columns' degree is fitted exactly,
// whatever the number of rows against the block of 128: fewer rows than a
// block, one row short of, exactly at and one past one or two full blocks,
// and several blocks. Dyadic coefficients keep the target exact.
TEST(LeastSquaresQR, ExactPolynomialAcrossBlockBoundaries) {
    const std::vector<double> coef{0.75, -1.5, 0.25, 2.0, -0.125, 0.5, -1.0, 0.0625, 0.375};
    for (unsigned d : {1u, 3u, 8u}) {
        auto target = [&](int i) {
            double v = 0.0, p = 1.0;
            for (unsigned k = 0; k <= d; ++k, p *= xs(i)) v += coef[k] * p;
            return v;
        };
        for (int n : {12, 127, 128, 129, 256, 257, 1000}) {
            const auto got = fit(powers(d), n, target, [](int) { return true; });
            for (unsigned k = 0; k <= d; ++k)
                EXPECT_NEAR(got[k], coef[k], 1e-11) << "degree " << d << " rows " << n << " coef " << k;
        }
    }
}

// Fewer rows than columns: the fit interpolates the rows it has and leaves the
// columns it cannot determine at 0.
TEST(LeastSquaresQR, FewerRowsThanColumnsInterpolates) {
    const std::vector<int> rows{3, 10, 20};
    const auto got = fit(powers(4), 21, ys, [&](int i) { return std::find(rows.begin(), rows.end(), i) != rows.end(); });
    EXPECT_EQ(std::count(got.begin(), got.end(), 0.0), 2);
    for (int i : rows) {
        const auto row = powers(4)(i);
        double e = 0.0;
        for (std::size_t k = 0; k < row.size(); ++k) e += row[k] * got[k];
        EXPECT_NEAR(e, ys(i), 1e-12) << "row " << i;
    }
}

}  // namespace
