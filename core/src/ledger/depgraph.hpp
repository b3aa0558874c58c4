#pragma once
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "util/huge_pages.hpp"
#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::ledger {

// A value vector behind one pointer: a slot kind that is rarely used keeps
// every slot of the event graph narrow (one slot per event row).
class BoxedValues {
public:
    BoxedValues(util::ValueVec v) : p_(std::make_unique<util::ValueVec>(std::move(v))) {}
    const util::ValueVec& get() const { return *p_; }
    util::ValueVec take() { return std::move(*p_); }
    friend bool operator==(const BoxedValues& a, const util::ValueVec& b) { return *a.p_ == b; }

private:
    std::unique_ptr<util::ValueVec> p_;
};

// What the forward walk worked out for one event, for the backward pass.
struct EvState {
    struct Empty {};
    struct Pay { util::ValueVec value; };
    // A value that is the same on every path, kept without a vector.
    struct PayOne { double value; };
    struct TrackRef { std::uint64_t track; };
    struct CondPay { BoxedValues value; BoxedValues weight; };
    std::variant<Empty, Pay, PayOne, TrackRef, CondPay> kind;
};

// One slot per event row.
struct EvGraph {
    std::vector<EvState, util::HugePageAllocator<EvState>> states;
};

EvGraph get_dependency_graph(const timetable::TimeTable& tt);
// Replace slot `event` (InternalError if outside the graph).
void save_t(EvGraph& g, std::size_t event, std::uint64_t track);
void save_pay(EvGraph& g, std::size_t event, util::ValueVec value);
void save_pay_one(EvGraph& g, std::size_t event, double value);
void save_cond_pay(EvGraph& g, std::size_t event, util::ValueVec value, util::ValueVec weight);

}  // namespace tamrix::ledger
