#pragma once
#include <cstdint>
#include <optional>

#include "asset/assets.hpp"

namespace tamrix::qfd {

// Optional grid numerics; the defaults are the plain uniform Crank-Nicolson walk.
struct GridOptions {
    // Nodes concentrate around this value of the grid variable, relative to the
    // centre node (a sinh-stretched mesh); none keeps the mesh uniform.
    std::optional<double> mesh_center;
    // Width of the concentration as a fraction of the grid's span; smaller
    // concentrates more.
    double mesh_density = 0.1;
    // The first steps of the walk taken each as two fully implicit half steps,
    // which damp the oscillations a kinked payoff starts in Crank-Nicolson.
    std::uint64_t damping_steps = 0;
    // Report the mesh and the priced track one step after the pricing time.
    bool grid_stats = false;

    // Any option that changes how a step is built.
    bool custom_steps() const { return mesh_center.has_value() || damping_steps > 0; }
};

// Grid and market parameters shared by the one-factor grid models.
struct FD1FParams {
    asset::Assets assets;
    std::uint64_t n_x;      // grid steps on each side of the centre node
    double max_x;           // half-width of the grid in the grid variable
    std::uint64_t size;     // 2 * n_x + 1 nodes
    double timestep;        // lattice step in years
    std::int64_t prc_ts;    // valuation time, ms
    std::uint32_t flags;    // statistics flag word
    GridOptions options{};
};

}  // namespace tamrix::qfd
