/*
 * Builds the backward-walk grid state from the grid parameters, and finds the time at which the
 * walk starts.
 */
#include "qfd/state.hpp"

#include "timetable/timetable.hpp"

namespace tamrix::qfd {

FdState FdState::create(std::uint64_t n_x, double max_x, std::int64_t ts) {
    const std::size_t size = 2 * static_cast<std::size_t>(n_x) + 1;
    // dx is the uniform spacing max_x / n_x; it is kept even when the other create replaces the
    // grid with a stretched mesh.
    return FdState{ledger::Ledger(size), uniform_mesh(n_x, max_x), ts, max_x / static_cast<double>(n_x), size};
}

FdState FdState::create(const FD1FParams& p, std::int64_t ts) {
    FdState s = create(p.n_x, p.max_x, ts);
    const GridOptions& o = p.options;
    // Difference weights are computed only when custom steps are on, since only those steps read
    // them.
    if (o.mesh_center) s.grid = concentrated_mesh(p.n_x, p.max_x, *o.mesh_center, o.mesh_density);
    s.custom_steps = o.custom_steps();
    if (s.custom_steps) s.weights = mesh_weights(s.grid);
    s.damping_steps = o.damping_steps;
    return s;
}

// An empty timetable is an error; otherwise the last row's time is returned.
std::expected<std::int64_t, model::ModelError> grid_maturity(const timetable::TimeTable& tt) {
    if (tt.len() == 0)
        return std::unexpected(model::ModelError::message("Cannot build a grid for a timetable without events"));
    return tt.ts_at(tt.len() - 1);
}

}  // namespace tamrix::qfd
