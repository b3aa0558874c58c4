#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "expr/phrase.hpp"
#include "ledger/depgraph.hpp"
#include "ledger/ledger.hpp"
#include "model/error.hpp"
#include "model/exercise.hpp"
#include "model/regressor_store.hpp"
#include "util/cancel.hpp"
#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::model {

// What a forward walk carries from event to event.
struct FwdModelStateCommon {
    ledger::EvGraph graph;
    std::unordered_map<std::string, expr::Snap> snaps;
    ledger::Ledger ledger;
    util::ValueVec discount{1.0};
    // Discount times the event's quantity, rewritten at every event.
    util::ValueVec dq;
    // Names of the phrases whose inputs are being valued: a phrase reached again
    // through its own inputs is a cycle, refused instead of looping forever.
    std::unordered_set<std::string_view> phrases_in_progress;
    util::CancelTicker ticker;
    // Event row -> the regressors recorded at a choice decided by regression.
    RegressorStore regressors;
    // Buffers of those choices, reused from one to the next.
    RegressionWorkspace regression_ws;

    static FwdModelStateCommon create(const timetable::TimeTable& tt, std::size_t size,
                                      util::CancelCheck* cancel = nullptr);
};

// Hands the recorded events to the ledger, last row first. A choice with
// recorded regressors is decided by regression with polynomials of
// `basis_degree`; every other choice on the path's own values.
std::expected<void, ModelError> evolve_pvs_backward(FwdModelStateCommon& state, const timetable::TimeTable& tt,
                                                    std::uint32_t flags, unsigned basis_degree = 2);

}  // namespace tamrix::model
