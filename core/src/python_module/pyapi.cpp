/*
 * Reads the pricing inputs of a dataset dictionary into model parameters: the fixed pricer, the
 * shared one-factor finite-difference grid, and Black-Scholes and Hull-White on that grid. Each
 * reader walks its keys in a fixed order and returns the first error it meets, so a missing or
 * mistyped key is reported before any value found out of range; range checks on the grid come
 * after every key is read. get_fd_1f gathers the assets, FD section and pricing time that both
 * model readers share, and each model reader then reads its own section.
 */
#include "python_module/pyapi.hpp"

#include "python_module/pyasset.hpp"
#include "python_module/pygrid.hpp"
#include "python_module/pystats.hpp"
#include "python_module/pyutils.hpp"
#include "util/number_text.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tamrix::python_module {

std::expected<qdt::Fixed, PyParseError> read_fixed(PyObject* dataset) {
    auto assets = create_assets(dataset);
    if (!assets) return std::unexpected(std::move(assets.error()));
    auto prc_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    if (!prc_ts) return std::unexpected(std::move(prc_ts.error()));

    std::uint32_t flags = 0;
    // The section is optional: a missing or non-dictionary "FIXED" means no flags.
    if (auto section = get_dict(dataset, "FIXED")) {
        auto f = get_flag(section->get());
        if (!f) return std::unexpected(std::move(f.error()));
        flags = *f;
        // Optional: the value of every track, so that one call prices a book of contracts.
        auto track_pvs = get_optional<std::uint64_t>(section->get(), "TRACK_PVS");
        if (!track_pvs) return std::unexpected(std::move(track_pvs.error()));
        // TRACK_PVS acts as a switch: values above 1 are rejected, 1 sets FLAG_TRACK_PVS, and 0 or
        // absence leaves the flags as read.
        if (*track_pvs && **track_pvs > 1)
            return std::unexpected(PyParseError{PyParseError::InvalidValue{"TRACK_PVS", std::to_string(**track_pvs)}});
        if (track_pvs->value_or(0) == 1) flags |= FLAG_TRACK_PVS;
    }
    return qdt::Fixed(qdt::FixedParams{std::move(*assets), *prc_ts, flags});
}

namespace {

PyParseError invalid(const char* key, std::string value) {
    return PyParseError{PyParseError::InvalidValue{key, std::move(value)}};
}

// Values the grid cannot work with, checked once every key has been read so
// that a missing or mistyped key is still the first failure reported.
std::expected<void, PyParseError> check_grid(const qfd::FD1FParams& p) {
    // 2 * n_x + 1 nodes must be countable.
    if (p.n_x == 0 || p.n_x > (std::numeric_limits<std::uint64_t>::max() - 1) / 2)
        return std::unexpected(invalid("N_X", std::to_string(p.n_x)));
    // NaN and infinities fail isfinite before the sign test is reached, so MAX_X must be finite
    // and above zero.
    if (!std::isfinite(p.max_x) || p.max_x <= 0.0) return std::unexpected(invalid("MAX_X", util::number_text(p.max_x)));
    // The lattice step is whole milliseconds; it must be at least one.
    if (!std::isfinite(p.timestep) || p.timestep * asset::MS_PER_YEAR < 1.0)
        return std::unexpected(invalid("TIMESTEP", util::number_text(p.timestep)));
    return {};
}

}  // namespace

std::expected<qfd::FD1FParams, PyParseError> get_fd_1f(PyObject* dataset) {
    auto assets = create_assets(dataset);
    if (!assets) return std::unexpected(std::move(assets.error()));
    auto fd = get_dict(dataset, "FD");
    if (!fd) return std::unexpected(std::move(fd.error()));

    auto n_x = get_typed<std::uint64_t>(fd->get(), "N_X");
    if (!n_x) return std::unexpected(std::move(n_x.error()));

    auto max_x = get_typed<double>(fd->get(), "MAX_X");
    if (!max_x) return std::unexpected(std::move(max_x.error()));

    auto timestep = get_typed<double>(fd->get(), "TIMESTEP");
    if (!timestep) return std::unexpected(std::move(timestep.error()));

    auto flags = get_flag(fd->get());
    if (!flags) return std::unexpected(std::move(flags.error()));
    auto options = read_grid_options(fd->get());
    if (!options) return std::unexpected(std::move(options.error()));
    auto prc_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    if (!prc_ts) return std::unexpected(std::move(prc_ts.error()));

    // The node count is formed here from N_X (100 gives 201 nodes); the bound on N_X is checked
    // afterwards, when the model readers call check_grid on these params.
    return qfd::FD1FParams{std::move(*assets), *n_x, *max_x, *n_x * 2 + 1, *timestep, *prc_ts, *flags, *options};
}

