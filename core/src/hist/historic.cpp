/*
 * Asset values come straight from the TsData source, scaled by the held quantity. calculate runs
 * the shared forward walk over a timetable with a cancel scope in place. A util::Cancelled thrown
 * anywhere inside becomes a Cancelled model error.
 */
#include "hist/historic.hpp"

namespace tamrix::hist {

std::expected<util::ValueVec, model::ModelError> Historic::asset_value(model::FwdModelStateCommon&,
                                                                       const util::ValueVec& quantity,
                                                                       const std::string& name,
                                                                       std::int64_t ts) const {
    auto v = data_->asset_value(name, ts);
    if (!v) return std::unexpected(std::move(v.error()));
    // There is one historic number per name and time, so every entry of quantity is scaled by the
    // same value.
    return util::scaled(quantity, *v);
}

std::expected<ledger::Ledger, model::ModelError> calculate(const Historic& model, const timetable::TimeTable& tt,
                                                   util::CancelCheck* cancel) {
    // The scope lets the set-up of the walk (the event graph) ask `cancel` too.
    const util::CancelScope scope(cancel);
    try {
        // Cancellation can surface as an exception from deep inside the walk or the graph set-up;
        // it is caught here and returned as an error value.
        return model::calculate_forward(model, tt, cancel);
    } catch (const util::Cancelled&) {
        return std::unexpected(model::ModelError::Cancelled{});
    }
}

}  // namespace tamrix::hist
