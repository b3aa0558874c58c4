#pragma once
#include <cstdint>

#include "asset/assets.hpp"
#include "model/forwardmodel.hpp"

namespace tamrix::qdt {

struct FixedParams {
    asset::Assets assets;
    std::int64_t prc_ts = 0;
    std::uint32_t flags = 0;
};

// One deterministic scenario: assets at their forwards, cash discounted on the
// base curve.
class Fixed final : public model::FwdModel {
public:
    explicit Fixed(FixedParams params) : params_(std::move(params)) { resolve_base(); }
    Fixed(const Fixed& other) : Fixed(other.params_) {}
    Fixed(Fixed&& other) noexcept : Fixed(std::move(other.params_)) {}
    Fixed& operator=(const Fixed&) = delete;
    Fixed& operator=(Fixed&&) = delete;
    const FixedParams& params() const { return params_; }

    std::size_t paths() const override { return 1; }
    std::uint32_t flags() const override { return params_.flags; }
    std::int64_t start_time() const override { return params_.prc_ts; }
    std::string missing_time_text() const override { return "No event time"; }
    std::expected<void, model::ModelError> step_to(model::FwdModelStateCommon& state, std::int64_t current,
                                                   std::int64_t ts) const override;
    std::expected<util::ValueVec, model::ModelError> asset_value(model::FwdModelStateCommon& state,
                                                                 const util::ValueVec& quantity,
                                                                 const std::string& name,
                                                                 std::int64_t ts) const override;
    std::expected<std::optional<double>, model::ModelError> uniform_asset_value(const std::string& name,
                                                                                std::int64_t ts) const override;

private:
    void resolve_base();
    // The curve of asset `name`, remembered for the name's address: the walk
    // passes the timetable's own unit names, so each event skips the hash.
    std::expected<const asset::AssetLogFwd*, asset::AssetError> curve_of(const std::string& name) const;

    FixedParams params_;
    const asset::AssetLogFwd* base_ = nullptr;  // none when the base has no curve
    // Last curve looked up by curve_of; a Fixed serves one walk at a time.
    mutable const std::string* last_name_ = nullptr;
    mutable const asset::AssetLogFwd* last_curve_ = nullptr;
};

std::expected<ledger::Ledger, model::ModelError> calculate(const Fixed& model, const timetable::TimeTable& tt,
                                                   util::CancelCheck* cancel = nullptr);
std::expected<double, model::ModelError> price(const Fixed& model, const ledger::Ledger& ledger);

}  // namespace tamrix::qdt
