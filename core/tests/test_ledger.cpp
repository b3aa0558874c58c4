/*
 * Tests for the ledger that folds event values into per-track present-value vectors, together with
 * its helpers. Each Ledger holds one vector of `size` entries per track; one_track_event,
 * one_track_ref, one_track_scalar and one_track_weights fold a value into it by add, max, min or a
 * weighted blend. Depending on the flags, they also keep a choice record (by event, then track)
 * and a cashflow record (by track, then event). The free functions update_choice and filter, the
 * take_ methods that move the records out, and the dependency-graph slots filled by save_pay,
 * save_t and save_cond_pay are checked directly. Expected values are worked by hand from the
 * inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "ledger/depgraph.hpp"
#include "ledger/ledger.hpp"
#include "ledger/util.hpp"
#include "timetable/op.hpp"
#include "util/internal_error.hpp"

namespace {

using tamrix::InternalError;
using tamrix::ledger::ChoiceVec;
using tamrix::ledger::EvGraph;
using tamrix::ledger::EvState;
using tamrix::ledger::FLAG_CASHFLOW;
using tamrix::ledger::FLAG_CHOICES;
using tamrix::ledger::Ledger;
using tamrix::ledger::LedgerError;
using tamrix::timetable::Op;
using tamrix::util::ValueVec;

// Used both as input and as an expected value; expect_vec matches it to any NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One Op of each kind under test; no_op and any Op::Named are the ones the ledger rejects.
const Op add{Op::Add{}};
const Op max{Op::Max{}};
const Op min{Op::Min{}};
const Op no_op{Op::NoOp{}};

// NaN-aware entry-wise equality.
void expect_vec(const ValueVec& got, const ValueVec& want) {
    // A length mismatch stops this check so the loop below never indexes past `got`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "entry " << i << ": " << got[i];
        else
            EXPECT_EQ(got[i], want[i]) << "entry " << i;
    }
}

// Turns a lookup failure into an exception, so a missing track fails the calling test with
// pv_vec's message rather than returning a bad reference.
const ValueVec& pv(const Ledger& l, std::uint64_t track) {
    auto r = l.pv_vec(track);
    if (!r) throw std::runtime_error(r.error().text());
    return **r;
}

// Track's cashflows ordered by event row.
std::map<std::uint64_t, ValueVec> cashflows(const Ledger& l, std::uint64_t track) {
    // A track with no recorded cashflow gives an empty map, so it compares equal to an expected
    // empty CfMap.
    const auto it = l.cashflows().find(track);
    if (it == l.cashflows().end()) return {};
    // Copying into std::map orders the entries by event and makes the comparison independent of
    // the container cashflows() uses.
    return {it->second.begin(), it->second.end()};
}

// ---- one_track_event: value and choice record ----

struct EventCase {
    const char* name;
    std::size_t size;
    std::optional<ValueVec> start;  // none: a new track
    Op op;
    ValueVec value;
    ValueVec want_pv;
    std::optional<ChoiceVec> want_choice;  // none: no choice recorded (non-choice op)
};
// Lets gtest print a case by its name in failure messages.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class OneTrackEvent : public testing::TestWithParam<EventCase> {};

// Every case folds into track 3 at event 17 with only FLAG_CHOICES set, so no cashflow is
// recorded.
TEST_P(OneTrackEvent, UpdatesPvAndChoice) {
    const auto& c = GetParam();
    Ledger l(c.size);
    // Writing the track directly sets its starting value without recording any cashflow.
    if (c.start) l.pvs_by_track_mut()[3] = *c.start;
    ASSERT_TRUE(l.one_track_event(c.op, 3, c.value, 17, FLAG_CHOICES).has_value());
    expect_vec(pv(l, 3), c.want_pv);
    const auto& by_event = l.choices().by_event;
    if (!c.want_choice) {
        EXPECT_TRUE(by_event.empty());
        return;
    }
    ASSERT_TRUE(by_event.contains(17));
    ASSERT_TRUE(by_event.at(17).contains(3));
    EXPECT_EQ(by_event.at(17).at(3), *c.want_choice);
}

// A choice entry is 1 only where the event's value strictly wins. For example, max_ties_keep
// compares {1, 2} against {1, 3}: entry 0 ties and keeps 0, and entry 1 takes 3 and gets 1. A new
// track starts at zeros, so max of {-1, 2} gives {0, 2}.
INSTANTIATE_TEST_SUITE_P(
    Ops, OneTrackEvent,
    testing::Values(
        EventCase{"add_new_track_broadcast", 3, std::nullopt, add, {5.0}, {5.0, 5.0, 5.0}, std::nullopt},
        EventCase{"add_existing", 2, ValueVec{1.0, 2.0}, add, {3.0, 4.0}, {4.0, 6.0}, std::nullopt},
        EventCase{"add_nan", 2, ValueVec{1.0, 2.0}, add, {nan, 1.0}, {nan, 3.0}, std::nullopt},
        EventCase{"max_new_track", 2, std::nullopt, max, {-1.0, 2.0}, {0.0, 2.0}, ChoiceVec{0, 1}},
        EventCase{"max_broadcast", 3, ValueVec{0.0, 2.0, 1.0}, max, {1.0}, {1.0, 2.0, 1.0}, ChoiceVec{1, 0, 0}},
        EventCase{"max_ties_keep", 2, ValueVec{1.0, 2.0}, max, {1.0, 3.0}, {1.0, 3.0}, ChoiceVec{0, 1}},
        EventCase{"min_ties_keep", 3, ValueVec{1.0, 2.0, 3.0}, min, {1.0, 5.0, 0.0}, {1.0, 2.0, 0.0},
                  ChoiceVec{0, 0, 1}},
        EventCase{"min_broadcast", 2, ValueVec{1.0, -1.0}, min, {0.0}, {0.0, -1.0}, ChoiceVec{1, 0}},
        // NaN on either side: the value does not win, the track keeps its value (a NaN included).
        EventCase{"max_nan_pv", 2, ValueVec{nan, 1.0}, max, {3.0, 0.0}, {nan, 1.0}, ChoiceVec{0, 0}},
        EventCase{"max_nan_value", 2, ValueVec{1.0, 1.0}, max, {nan, 2.0}, {1.0, 2.0}, ChoiceVec{0, 1}},
        EventCase{"min_nan_pv", 2, ValueVec{nan, 1.0}, min, {3.0, 0.0}, {nan, 0.0}, ChoiceVec{0, 1}},
        EventCase{"min_nan_value", 1, ValueVec{1.0}, min, {nan}, {1.0}, ChoiceVec{0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The value a choice leaves and its records come from one rule: on every
// entry the track holds the event's value exactly where the choice record
// says it was taken, and the cashflows (the track's own, masked, and the
// event's) add up to what it holds. Every pair of NaN, infinities, signed
// zeros and numbers, on a new track (the zeros the ledger starts it with) and
// on one that holds values, with a full and a one-entry value.
TEST(OneTrackEvent, ChoiceValueAndRecordsAgree) {
    // Seven specials give 49 (held, value) pairs, one per entry, so a single fold covers every
    // combination.
    const ValueVec specials{nan, -INFINITY, -1.0, -0.0, 0.0, 2.0, INFINITY};
    ValueVec held, full;
    for (double t : specials)
        for (double v : specials) {
            held.push_back(t);
            full.push_back(v);
        }
    const std::size_t n = held.size();
    // Besides the full 49-entry value, each special is tried as a one-entry value that is
    // broadcast to every entry.
    std::vector<ValueVec> values{full};
    for (double v : specials) values.push_back({v});
    auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    for (const Op& op : {max, min}) {
        for (bool fresh : {false, true}) {
            for (const ValueVec& value : values) {
                Ledger l(n);
                // A fresh track is compared against the zeros it starts with.
                const ValueVec start = fresh ? ValueVec(n, 0.0) : held;
                if (!fresh) {
                    l.pvs_by_track_mut()[0] = held;
                    // A held track gets a cashflow equal to its value at event 5, so before the
                    // fold the track's cashflows already sum to its pv.
                    ASSERT_TRUE(l.cf_insert(5, 0, held).has_value());
                }
                ASSERT_TRUE(l.one_track_event(op, 0, value, 2, FLAG_CHOICES | FLAG_CASHFLOW).has_value());
                const ValueVec& after = pv(l, 0);
                const ChoiceVec& choice = l.choices().by_event.at(2).at(0);
                const auto flows = cashflows(l, 0);
                for (std::size_t i = 0; i < n; ++i) {
                    const double v = tamrix::util::bcast(value, i);
                    const bool taken = choice[i] == 1;
                    const std::string where = op.text() + (fresh ? " fresh" : " held") + " value " +
                                              std::to_string(value.size()) + " entry " + std::to_string(i) + ": " +
                                              std::to_string(start[i]) + " against " + std::to_string(v);
                    // Wherever the choice says taken, the track must hold the broadcast value;
                    // elsewhere it keeps its start, with NaN compared as NaN.
                    EXPECT_TRUE(same(after[i], taken ? v : start[i])) << where;
                    double sum = 0.0;
                    // Summing from 0.0 turns a held -0.0 into 0.0, which `same` still accepts
                    // because -0.0 == 0.0.
                    for (const auto& [event, cf] : flows) sum += cf[i];
                    EXPECT_TRUE(same(sum, after[i])) << where << ", cashflows add to " << sum;
                }
            }
        }
    }
}

TEST(OneTrackEvent, ChoicesOnlyWithTheirFlagAndLaterInsertReplaces) {
    Ledger l(2);
    // Flags without FLAG_CHOICES, even with other bits set, record no choice.
    ASSERT_TRUE(l.one_track_event(max, 1, {1.0, -1.0}, 4, FLAG_CASHFLOW | 1 | 4).has_value());
    EXPECT_TRUE(l.choices().by_event.empty());

    // Pv goes {1, 0} after the first call, then {2, 0}; the next fold of {0, 5} at the same event
    // and track leaves {2, 5}. Its choice {0, 1} replaces the earlier record instead of merging
    // with it.
    ASSERT_TRUE(l.one_track_event(max, 1, {2.0, -1.0}, 4, FLAG_CHOICES).has_value());
    ASSERT_TRUE(l.one_track_event(max, 1, {0.0, 5.0}, 4, FLAG_CHOICES).has_value());
    EXPECT_EQ(l.choices().by_event.at(4).at(1), (ChoiceVec{0, 1}));
    ASSERT_TRUE(l.one_track_event(min, 2, {-1.0}, 4, FLAG_CHOICES).has_value());
    // A second track under the same event adds its own entry beside track 1's.
    EXPECT_EQ(l.choices().by_event.at(4).size(), 2u);
}

// The owned, borrowed and scalar forms fold a value without materialising
// zeros first when no record is kept, and a track of single numbers stays one
// entry until a vector comes; the result must be the same bits as the general
// fold (taken here because FLAG_CHOICES asks for the choice record), signed
// zeros and NaN included, for every run of two or three values.
TEST(OneTrackEvent, ShortcutsGiveTheBitsOfTheGeneralFold) {
    enum Form { Owned, Borrowed, Scalar };
    const std::vector<ValueVec> values = {{-0.0, nan, -INFINITY, 2.5, -1.0}, {-0.0}, {nan}, {-3.0}, {4.0},
                                          {nan, -0.0, 1.0, -2.0, 7.0}};
    // Each form folds into track 0 at event 0; the scalar form reads only the first entry.
    auto fold = [](Ledger& l, const Op& op, Form form, const ValueVec& v, std::uint32_t flags) {
        if (form == Owned) return l.one_track_event(op, 0, v, 0, flags).has_value();
        if (form == Borrowed) return l.one_track_ref(op, 0, v, 0, flags).has_value();
        return l.one_track_scalar(op, 0, v[0], 0, flags).has_value();
    };
    // 36 runs of two and 216 of three over the six values, so both one-entry and five-entry values
    // follow each other in every order.
    std::vector<std::vector<ValueVec>> runs;
    for (const auto& a : values)
        for (const auto& b : values) {
            runs.push_back({a, b});
            for (const auto& c : values) runs.push_back({a, b, c});
        }
    for (const Op& op : {add, max, min}) {
        for (const auto& run : runs) {
            for (Form form : {Owned, Borrowed, Scalar}) {
                Ledger quick(5), general(5);
                for (const auto& v : run) {
                    // The scalar form takes only one-entry values, so a five-entry value in a
                    // Scalar run goes through the owned form.
                    const Form f = v.size() == 1 ? form : (form == Scalar ? Owned : form);
                    ASSERT_TRUE(fold(quick, op, f, v, 0));
                    ASSERT_TRUE(fold(general, op, Owned, v, FLAG_CHOICES));
                }
                // memcmp compares bits, so a 0.0 where -0.0 is due, or a different NaN, fails even
                // though == would pass.
                EXPECT_EQ(std::memcmp(pv(quick, 0).data(), pv(general, 0).data(), 5 * sizeof(double)), 0)
                    << op.text() << " form " << form << " run of " << run.size();
            }
        }
    }
}

// Scalar payments alternate between tracks, and a copy of the ledger goes on
// without touching the original's vectors.
TEST(OneTrackEvent, ScalarPaymentsFindTheirOwnTrackInACopyToo) {
    // Track 1 adds 1 + 2 + 3 = 6 and track 2 adds 10 + 20 + 30 = 60, each broadcast to both
    // entries.
    Ledger l(2);
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(l.one_track_scalar(add, 1, 1.0 * k, 0, 0).has_value());
        ASSERT_TRUE(l.one_track_scalar(add, 2, 10.0 * k, 0, 0).has_value());
    }
    // The copy's extra 100 brings its track 2 to 160 while the original's stays at 60.
    Ledger copy = l;
    ASSERT_TRUE(copy.one_track_scalar(add, 2, 100.0, 0, 0).has_value());
    expect_vec(pv(l, 1), {6.0, 6.0});
    expect_vec(pv(l, 2), {60.0, 60.0});
    expect_vec(pv(copy, 2), {160.0, 160.0});
}

TEST(OneTrackEvent, UnknownOpsFailButCreateTheTrack) {
    // A Named op with any name is unknown here, just like NoOp.
    for (const Op& op : {no_op, Op{Op::Named{"weight"}}}) {
        Ledger l(2);
        const auto r = l.one_track_event(op, 5, {1.0, 2.0}, 0, FLAG_CASHFLOW | FLAG_CHOICES);
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(std::holds_alternative<LedgerError::Apply>(r.error().kind));
        // The Apply error wraps the UnknownOp message that update_choice gives on its own.
        EXPECT_EQ(r.error().text(), "Error in Op, caused by \nUnknown Op '" + op.text() + "'");
        // The failing fold still leaves track 5 in place at the zeros a new track starts with, and
        // records nothing.
        expect_vec(pv(l, 5), {0.0, 0.0});
        EXPECT_TRUE(l.cashflows().empty());
        EXPECT_TRUE(l.choices().by_event.empty());
    }
    // An existing track keeps its value.
    Ledger l(1);
    ASSERT_TRUE(l.one_track_event(add, 0, {4.0}, 1, 0).has_value());
    ASSERT_FALSE(l.one_track_event(no_op, 0, {9.0}, 0, 0).has_value());
    expect_vec(pv(l, 0), {4.0});
}

TEST(Ledger, PvVecOfUntouchedTrack) {
    Ledger l(3);
    ASSERT_TRUE(l.one_track_event(add, 0, {1.0}, 0, 0).has_value());
    // Track 0 exists, so the failure is only because track 42 was never touched.
    const auto r = l.pv_vec(42);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Track 42 not found");
}

TEST(Ledger, LengthsOtherThanSizeOrOneAreProgrammingErrors) {
    // Every flag set and every op, no_op included, throws on a bad length; the length is checked
    // before the op is looked at.
    for (std::uint32_t flags : {0u, FLAG_CHOICES, FLAG_CASHFLOW}) {
        for (const Op& op : {add, max, min, no_op}) {
            Ledger l(3);
            EXPECT_THROW((void)l.one_track_event(op, 0, {1.0, 2.0}, 0, flags), InternalError) << op.text();
            EXPECT_THROW((void)l.one_track_event(op, 0, {}, 0, flags), InternalError) << op.text();
        }
        Ledger l(3);
        EXPECT_THROW((void)l.one_track_weights({1.0, 0.0}, 0, {1.0}, 0, flags), InternalError);
        EXPECT_THROW((void)l.one_track_weights({1.0}, 0, {1.0, 0.0}, 0, flags), InternalError);
        // A throwing call creates no track, unlike an unknown op.
        EXPECT_TRUE(l.pvs_by_track().empty());
    }
    // A one-entry ledger never grows a track.
    Ledger one(1);
    EXPECT_THROW((void)one.one_track_event(add, 0, {1.0, 2.0}, 0, 0), InternalError);
    EXPECT_THROW((void)one.one_track_weights({1.0}, 0, {1.0, 2.0}, 0, 0), InternalError);
}

// ---- update_choice and filter ----

TEST(UpdateChoice, KeepsEarlierEntriesAndRejectsOtherOps) {
    ChoiceVec choice{7, 7, 7};
    // update_choice writes the given index, here 9, where the value strictly wins. Entry 0 takes 2
    // over 1; entry 1 ties at 2; entry 2's NaN never wins.
    ASSERT_TRUE(tamrix::ledger::update_choice({1.0, 2.0, 3.0}, choice, {2.0, 2.0, nan}, max, 9).has_value());
    EXPECT_EQ(choice, (ChoiceVec{9, 7, 7}));
    // Min with 1.5 broadcast: 1.5 is not below 1 at entry 0, so the 9 stays; it beats 2 and 3, so
    // entries 1 and 2 become 4.
    ASSERT_TRUE(tamrix::ledger::update_choice({1.0, 2.0, 3.0}, choice, {1.5}, min, 4).has_value());
    EXPECT_EQ(choice, (ChoiceVec{9, 4, 4}));

    // Add is valid for folding but not for choosing, so update_choice rejects it along with the
    // unknown ops.
    for (const Op& op : {add, no_op, Op{Op::Named{"w"}}}) {
        ChoiceVec c{0};
        const auto r = tamrix::ledger::update_choice({1.0}, c, {2.0}, op, 1);
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(std::holds_alternative<LedgerError::UnknownOp>(r.error().kind));
        EXPECT_EQ(r.error().text(), "Unknown Op '" + op.text() + "'");
    }
    ChoiceVec short_choice{0};
    // A choice shorter than the pv, or a value of neither length 1 nor the pv's length, is a
    // programming error.
    EXPECT_THROW((void)tamrix::ledger::update_choice({1.0, 2.0}, short_choice, {1.0}, max, 1), InternalError);
    ChoiceVec two{0, 0};
    EXPECT_THROW((void)tamrix::ledger::update_choice({1.0, 2.0}, two, {1.0, 2.0, 3.0}, max, 1), InternalError);
}

TEST(Filter, KeepsValueWhereMaskIsSet) {
    // Entries where the mask is false become 0; a one-entry value is spread to the mask's length.
    expect_vec(tamrix::ledger::filter({true, false, true}, {1.0, 2.0, 3.0}), {1.0, 0.0, 3.0});
    expect_vec(tamrix::ledger::filter({false, true}, {5.0}), {0.0, 5.0});
    expect_vec(tamrix::ledger::filter({}, {5.0}), {});
    // A value of neither length 1 nor the mask's length throws.
    EXPECT_THROW((void)tamrix::ledger::filter({true, false}, {1.0, 2.0, 3.0}), InternalError);
}

// ---- cashflow record ----

TEST(Cashflow, InsertSpreadsReplacesAndRejectsLengths) {
    Ledger l(3);
    // A one-entry cashflow is stored spread to the ledger's size, 3 here.
    ASSERT_TRUE(l.cf_insert(0, 1, {2.0}).has_value());
    EXPECT_EQ(cashflows(l, 1), (std::map<std::uint64_t, ValueVec>{{0, {2.0, 2.0, 2.0}}}));
    // A second insert at the same event and track replaces the first.
    ASSERT_TRUE(l.cf_insert(0, 1, {1.0, 2.0, 3.0}).has_value());
    EXPECT_EQ(cashflows(l, 1), (std::map<std::uint64_t, ValueVec>{{0, {1.0, 2.0, 3.0}}}));

    // Lengths of 0, 2 and 4 in a size-3 ledger come back as a TrackNotFound error naming the
    // track, and nothing is stored for it.
    for (const ValueVec& bad : {ValueVec{}, ValueVec{1.0, 2.0}, ValueVec{1.0, 2.0, 3.0, 4.0}}) {
        const auto r = l.cf_insert(6, 4, bad);
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(std::holds_alternative<LedgerError::TrackNotFound>(r.error().kind));
        EXPECT_EQ(r.error().text(), "Track 4 not found");
    }
    EXPECT_FALSE(l.cashflows().contains(4));
}

TEST(Cashflow, MaskAndScaleTouchOnlyRecordedTracks) {
    Ledger l(2);
    // Masking or scaling a track with no recorded cashflows does nothing and creates no record.
    l.cf_mask(1, {true, true});
    l.cf_scale(1, {0.5});
    EXPECT_TRUE(l.cashflows().empty());

    ASSERT_TRUE(l.cf_insert(3, 1, {4.0, 8.0}).has_value());
    ASSERT_TRUE(l.cf_insert(5, 1, {1.0, 1.0}).has_value());
    ASSERT_TRUE(l.cf_insert(5, 2, {1.0, 1.0}).has_value());
    // Scaling makes event 3 {2, 16} and event 5 {0.5, 2}; the mask then zeroes entry 1, where it
    // is true, which is the opposite sense from filter.
    l.cf_scale(1, {0.5, 2.0});
    l.cf_mask(1, {false, true});
    EXPECT_EQ(cashflows(l, 1), (std::map<std::uint64_t, ValueVec>{{3, {2.0, 0.0}}, {5, {0.5, 0.0}}}));
    EXPECT_EQ(cashflows(l, 2), (std::map<std::uint64_t, ValueVec>{{5, {1.0, 1.0}}}));

    // Scaling by a one-entry zero keeps the entries.
    l.cf_scale(1, {0.0});
    EXPECT_EQ(cashflows(l, 1), (std::map<std::uint64_t, ValueVec>{{3, {0.0, 0.0}}, {5, {0.0, 0.0}}}));

    // Mask and scale lengths must be 1 or the ledger's size; anything else throws.
    EXPECT_THROW(l.cf_mask(2, {true}), InternalError);
    EXPECT_THROW(l.cf_scale(2, {1.0, 2.0, 3.0}), InternalError);
}

// One step applied to a ledger of size 2 whose track 0 starts with pv `start`
// and the cashflow record `before`.
struct CfCase {
    const char* name;
    ValueVec start;
    std::map<std::uint64_t, ValueVec> before;
    bool weighted;
    Op op;           // single-track events
    ValueVec weight;  // weighted events
    ValueVec value;
    std::uint64_t event;
    std::map<std::uint64_t, ValueVec> after;
    ValueVec want_pv;
};
// Lets gtest print a case by its name in failure messages.
void PrintTo(const CfCase& c, std::ostream* os) { *os << c.name; }

class CashflowStep : public testing::TestWithParam<CfCase> {};

TEST_P(CashflowStep, RecordsWhatSurvives) {
    const auto& c = GetParam();
    Ledger l(2);
    // An empty start leaves track 0 to be created by the step itself, from zeros.
    if (!c.start.empty()) l.pvs_by_track_mut()[0] = c.start;
    for (const auto& [event, cf] : c.before) ASSERT_TRUE(l.cf_insert(event, 0, cf).has_value());
    // Every step passes only FLAG_CASHFLOW, so no choice record is involved.
    const auto r = c.weighted ? l.one_track_weights(c.weight, 0, c.value, c.event, FLAG_CASHFLOW)
                              : l.one_track_event(c.op, 0, c.value, c.event, FLAG_CASHFLOW);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(cashflows(l, 0), c.after);
    expect_vec(pv(l, 0), c.want_pv);
}

using CfMap = std::map<std::uint64_t, ValueVec>;

// Under max and min, earlier cashflows are zeroed where the value wins, and the value is stored
// only on those entries. A weight w scales earlier cashflows by 1 - w and stores w times the
// value: with w = 0.25, 10 becomes 7.5 and {2, 6} is stored as {0.5, 1.5}, giving pv {8, 9}.
// One-entry zeros are left unstored by max and by weights, but add still stores them.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CashflowStep,
    testing::Values(
        CfCase{"add_records_value", {}, {}, false, add, {}, {3.0}, 5, CfMap{{5, {3.0, 3.0}}}, {3.0, 3.0}},
        // Row 2's choice after row 5's payment of [3, 3].
        CfCase{"max_takes_winning_entries", {3.0, 3.0}, CfMap{{5, {3.0, 3.0}}}, false, max, {}, {4.0, 1.0}, 2,
               CfMap{{5, {0.0, 3.0}}, {2, {4.0, 0.0}}}, {4.0, 3.0}},
        CfCase{"min_takes_winning_entries", {3.0, 3.0}, CfMap{{5, {3.0, 3.0}}}, false, min, {}, {4.0, 1.0}, 2,
               CfMap{{5, {3.0, 0.0}}, {2, {0.0, 1.0}}}, {3.0, 1.0}},
        CfCase{"max_tie_keeps_old_cashflow", {3.0, 3.0}, CfMap{{5, {3.0, 3.0}}}, false, max, {}, {3.0}, 2,
               CfMap{{5, {3.0, 3.0}}, {2, {0.0, 0.0}}}, {3.0, 3.0}},
        // Walking away for nothing: masking happens, nothing is stored.
        CfCase{"max_single_zero", {-2.0, 3.0}, CfMap{{5, {-2.0, 3.0}}}, false, max, {}, {0.0}, 2,
               CfMap{{5, {0.0, 3.0}}}, {0.0, 3.0}},
        CfCase{"max_full_zero_is_stored", {-2.0, 3.0}, CfMap{{5, {-2.0, 3.0}}}, false, max, {}, {0.0, 0.0}, 2,
               CfMap{{5, {0.0, 3.0}}, {2, {0.0, 0.0}}}, {0.0, 3.0}},
        CfCase{"max_on_new_track", {}, {}, false, max, {}, {-1.0, 2.0}, 4, CfMap{{4, {0.0, 2.0}}}, {0.0, 2.0}},
        CfCase{"add_single_zero_is_stored", {}, {}, false, add, {}, {0.0}, 1, CfMap{{1, {0.0, 0.0}}},
               {0.0, 0.0}},
        CfCase{"weight_scales_and_stores", {10.0, 10.0}, CfMap{{5, {10.0, 10.0}}}, true, add, {0.25}, {2.0, 6.0},
               2, CfMap{{5, {7.5, 7.5}}, {2, {0.5, 1.5}}}, {8.0, 9.0}},
        CfCase{"weight_single_zero_value", {10.0, 10.0}, CfMap{{5, {10.0, 10.0}}}, true, add, {0.25, 1.0}, {0.0},
               2, CfMap{{5, {7.5, 0.0}}}, {7.5, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneTrackEvent, UnknownOpLeavesCashflowsAlone) {
    Ledger l(2);
    ASSERT_TRUE(l.one_track_event(add, 3, {1.0, 2.0}, 5, FLAG_CASHFLOW).has_value());
    // The failed fold at event 2 neither masks event 5's cashflow nor adds one of its own.
    ASSERT_FALSE(l.one_track_event(Op{Op::Named{"x"}}, 3, {7.0}, 2, FLAG_CASHFLOW).has_value());
    EXPECT_EQ(cashflows(l, 3), (CfMap{{5, {1.0, 2.0}}}));
    expect_vec(pv(l, 3), {1.0, 2.0});
}

// ---- weighted events ----

struct WeightCase {
    const char* name;
    std::optional<ValueVec> start;
    ValueVec weight, value, want;
};
void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class OneTrackWeights : public testing::TestWithParam<WeightCase> {};

TEST_P(OneTrackWeights, Blends) {
    const auto& c = GetParam();
    // Each case blends into track 9 at event 3 as (1 - w) * pv + w * value. A new track starts at
    // zeros, so weights {0.5, 2} on 3 give {1.5, 6}.
    Ledger l(2);
    if (c.start) l.pvs_by_track_mut()[9] = *c.start;
    ASSERT_TRUE(l.one_track_weights(c.weight, 9, c.value, 3, FLAG_CHOICES).has_value());
    expect_vec(pv(l, 9), c.want);
    // FLAG_CHOICES has no effect on a weighted event, and without FLAG_CASHFLOW no cashflow is
    // recorded.
    EXPECT_TRUE(l.choices().by_event.empty());
    EXPECT_TRUE(l.cashflows().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Weights, OneTrackWeights,
    testing::Values(WeightCase{"one_replaces", ValueVec{2.0, 4.0}, {1.0}, {6.0, 7.0}, {6.0, 7.0}},
                    WeightCase{"zero_keeps", ValueVec{2.0, 4.0}, {0.0}, {6.0, 7.0}, {2.0, 4.0}},
                    WeightCase{"half_broadcast_value", ValueVec{2.0, 4.0}, {0.5}, {6.0}, {4.0, 5.0}},
                    WeightCase{"per_entry_weight", ValueVec{2.0, 4.0}, {1.0, 0.25}, {6.0}, {6.0, 4.5}},
                    WeightCase{"new_track", std::nullopt, {0.5, 2.0}, {3.0}, {1.5, 6.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- taking the records out ----

TEST(Ledger, TakeLeavesRecordsEmpty) {
    // Max of 1 over a new track's 0 takes the value, so both records get an entry for event 2.
    Ledger l(1);
    ASSERT_TRUE(l.one_track_event(max, 0, {1.0}, 2, FLAG_CASHFLOW | FLAG_CHOICES).has_value());
    // Taking moves each record out and leaves the ledger's record empty, while the pv stays.
    const auto choices = l.take_choices();
    const auto cfs = l.take_cashflows();
    EXPECT_EQ(choices.by_event.at(2).at(0), (ChoiceVec{1}));
    EXPECT_EQ(cfs.at(0).at(2), (ValueVec{1.0}));
    EXPECT_TRUE(l.choices().by_event.empty());
    EXPECT_TRUE(l.cashflows().empty());
    expect_vec(pv(l, 0), {1.0});
}

// ---- event graph slots ----

TEST(EvGraph, OneEmptySlotPerRow) {
    // The null track cell of row 1 still gets its slot.
    const auto tt = tamrix::test::make_timetable({.time = {0, 1000, 2000},
                                                  .track = {0, std::nullopt, 0},
                                                  .op = {0, 0, 0},
                                                  .quantity = {1, 2, 3},
                                                  .unit = {0, 0, 0},
                                                  .track_dict = {"main"},
                                                  .op_dict = {"+"},
                                                  .unit_dict = {"USD"}});
    // The graph has exactly one state per timetable row, and all of them start Empty.
    const auto g = tamrix::ledger::get_dependency_graph(tt);
    ASSERT_EQ(g.states.size(), 3u);
    for (const auto& s : g.states) EXPECT_TRUE(std::holds_alternative<EvState::Empty>(s.kind));

    // An empty timetable still needs its op and unit dictionaries filled in to be built.
    const auto empty = tamrix::test::make_timetable({.time = {},
                                                     .track = {},
                                                     .op = {},
                                                     .quantity = {},
                                                     .unit = {},
                                                     .track_dict = {},
                                                     .op_dict = {"+"},
                                                     .unit_dict = {"USD"}});
    EXPECT_TRUE(tamrix::ledger::get_dependency_graph(empty).states.empty());
}

TEST(EvGraph, SaveReplacesSlotAndRejectsOutsideIndex) {
    EvGraph g;
    g.states.resize(3);
    // A later save at the same index replaces the earlier one whatever its kind, so slot 1 ends as
    // TrackRef 7.
    tamrix::ledger::save_pay(g, 1, {1.0, 2.0});
    tamrix::ledger::save_t(g, 1, 7);
    ASSERT_TRUE(std::holds_alternative<EvState::TrackRef>(g.states[1].kind));
    EXPECT_EQ(std::get<EvState::TrackRef>(g.states[1].kind).track, 7u);

    // A conditional payment keeps its value and weight apart.
    tamrix::ledger::save_cond_pay(g, 2, {3.0}, {0.5});
    const auto& cp = std::get<EvState::CondPay>(g.states[2].kind);
    EXPECT_EQ(cp.value, (ValueVec{3.0}));
    EXPECT_EQ(cp.weight, (ValueVec{0.5}));
    tamrix::ledger::save_pay(g, 2, {4.0});
    EXPECT_EQ(std::get<EvState::Pay>(g.states[2].kind).value, (ValueVec{4.0}));
    EXPECT_TRUE(std::holds_alternative<EvState::Empty>(g.states[0].kind));

    // An index at or past the end throws instead of growing the slots, so the size stays at 3.
    EXPECT_THROW(tamrix::ledger::save_t(g, 3, 0), InternalError);
    EXPECT_THROW(tamrix::ledger::save_pay(g, 99, {1.0}), InternalError);
    EXPECT_THROW(tamrix::ledger::save_cond_pay(g, 3, {1.0}, {1.0}), InternalError);
    EXPECT_EQ(g.states.size(), 3u);
}

}  // namespace