namespace {

// Values finite, the first at least `floor` (above it when `strict_floor`),
// each above the one before, or equal to it when `pairs` (but not three alike).
bool increasing_from(const std::vector<double>& v, double floor, bool strict_floor, bool pairs = false) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i])) return false;
        if (i == 0) {
            if (strict_floor ? !(v[i] > floor) : !(v[i] >= floor)) return false;
        } else if (!(v[i] > v[i - 1])) {
            // A repeat passes only with pairs and when the value two back is lower: times {0, 1,
            // 1, 2} pass, as at i = 2 v[0] = 0 is below 1, while {0, 1, 1, 1} fail at i = 3, as
            // v[1] is not below 1.
            if (!(pairs && v[i] == v[i - 1] && (i < 2 || v[i - 2] < v[i]))) return false;
        }
    }
    return true;
}

// Optional "LOCAL_VOLS" (time major) with "LOCAL_VOL_TIMES" (years, from 0,
// increasing; a time twice marks a jump) and "LOCAL_VOL_SPOTS" (positive, increasing): all three or
// none, and then without "VOL". Empty without them.
std::expected<qfd::LocalVolTable, PyParseError> read_local_vol(PyObject* bs) {
    auto vols = get_optional<std::vector<double>>(bs, "LOCAL_VOLS");
    if (!vols) return std::unexpected(std::move(vols.error()));
    auto times = get_optional<std::vector<double>>(bs, "LOCAL_VOL_TIMES");
    if (!times) return std::unexpected(std::move(times.error()));
    auto spots = get_optional<std::vector<double>>(bs, "LOCAL_VOL_SPOTS");
    if (!spots) return std::unexpected(std::move(spots.error()));
    // None of the three present means no table; the caller then reads a single VOL.
    if (!*vols && !*times && !*spots) return qfd::LocalVolTable{};
    if (!*vols || !*times || !*spots)
        return std::unexpected(PyParseError::message(
            "\"LOCAL_VOLS\", \"LOCAL_VOL_TIMES\" and \"LOCAL_VOL_SPOTS\" go together: give all three or none"));
    // Only the key's presence is tested, whatever its value, so a VOL of any kind beside a table
    // is refused.
    if (PyDict_GetItemString(bs, "VOL"))
        return std::unexpected(PyParseError::message("give \"VOL\" (one volatility) or \"LOCAL_VOLS\", not both"));
    auto& t = **times;
    auto& x = **spots;
    auto& v = **vols;
    if (t.empty() || x.empty())
        return std::unexpected(PyParseError::message("\"LOCAL_VOL_TIMES\" and \"LOCAL_VOL_SPOTS\" need an entry each"));
    // The table must hold times x spots entries: 3 times and 4 spots need 12, and the remainder
    // test rejects 13, whose quotient is also 3. Spots are already known non-empty, so the
    // division is defined.
    if (v.size() / x.size() != t.size() || v.size() % x.size() != 0)
        return std::unexpected(PyParseError::message(
            "\"LOCAL_VOLS\" needs one vol per time and spot (" + std::to_string(t.size()) + " x " +
            std::to_string(x.size()) + "), got " + std::to_string(v.size())));
    // Times start at 0 or later, with the floor inclusive and one repeat allowed to mark a jump.
    if (!increasing_from(t, 0.0, false, true))
        return std::unexpected(PyParseError::message(
            "\"LOCAL_VOL_TIMES\" must be finite, from 0 and increasing (a time given twice is a jump)"));
    // Spots use a strict floor, so a first spot of 0 is refused.
    if (!increasing_from(x, 0.0, true))
        return std::unexpected(PyParseError::message("\"LOCAL_VOL_SPOTS\" must be finite, positive and increasing"));
    // A vol of exactly 0 is accepted; negatives, NaN and infinities are not.
    for (double s : v)
        if (!(std::isfinite(s) && s >= 0.0))
            return std::unexpected(PyParseError{PyParseError::InvalidValue{"LOCAL_VOLS", util::number_text(s)}});
    return qfd::LocalVolTable{std::move(t), std::move(x), std::move(v)};
}

}  // namespace

