/*
 * Implements a single-path deterministic forward model. At each event step_to writes the base
 * curve's discount factor into the state, and asset values scale the given quantities by the
 * asset's forward exp(y). The base curve is resolved once at construction. Other curves are
 * remembered by the address of the name last asked for, which is mutable state shared by every
 * const call. calculate runs the generic forward walk and turns a cancellation thrown inside it
 * into an error.
 */
#include "qdt/fixed.hpp"

#include <cmath>

namespace tamrix::qdt {

void Fixed::resolve_base() {
    // If the base has no curve, base_ stays null and every step takes the slow path through
    // Assets.
    const auto curve = params_.assets.asset_by_name(params_.assets.base);
    base_ = curve ? *curve : nullptr;
}

std::expected<const asset::AssetLogFwd*, asset::AssetError> Fixed::curve_of(const std::string& name) const {
    // The comparison is by address, not text: an equal name held in a different string misses and
    // is looked up again.
    if (&name == last_name_) return last_curve_;
    auto curve = params_.assets.asset_by_name(name);
    // Failed lookups are not remembered; the previous entry stays.
    if (!curve) return curve;
    last_name_ = &name;
    last_curve_ = *curve;
    return curve;
}

std::expected<void, model::ModelError> Fixed::step_to(model::FwdModelStateCommon& state, std::int64_t,
                                                      std::int64_t ts) const {
    const double t = asset::year_fraction(ts, params_.prc_ts);
    if (base_) {
        // Assets::discount_factor without the name lookup; its errors on the slow path.
        if (const auto y = base_->y(t)) {
            // For example, y = 0.05 gives df ≈ 0.9512.
            const double df = std::exp(-*y);
            // A one-element vector is overwritten in place rather than reassigned.
            if (state.discount.size() == 1) state.discount[0] = df;
            else state.discount = {df};
            return {};
        }
    }
    auto df = params_.assets.discount_factor(t);
    if (!df) return std::unexpected(model::ModelError(std::move(df.error())));
    state.discount = {*df};
    return {};
}

std::expected<util::ValueVec, model::ModelError> Fixed::asset_value(model::FwdModelStateCommon&,
                                                                    const util::ValueVec& quantity,
                                                                    const std::string& name,
                                                                    std::int64_t ts) const {
    auto v = uniform_asset_value(name, ts);
    if (!v) return std::unexpected(std::move(v.error()));
    // uniform_asset_value as written always returns a value, so the double dereference reads it.
    return util::scaled(quantity, **v);
}

// Assets::asset_value through the remembered curve.
std::expected<std::optional<double>, model::ModelError> Fixed::uniform_asset_value(const std::string& name,
                                                                                   std::int64_t ts) const {
    const auto curve = curve_of(name);
    if (!curve) return std::unexpected(model::ModelError(curve.error()));
    if ((*curve)->is_base) return 1.0;
    const auto y = (*curve)->y(asset::year_fraction(ts, params_.prc_ts));
    if (!y) return std::unexpected(model::ModelError(y.error()));
    // y is the log forward, so y = ln 110 gives a forward of 110.
    return std::exp(*y);
}

std::expected<ledger::Ledger, model::ModelError> calculate(const Fixed& model, const timetable::TimeTable& tt,
                                                   util::CancelCheck* cancel) {
    // The scope lets the set-up of the walk (the event graph) ask `cancel` too.
    const util::CancelScope scope(cancel);
    try {
        // The Cancelled exception thrown inside the walk becomes a ModelError, so no exception
        // leaves this function.
        return model::calculate_forward(model, tt, cancel);
    } catch (const util::Cancelled&) {
        return std::unexpected(model::ModelError::Cancelled{});
    }
}

std::expected<double, model::ModelError> price(const Fixed&, const ledger::Ledger& ledger) {
    return model::price_single(ledger);
}

}  // namespace tamrix::qdt
