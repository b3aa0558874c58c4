/*
 * Randomized property test for the ledger. A seeded generator draws values and weights that have
 * either one entry or kSize entries. Each of 400 trials feeds 1 to 40 events, from the highest
 * event index down to zero, mixing add, max and min events with weighted events on one of three
 * tracks. After every event the test checks that each track's present value equals the entry-wise
 * sum of that track's recorded cashflows. A failure reports the trial, track, entry and the event
 * history up to that point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "ledger/ledger.hpp"
#include "timetable/op.hpp"

namespace {

using tamrix::ledger::FLAG_CASHFLOW;
using tamrix::ledger::Ledger;
using tamrix::timetable::Op;
using tamrix::util::ValueVec;

// kSize is the length of every full value and of every present value checked, and kTracks bounds
// the track ids drawn, so only tracks 0, 1 and 2 occur.
constexpr std::size_t kSize = 5;
constexpr std::uint64_t kTracks = 3;

// A fixed seed gives the same draw sequence on every run, so a failing trial number reproduces the
// failure.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Inclusive range 0..n-1, so below(5) yields 0 to 4; n must be at least 1 or n - 1 wraps
    // around.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    // Full-length or one-entry values, with exact zeros and whole numbers so that
    // ties between value and present value happen often.
    ValueVec value() {
        switch (below(5)) {
            case 0: return {0.0};
            case 1: return {uniform(-10.0, 10.0)};
            case 2: {
                ValueVec v(kSize);
                // below(7) gives 0..6, and shifting by 3 gives whole numbers from -3 to 3, so
                // zeros and equal entries are common.
                for (double& x : v) x = static_cast<double>(static_cast<int>(below(7))) - 3.0;
                return v;
            }
            default: {
                ValueVec v(kSize);
                for (double& x : v) x = uniform(-10.0, 10.0);
                return v;
            }
        }
    }

    ValueVec weight() {
        switch (below(5)) {
            case 0: return {0.0};
            case 1: return {1.0};
            case 2: return {uniform(0.0, 1.0)};
            default: {
                ValueVec w(kSize);
                // One entry in four is exactly 0 or 1; the rest fall in [0, 1).
                for (double& x : w) x = below(4) == 0 ? static_cast<double>(below(2)) : uniform(0.0, 1.0);
                return w;
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

// With cashflows recorded, each track's present value is the entry-wise sum of
// its recorded cashflows, whatever mix of payments, choices and weights (some
// of them referring to other tracks' present values) made it.
TEST(LedgerProperty, CashflowsSumToPresentValue) {
    Gen gen(20240611);
    const Op ops[] = {Op{Op::Add{}}, Op{Op::Max{}}, Op{Op::Min{}}};

    for (int trial = 0; trial < 400; ++trial) {
        Ledger ledger(kSize);
        const std::size_t n_events = 1 + gen.below(40);
        std::string history;

        // Backward pass: the last row first.
        for (std::uint64_t event = n_events; event-- > 0;) {
            const std::uint64_t track = gen.below(kTracks);
            ValueVec value = gen.value();
            // A track reference: another (or the same) track's present value.
            if (gen.below(4) == 0) {
                // When the chosen track has no present value yet, ref is empty and the generated
                // value is kept.
                const auto ref = ledger.pv_vec(gen.below(kTracks));
                if (ref) value = **ref;
            }
            // Kinds 0 to 2 index ops (add, max, min), and 3 makes a weighted event, each with
            // chance one in four.
            const std::size_t kind = gen.below(4);
            if (kind < 3) {
                ASSERT_TRUE(ledger.one_track_event(ops[kind], track, value, event, FLAG_CASHFLOW).has_value());
                history += " " + ops[kind].text() + std::to_string(track);
            } else {
                ASSERT_TRUE(ledger.one_track_weights(gen.weight(), track, value, event, FLAG_CASHFLOW).has_value());
                history += " w" + std::to_string(track);
            }

            for (const auto& [key, pv] : ledger.pvs_by_track()) {
                ValueVec sum(kSize, 0.0);
                // A track that has a present value but no cashflow entry is compared against all
                // zeros.
                if (const auto it = ledger.cashflows().find(key); it != ledger.cashflows().end()) {
                    for (const auto& [ev, cf] : it->second) {
                        ASSERT_EQ(cf.size(), kSize);
                        for (std::size_t i = 0; i < kSize; ++i) sum[i] += cf[i];
                    }
                }
                ASSERT_EQ(pv.size(), kSize);
                for (std::size_t i = 0; i < kSize; ++i) {
                    // The tolerance is 1e-12 absolute up to |pv| = 1 and relative above that, so
                    // pv = 200 allows 2e-10.
                    ASSERT_NEAR(sum[i], pv[i], 1e-12 * std::max(1.0, std::abs(pv[i])))
                        << "trial " << trial << ", track " << key << ", entry " << i << ", events (backward):"
                        << history;
                }
            }
        }
    }
}

}  // namespace
