/*
 * Builds the event graph as one empty EvState per timetable row. The forward walk then records
 * what it found for each event through the save_* setters. Each setter overwrites the slot's kind
 * after a bounds check.
 */
#include "ledger/depgraph.hpp"

#include <algorithm>
#include <string>

#include "timetable/timetable.hpp"
#include "util/cancel.hpp"
#include "util/internal_error.hpp"

namespace tamrix::ledger {

namespace {

EvState& slot(EvGraph& g, std::size_t event) {
    // The graph never grows here: get_dependency_graph fixes its size, so an out-of-range event is
    // an internal error.
    if (event >= g.states.size())
        throw InternalError("Event " + std::to_string(event) + " outside the event graph of " +
                            std::to_string(g.states.size()) + " slots");
    return g.states[event];
}

}  // namespace

EvGraph get_dependency_graph(const timetable::TimeTable& tt) {
    // Filled a block at a time so that the scope's check is asked while the
    // slots' pages are first touched: seconds for tens of millions of rows.
    constexpr std::size_t block = std::size_t{1} << 15;
    EvGraph g;
    const std::size_t n = tt.len();
    g.states.reserve(n);
    util::CancelTicker ticker(util::CancelScope::current());
    while (g.states.size() < n) {
        const std::size_t size = std::min(n, g.states.size() + block);
        // Each block is charged EVENT_WORK units per new slot. A yes from the cancel check throws,
        // and callers such as hist::calculate catch it.
        if (ticker.tick((size - g.states.size()) * util::CancelTicker::EVENT_WORK)) throw util::Cancelled();
        g.states.resize(size);
    }
    return g;
}

void save_t(EvGraph& g, std::size_t event, std::uint64_t track) { slot(g, event).kind = EvState::TrackRef{track}; }

void save_pay(EvGraph& g, std::size_t event, util::ValueVec value) {
    slot(g, event).kind = EvState::Pay{std::move(value)};
}

void save_pay_one(EvGraph& g, std::size_t event, double value) { slot(g, event).kind = EvState::PayOne{value}; }

void save_cond_pay(EvGraph& g, std::size_t event, util::ValueVec value, util::ValueVec weight) {
    slot(g, event).kind = EvState::CondPay{std::move(value), std::move(weight)};
}

}  // namespace tamrix::ledger
