/*
 * Builds and evaluates the curves the asset layer reads. LinearInterp checks its axes once in
 * create and then answers only inside its knots. AssetLogFwd keeps its first point (t0, y0) apart
 * from the interpolator. For times up to t0 it scales y0 linearly from the origin, and past t0 it
 * uses the interpolator built from all rows. rate is the slope of y between two times.
 */
#include "asset/forward.hpp"

#include <algorithm>

namespace tamrix::asset {

// The lengths are checked first, then the count, then the order.
std::expected<LinearInterp, std::string> LinearInterp::create(std::vector<double> x, std::vector<double> data) {
    if (x.size() != data.size())
        return std::unexpected("Lengths of x and data axis need to match. Got x: " + std::to_string(x.size()) +
                               ", data: " + std::to_string(data.size()));
    if (x.size() < 2)
        return std::unexpected(std::string("The chosen Interpolation strategy needs at least 2 data points"));
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        // Written so that a NaN time fails too.
        if (!(x[i] < x[i + 1]))
            return std::unexpected(std::string("Values in the x axis need to be strictly monotonic rising"));
    }
    LinearInterp out;
    out.x_ = std::move(x);
    out.y_ = std::move(data);
    return out;
}

std::optional<double> LinearInterp::at(double t) const {
    // NaN fails both comparisons and so gives nullopt.
    if (!(t >= x_.front() && t <= x_.back())) return std::nullopt;
    // First knot strictly after t; the segment starts one before it.
    const auto hi = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), t) - x_.begin());
    const std::size_t i = hi - 1;
    // Exactly on a knot: its own value, even when a neighbour is infinite.
    if (t == x_[i]) return y_[i];
    return y_[i] + (t - x_[i]) * (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]);
}

std::expected<AssetLogFwd, AssetError> AssetLogFwd::create(std::vector<double> times, std::vector<double> logs,
                                                           bool is_base) {
    // If only one vector is empty, t0 and y0 stay 0 and LinearInterp::create reports the length
    // mismatch.
    if (times.empty() && logs.empty())
        return std::unexpected(AssetError{AssetError::BuilderError{"A curve needs at least one data point"}});
    AssetLogFwd curve;
    curve.is_base = is_base;
    if (!times.empty() && !logs.empty()) {
        curve.t0 = times[0];
        curve.y0 = logs[0];
    }
    // A single row has no interpolator, so y answers only for 0 < t <= t0.
    if (times.size() == 1 && logs.size() == 1) return curve;
    auto interp = LinearInterp::create(std::move(times), std::move(logs));
    if (!interp) return std::unexpected(AssetError{AssetError::BuilderError{std::move(interp.error())}});
    curve.interp = std::move(*interp);
    return curve;
}

std::expected<double, AssetError> AssetLogFwd::y(double t) const {
    // A line through the origin, so y(0) = 0, and negative times extrapolate along it: with t0 =
    // 0.5 and y0 = 0.02, t = 0.25 gives 0.01.
    if (t0 > 0.0 && t <= t0) return y0 * t / t0;
    if (interp) {
        if (auto v = interp->at(t)) return *v;
    }
    return std::unexpected(AssetError{AssetError::OutOfRange{t}});
}

std::expected<double, AssetError> AssetLogFwd::rate(double t1, double t2) const {
    // Checked before evaluating either end.
    if (t1 == t2) return std::unexpected(AssetError{AssetError::DivideByZero{}});
    auto y1 = y(t1);
    if (!y1) return std::unexpected(std::move(y1.error()));
    auto y2 = y(t2);
    if (!y2) return std::unexpected(std::move(y2.error()));
    // y(2) = 0.06 and y(1) = 0.025 give 0.035, the same whichever time comes first.
    return (*y1 - *y2) / (t1 - t2);
}

}  // namespace tamrix::asset
