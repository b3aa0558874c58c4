// Black prices and implied volatilities: the normal functions and the
// normalised price against 50-digit values, round trips through the hard
// corners, and the answers at and beyond the no-arbitrage bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vol/black.hpp"
#include "vol/implied_vol.hpp"
#include "vol/normal.hpp"

namespace tamrix::vol {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double relative_error(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

struct Exact {
    double arg;
    double value;  // to 17 digits, from 50-digit arithmetic
};

TEST(Normal, ErfcxKeepsItsDigitsInBothTails) {
    static const Exact cases[] = {
        {-26.0, 7.6577249314905684e+293}, {-5.0, 144009798674.66104},   {-1.0, 5.0089800807622835},
        {-0.3, 1.4537492328427656},       {0.0, 1.0},                   {0.2, 0.80901951990158073},
        {0.46875, 0.63206968924955608},   {1.5, 0.3215854164543175},    {4.0, 0.13699945762506139},
        {4.5, 0.12248480427384142},       {12.0, 0.046854221014893763}, {1e5, 5.6418958351954681e-6},
        {1e9, 5.6418958354775629e-10},
    };
    for (const auto& c : cases) EXPECT_LT(relative_error(erfcx(c.arg), c.value), 4e-15) << "x = " << c.arg;
    EXPECT_EQ(erfcx(-27.0), INF);
}

TEST(Normal, InverseCdfAcrossItsThreeRanges) {
    static const Exact cases[] = {
        {1e-300, -37.047096299361199}, {1e-20, -9.2623400897984076}, {1e-05, -4.2648907939228246},
        {0.02, -2.053748910631823},    {0.3, -0.52440051270804082},  {0.7, 0.52440051270804066},
        {0.999, 3.0902323061678133},
    };
    for (const auto& c : cases) EXPECT_LT(relative_error(inverse_norm_cdf(c.arg), c.value), 1e-15) << "u = " << c.arg;
    EXPECT_EQ(inverse_norm_cdf(0.5), 0.0);
    EXPECT_EQ(inverse_norm_cdf(0.0), -INF);
    EXPECT_EQ(inverse_norm_cdf(1.0), INF);
}

struct NormalisedCase {
    double x;
    double s;
    double b;  // to 17 digits, from 50-digit arithmetic
};

// Cases in each of the four ways b is evaluated: the asymptotic series
// (h = x/s <= -10), the small-s series, the cumulative normal (h + s/2 above
// 0.85) and erfcx; and in the money. x and s are dyadic, so that h and s/2
// are exact and the values carry no rounding of the arguments.
TEST(NormalisedBlack, MatchesHighPrecisionValuesInEveryRegion) {
    static const NormalisedCase cases[] = {
        {-30.0, 1.0, 1.4405938487063514e-199},
        {-12.0, 0.5, 2.7981648649099246e-129},
        {-3.0, 0.25, 3.623260891906257e-35},
        {-1.0, 0.0625, 2.4752807110832167e-60},
        {-0.5, 0.125, 8.9157131432805954e-7},
        {-0.0009765625, 0.0078125, 0.0026527654052829156},
        {0.0, 0.25, 0.099476449660225786},
        {-2.0, 0.25, 1.8732902676063747e-17},
        {-0.125, 2.0, 0.62242780436084155},
        {-3.0, 5.0, 0.21238613281266868},
        {-20.0, 32.0, 4.5399929762484852e-5},
        {-3.0, 1.0, 0.00034299241765225832},
        {-8.0, 2.0, 9.0735993552530226e-6},
        {-6.0, 0.75, 5.2887275699921602e-17},
        {-15.0, 1.5, 8.5079349494153657e-25},
        {-40.0, 6.0, 1.5190431582069047e-13},
        {2.0, 0.75, 2.3512375628045357},
    };
    for (const auto& c : cases)
        EXPECT_LT(relative_error(normalised_black_call(c.x, c.s), c.b), 4e-15) << "x = " << c.x << ", s = " << c.s;
}

struct Option {
    double forward;
    double strike;
    double expiry;
    double vol;
    bool is_call;
};

// Corners of moneyness e^±3 (and beyond), expiries from a day to 30 years and
// vols from 1% to 300%, through each branch of the initial guess.
TEST(ImpliedVol, RoundTripsThroughTheHardCorners) {
    const double up = std::exp(3.0);
    const Option cases[] = {
        {100, 100, 1.0, 0.2, true},
        {100, 100, 1.0 / 365, 0.01, false},
        {100, 100 * up, 1.0 / 365, 3.0, true},
        {100, 100 * up, 30, 0.05, false},
        {100, 100 / up, 30, 3.0, true},
        {100, 100 / up, 1.0 / 365, 3.0, false},
        {100, 100 * up, 0.5, 0.3, true},
        {100, 100 / up, 0.5, 0.3, false},
        {100, 100 * up, 30, 3.0, true},
        {100, 101, 1.0 / 365, 0.05, true},
        {1e-3, 1.2e-3, 2, 0.4, true},
        {5e6, 4e6, 10, 0.8, false},
        {100, 100 * std::exp(1e-9), 1, 0.15, true},
        {100, 100 * std::exp(-10.0), 5, 1.2, false},
        {100, 100 * std::exp(12.0), 10, 2.0, true},
        {100, 140, 2, 0.25, true},
        {100, 60, 0.25, 0.6, true},
    };
    for (const auto& o : cases) {
        const double x = std::log(o.forward / o.strike);
        const double s = o.vol * std::sqrt(o.expiry);
        for (const double discount : {1.0, 0.37}) {
            const double price = black_price(o.forward, o.strike, o.expiry, o.vol, discount, o.is_call);
            const double vol = implied_vol(price, o.forward, o.strike, o.expiry, discount, o.is_call);
            const double back = black_price(o.forward, o.strike, o.expiry, vol, discount, o.is_call);
            // A price far in the tail is as accurate as exp(-h²/2), h = x/s; the
            // vol as the price divided by its elasticity to the vol.
            const double h = x / s;
            const double vega = discount * std::sqrt(o.forward * o.strike) * normalised_vega(-std::fabs(x), s) * s;
            EXPECT_LT(relative_error(back, price), 1e-14 * std::max(1.0, h * h))
                << "F = " << o.forward << ", K = " << o.strike << ", T = " << o.expiry << ", vol = " << o.vol;
            EXPECT_LT(relative_error(vol, o.vol), 1e-14 * std::max(1.0, price / vega))
                << "F = " << o.forward << ", K = " << o.strike << ", T = " << o.expiry << ", vol = " << o.vol;
        }
    }
}

struct BoundCase {
    double price;
    double forward;
    double strike;
    double expiry;
    double discount;
    bool is_call;
    double vol;  // NaN for none
};

TEST(ImpliedVol, AtAndBeyondTheBounds) {
    static const BoundCase cases[] = {
        {10 * 0.9, 110, 100, 1, 0.9, true, 0.0},           // at the discounted intrinsic
        {6 * 0.37, 103, 97, 1, 0.37, true, 0.0},           // at intrinsic, its division by 0.37 just below
        {110 * 0.37, 110, 100, 1, 0.37, true, INF},        // at the forward, divided by 0.37 just above
        {0.0, 100, 110, 1, 0.9, true, 0.0},                // out of the money, worthless
        {8.9999, 110, 100, 1, 0.9, true, NaN},             // below intrinsic
        {-1e-3, 100, 110, 1, 1, false, NaN},               // negative
        {110 * 0.9, 110, 100, 1, 0.9, true, INF},          // at the discounted forward
        {100 * 0.9, 110, 100, 1, 0.9, false, INF},         // at the discounted strike
        {100.5, 110, 100, 1, 0.9, false, NaN},             // above the strike
        {111, 110, 100, 1, 1, true, NaN},                  // above the forward
        {5, 100, 100, 0, 1, true, NaN},                    // time value with no time
        {0, 100, 100, 0, 1, true, 0.0},                    // none and none
        {5, 0, 100, 1, 1, true, NaN},                      // non-positive forward
        {5, 100, -1, 1, 1, false, NaN},                    // non-positive strike
        {5, 100, 100, -1, 1, true, NaN},                   // negative expiry
        {5, 100, 100, 1, 0, true, NaN},                    // zero discount
        {NaN, 100, 100, 1, 1, true, NaN},                  // not a number
        {5, INF, 100, 1, 1, true, NaN},                    // infinite forward
        {5, 100, 100, INF, 1, true, NaN},                  // infinite expiry
    };
    for (const auto& c : cases) {
        const double vol = implied_vol(c.price, c.forward, c.strike, c.expiry, c.discount, c.is_call);
        if (std::isnan(c.vol)) EXPECT_TRUE(std::isnan(vol)) << "price " << c.price << " gave " << vol;
        else EXPECT_EQ(vol, c.vol) << "price " << c.price;
    }
}

TEST(BlackPrice, LimitsAndInvalidInputs) {
    EXPECT_DOUBLE_EQ(black_price(110, 100, 1, 0, 0.9, true), 9.0);
    EXPECT_DOUBLE_EQ(black_price(90, 100, 0, 0.5, 0.9, false), 9.0);
    EXPECT_DOUBLE_EQ(black_price(110, 100, 1, INF, 0.9, true), 99.0);
    EXPECT_DOUBLE_EQ(black_price(110, 100, 1, INF, 0.9, false), 90.0);
    // F/K beyond the range of doubles.
    EXPECT_EQ(black_price(1e300, 1e-300, 1, 0.2, 1, true), 1e300);
    EXPECT_EQ(black_price(1e-300, 1e300, 1, 0.2, 1, true), 0.0);
    // A vol so large that b rounds to its bound stays at the bound.
    EXPECT_LE(black_price(100, 50, 1, 1e300, 1, false), 50.0);
    EXPECT_TRUE(std::isnan(black_price(-1, 100, 1, 0.2, 1, true)));
    EXPECT_TRUE(std::isnan(black_price(100, 100, 1, -0.2, 1, true)));
    EXPECT_TRUE(std::isnan(black_price(100, NaN, 1, 0.2, 1, false)));
}

}  // namespace
}  // namespace tamrix::vol
