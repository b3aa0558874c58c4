#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ledger/depgraph.hpp"
#include "ledger/ledger.hpp"
#include "model/error.hpp"
#include "util/cancel.hpp"
#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::model {

// What a forward walk carries from event to event.
struct FwdModelStateCommon {
    ledger::EvGraph graph;
    std::unordered_map<std::string, util::ValueVec> snaps;
    ledger::Ledger ledger;
    util::ValueVec discount{1.0};
    // Names of the phrases whose inputs are being valued: a phrase reached again
    // through its own inputs is a cycle, refused instead of looping forever.
    std::unordered_set<std::string_view> phrases_in_progress;
    util::CancelTicker ticker;

    static FwdModelStateCommon create(const timetable::TimeTable& tt, std::size_t size,
                                      util::CancelCheck* cancel = nullptr);
};
using FwdModelStateGeneric = FwdModelStateCommon;

// Hands the recorded events to the ledger, last row first.
std::expected<void, ModelError> evolve_pvs_backward(FwdModelStateCommon& state, const timetable::TimeTable& tt,
                                                    std::uint32_t flags);

}  // namespace tamrix::model