std::expected<qfd::BlackScholesCN, PyParseError> read_black_scholes(PyObject* dataset) {
    auto params = get_fd_1f(dataset);
    if (!params) return std::unexpected(std::move(params.error()));
    auto bs = get_dict(dataset, "BS");
    if (!bs) return std::unexpected(std::move(bs.error()));
    auto local = read_local_vol(bs->get());
    if (!local) return std::unexpected(std::move(local.error()));
    double vol = 0.0;
    // VOL is read, and required, only when no local vol table was given; with a table, vol stays
    // 0.
    if (local->empty()) {
        auto v = get_typed<double>(bs->get(), "VOL");
        if (!v) return std::unexpected(std::move(v.error()));
        vol = *v;
    }
    auto asset = get_str(bs->get(), "ASSET");
    if (!asset) return std::unexpected(std::move(asset.error()));
    // The grid check comes last, so a missing BS key is reported before a bad grid value.
    if (auto ok = check_grid(*params); !ok) return std::unexpected(std::move(ok.error()));
    return qfd::BlackScholesCN{std::move(*params), std::move(*asset), vol, std::move(*local)};
}

namespace {

// Optional "VOLS" with "VOL_TIMES" (both or neither, and then without "VOL"):
// (times, vols), empty without them. Times finite, positive and increasing;
// vols finite, not negative, one more than times.
std::expected<std::pair<std::vector<double>, std::vector<double>>, PyParseError> read_piecewise_vol(PyObject* hw) {
    auto vols = get_optional<std::vector<double>>(hw, "VOLS");
    if (!vols) return std::unexpected(std::move(vols.error()));
    auto times = get_optional<std::vector<double>>(hw, "VOL_TIMES");
    if (!times) return std::unexpected(std::move(times.error()));
    if (!*vols && !*times) return std::pair<std::vector<double>, std::vector<double>>{};
    if (!*vols || !*times)
        return std::unexpected(PyParseError::message("\"VOLS\" and \"VOL_TIMES\" go together: give both or neither"));
    if (PyDict_GetItemString(hw, "VOL"))
        return std::unexpected(PyParseError::message("give \"VOL\" (one volatility) or \"VOLS\" (by time), not both"));
    const auto& t = **times;
    const auto& v = **vols;
    // One vol per interval: 2 times need 3 vols, the first applying before the first time.
    if (v.size() != t.size() + 1)
        return std::unexpected(PyParseError::message("\"VOLS\" needs one entry more than \"VOL_TIMES\" (the vol before the "
                                                     "first time): " + std::to_string(v.size()) + " vols for " +
                                                     std::to_string(t.size()) + " times"));
    // Each time must exceed the one before, and the first must exceed 0, so a time of 0 is
    // rejected here, unlike in the local vol times.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!(std::isfinite(t[i]) && t[i] > (i == 0 ? 0.0 : t[i - 1])))
            return std::unexpected(PyParseError{PyParseError::InvalidValue{"VOL_TIMES", util::number_text(t[i])}});
    for (double x : v)
        if (!(std::isfinite(x) && x >= 0.0))
            return std::unexpected(PyParseError{PyParseError::InvalidValue{"VOLS", util::number_text(x)}});
    return std::pair{std::move(**times), std::move(**vols)};
}

}  // namespace

std::expected<qfd::HullWhiteCN, PyParseError> read_hull_white(PyObject* dataset) {
    auto params = get_fd_1f(dataset);
    if (!params) return std::unexpected(std::move(params.error()));
    auto hw = get_dict(dataset, "HW");
    if (!hw) return std::unexpected(std::move(hw.error()));
    auto meanrev = get_typed<double>(hw->get(), "MEANREV");
    if (!meanrev) return std::unexpected(std::move(meanrev.error()));
    auto piecewise = read_piecewise_vol(hw->get());
    if (!piecewise) return std::unexpected(std::move(piecewise.error()));
    double vol = 0.0;
    // As with Black-Scholes, VOL is required only when no piecewise vols were given, and vol stays
    // 0 otherwise.
    if (piecewise->second.empty()) {
        auto v = get_typed<double>(hw->get(), "VOL");
        if (!v) return std::unexpected(std::move(v.error()));
        vol = *v;
    }
    auto midpoint = read_midpoint_convexity(hw->get());
    if (!midpoint) return std::unexpected(std::move(midpoint.error()));
    // The grid check again follows every HW key, keeping the first-missing-key order of the error
    // reports.
    if (auto ok = check_grid(*params); !ok) return std::unexpected(std::move(ok.error()));
    return qfd::HullWhiteCN{std::move(*params), *meanrev, vol, *midpoint, std::move(piecewise->first),
                            std::move(piecewise->second)};
}

}  // namespace tamrix::python_module
