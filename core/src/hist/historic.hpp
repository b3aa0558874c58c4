/*
 * Historic is a forward model with a single path that starts at time 0, and its steps between
 * event times change nothing. An asset's value at an event is the TsData observation for that name
 * and time, times the quantity held. The flags given at construction are handed to the walk
 * unchanged. calculate is the entry point that replays a timetable, with optional cancellation.
 */
#pragma once
#include <memory>

#include "hist/tsdata.hpp"
#include "ledger/ledger.hpp"
#include "model/forwardmodel.hpp"

namespace tamrix::hist {

// Replays a timetable along historic values from the epoch, undiscounted.
class Historic final : public model::FwdModel {
public:
    Historic(std::unique_ptr<TsData> data, std::uint32_t flags) : data_(std::move(data)), flags_(flags) {}

    // One path, since the historic data give a single scenario.
    std::size_t paths() const override { return 1; }
    std::uint32_t flags() const override { return flags_; }
    std::int64_t start_time() const override { return 0; }
    std::string missing_time_text() const override { return "No event time"; }
    // Nothing evolves between event times: each value comes from a data lookup at the event's own
    // time, so a step always succeeds.
    std::expected<void, model::ModelError> step_to(model::FwdModelStateCommon&, std::int64_t,
                                                   std::int64_t) const override {
        return {};
    }
    std::expected<util::ValueVec, model::ModelError> asset_value(model::FwdModelStateCommon& state,
                                                                 const util::ValueVec& quantity,
                                                                 const std::string& name,
                                                                 std::int64_t ts) const override;

private:
    std::unique_ptr<TsData> data_;
    std::uint32_t flags_;
};

std::expected<ledger::Ledger, model::ModelError> calculate(const Historic& model, const timetable::TimeTable& tt,
                                                   util::CancelCheck* cancel = nullptr);

}  // namespace tamrix::hist
