/*
 * Implements the shared MCModel members on top of the model's hooks. An asset's value comes from
 * the model's own per-path value when get_model_val_mc has one, and from the dataset's curve
 * otherwise. calculate runs the shared forward walk under a cancellation scope, and price averages
 * track 0's present values over the paths.
 */
#include "qmc/mc.hpp"

#include "util/cancel.hpp"
#include "util/sizes.hpp"

namespace tamrix::qmc {

// Only a later time moves the model. An equal or earlier ts, such as several events at one time,
// leaves the state and its discount as they are.
std::expected<void, model::ModelError> MCModel::step_to(model::FwdModelStateCommon& state, std::int64_t current,
                                                        std::int64_t ts) const {
    if (ts > current) return advance(state, ts);
    return {};
}

// Passes both an error and a missing value through unchanged. A length mismatch in mul_into
// becomes a ModelError message.
std::expected<std::optional<util::ValueVec>, model::ModelError> MCModel::get_model_val_scaled(
    model::FwdModelStateCommon& state, const std::string& name, const util::ValueVec& quantity) const {
    auto own = get_model_val_mc(state, name);
    if (!own || !*own) return own;
    if (auto ok = util::mul_into(**own, quantity); !ok) return std::unexpected(model::ModelError::message(ok.error()));
    return own;
}

// The model's vector is moved into the phrase input, so no copy is made here.
std::expected<std::optional<expr::Values>, model::ModelError> MCModel::get_model_input(
    model::FwdModelStateCommon& state, const std::string& name) const {
    auto own = get_model_val_mc(state, name);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own) return std::nullopt;
    return expr::Values(std::move(**own));
}

// When the model has no value of its own, the dataset value is scaled by a quantity of 1, which
// gives the bare asset value on a single entry.
std::expected<expr::Values, model::ModelError> MCModel::asset_input(model::FwdModelStateCommon& state,
                                                                         const std::string& name,
                                                                         std::int64_t ts) const {
    auto own = get_model_input(state, name);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) return std::move(**own);
    return dataset_value(util::ValueVec{1.0}, name, ts);
}

std::expected<util::ValueVec, model::ModelError> MCModel::dataset_value(const util::ValueVec& quantity,
                                                                        const std::string& name,
                                                                        std::int64_t ts) const {
    // Reads the dataset curve at the year fraction between ts and the pricing time; an asset
    // lookup failure is wrapped as a ModelError.
    auto s = assets().asset_value(name, asset::year_fraction(ts, prc_ts()));
    if (!s) return std::unexpected(model::ModelError(std::move(s.error())));
    return util::scaled(quantity, *s);
}

std::expected<util::ValueVec, model::ModelError> MCModel::asset_value(model::FwdModelStateCommon& state,
                                                                      const util::ValueVec& quantity,
                                                                      const std::string& name,
                                                                      std::int64_t ts) const {
    // The model's scaled value takes precedence, and the dataset is consulted only when
    // get_model_val_scaled returns no value.
    auto own = get_model_val_scaled(state, name, quantity);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) return std::move(**own);
    return dataset_value(quantity, name, ts);
}

std::expected<ledger::Ledger, model::ModelError> calculate(const MCModel& model, const timetable::TimeTable& tt,
                                                   util::CancelCheck* cancel) {
    // The paths count is checked before any allocation, so an oversized request fails as TooLarge
    // instead of trying to allocate.
    if (auto problem = util::vector_size_problem(model.paths(), "paths"))
        return std::unexpected(model::ModelError::TooLarge{std::move(*problem)});
    // The scope lets the set-up of the walk (the event graph) ask `cancel` too.
    const util::CancelScope scope(cancel);
    // A Cancelled exception thrown anywhere in the walk is turned into a Cancelled error value
    // here.
    try {
        return model::calculate_forward(model, tt, cancel);
    } catch (const util::Cancelled&) {
        return std::unexpected(model::ModelError::Cancelled{});
    }
}

std::expected<double, model::ModelError> price(const MCModel&, const ledger::Ledger& ledger) {
    // An empty vector is rejected first, so the mean is never taken over zero paths.
    auto pv = ledger.pv_vec(0);
    if (!pv) return std::unexpected(model::ModelError(pv.error()));
    if ((*pv)->empty()) return std::unexpected(model::ModelError::message("Empty PV Vector"));
    return util::mean(**pv);
}

}  // namespace tamrix::qmc
