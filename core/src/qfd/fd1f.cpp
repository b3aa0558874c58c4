/*
 * Validates an FD1F grid's parameters and supplies helpers for its backward walk: 64-bit time
 * arithmetic that saturates, recording of the priced track near the pricing time, broadcasting of
 * values onto the nodes and reading of the centre node. check_grid runs before any state exists,
 * check_mesh runs once the state's grid is built, and record_next runs as each step leaves
 * state.ts.
 */
#include "qfd/fd1f.hpp"

#include <cmath>
#include <limits>

#include "util/internal_error.hpp"
#include "util/number_text.hpp"
#include "util/sizes.hpp"

namespace tamrix::qfd {

std::int64_t lattice_step_ms(double timestep) {
    const double ms = timestep * asset::MS_PER_YEAR;
    if (std::isnan(ms)) return 0;
    // A double at or past 2^63 cannot be cast to int64, so it saturates; -2^63 itself is exact.
    // Any ms in (-1, 1) truncates to 0, which check_grid rejects.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
    if (ms < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

namespace detail {

std::expected<void, model::ModelError> check_grid(const FD1FParams& p) {
    using model::ModelError;
    if (p.n_x == 0) return std::unexpected(ModelError::message("Cannot build a grid with N_X = 0"));
    // Counted in 128 bits so that 2 n_x + 1 cannot wrap for any n_x.
    const unsigned __int128 nodes = 2 * static_cast<unsigned __int128>(p.n_x) + 1;
    if (auto problem = util::vector_size_problem(nodes, "grid nodes"))
        return std::unexpected(ModelError::TooLarge{std::move(*problem)});
    if (!(std::isfinite(p.max_x) && p.max_x > 0.0))
        return std::unexpected(ModelError::message("Cannot build a grid with MAX_X = " + util::number_text(p.max_x)));
    if (lattice_step_ms(p.timestep) <= 0)
        return std::unexpected(ModelError::message("Cannot build a grid with TIMESTEP = " +
                                                   util::number_text(p.timestep) +
                                                   ": the step must be at least one millisecond"));
    return {};
}

std::int64_t minus_saturating(std::int64_t t, std::int64_t step) {
    std::int64_t out;
    if (__builtin_sub_overflow(t, step, &out)) return std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t plus_saturating(std::int64_t t, std::int64_t step) {
    std::int64_t out;
    if (__builtin_add_overflow(t, step, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}

std::expected<void, model::ModelError> check_mesh(const FD1FParams& p, const util::ValueVec& grid) {
    if (!p.options.mesh_center) return {};
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // The first node need only be finite; every later one must also lie strictly below its
        // predecessor.
        if (std::isfinite(grid[i]) && (i == 0 || grid[i] < grid[i - 1])) continue;
        return std::unexpected(model::ModelError::message(
            "Cannot build a grid with MESH_CENTER = " + util::number_text(*p.options.mesh_center) +
            " and MESH_DENSITY = " + util::number_text(p.options.mesh_density) +
            ": its nodes are not finite and distinct in double precision"));
    }
    return {};
}

void record_next(FdState& state) {
    // Example with lattice_step 10 and record_from 5: ts 10 fills next, ts 20 fills next2, and ts
    // 30 and ts 4 fill nothing. Calls come at falling times, so each slot keeps the lowest time in
    // its band.
    if (state.ts < state.record_from) return;
    const std::int64_t above = minus_saturating(state.ts, state.lattice_step);
    std::optional<NextValues>* slot = nullptr;
    if (above < state.record_from) slot = &state.next;
    else if (minus_saturating(above, state.lattice_step) < state.record_from) slot = &state.next2;
    if (!slot) return;
    const auto pv = state.ledger.pv_vec(0);
    *slot = NextValues{state.ts, pv ? **pv : util::ValueVec(state.size, 0.0)};
}

std::expected<ValueVec, model::ModelError> on_nodes(ValueVec v, std::size_t size) {
    if (v.size() == size) return v;
    // Example: {0.5} on 5 nodes becomes five copies of 0.5; three entries on 5 nodes are an error.
    if (v.size() == 1) return ValueVec(size, v[0]);
    return std::unexpected(model::ModelError::message("Value vector of length " + std::to_string(v.size()) +
                                                      " does not fit " + std::to_string(size) + " grid nodes"));
}

double centre_value(const ValueVec& v, std::uint64_t n_x) {
    if (n_x >= v.size())
        throw InternalError("A grid vector of " + std::to_string(v.size()) + " values has no centre node " +
                            std::to_string(n_x));
    return v[static_cast<std::size_t>(n_x)];
}

}  // namespace detail

}  // namespace tamrix::qfd
