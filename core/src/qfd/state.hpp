#pragma once
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "ledger/ledger.hpp"
#include "model/error.hpp"
#include "qfd/factored_step.hpp"
#include "qfd/mesh.hpp"
#include "qfd/params.hpp"
#include "util/cancel.hpp"
#include "util/values.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::qfd {

// The priced track's node values at a time after the pricing time.
struct NextValues {
    std::int64_t ts;
    util::ValueVec values;
};

// What a walk reports besides its ledger: the mesh and the priced track one
// and two lattice steps after the pricing time.
struct GridReport {
    util::ValueVec grid;
    std::optional<NextValues> next, next2;
};

// Per node: the table entry at or below it and the weight of the next one
// (0 where the node lies beyond the table's ends).
struct NodeWeights {
    std::vector<std::size_t> lower;
    util::ValueVec weight;
};

// The grid walked backward in time: one value vector per track on the nodes.
struct FdState {
    ledger::Ledger ledger;
    util::ValueVec grid;  // grid variable per node, decreasing from node 0
    std::int64_t ts;      // time at which the ledger's values stand, ms
    double dx;            // max_x / n_x
    std::size_t size;     // 2 * n_x + 1
    util::CancelTicker ticker{};

    // The driven asset's value per node, for models that drive one.
    util::ValueVec asset_nodes{};
    // Where each node lies in a model's table by spot, and the step's
    // diffusion and drift per node read from it.
    NodeWeights spot_weights{};
    util::ValueVec node_diffusion{}, node_drift{};
    // Steps built from terms on the mesh (see GridOptions::custom_steps).
    bool custom_steps = false;
    MeshWeights weights{};
    // The last step's terms and factorization, reused while the terms repeat.
    std::optional<StepTerms> step_terms{};
    FactoredStep step{};
    util::ValueVec work{}, work2{};
    std::uint64_t steps_taken = 0;
    std::uint64_t damping_steps = 0;
    // The priced track is copied, after the events of that time, when the walk
    // leaves a time in [record_from, record_from + lattice_step) (next), and in
    // the lattice step above that (next2).
    std::int64_t record_from = std::numeric_limits<std::int64_t>::max();
    std::int64_t lattice_step = 0;
    std::optional<NextValues> next{}, next2{};
    // An event's value on the nodes, kept from one event to the next.
    util::ValueVec operand{};

    // A uniform grid (no options).
    static FdState create(std::uint64_t n_x, double max_x, std::int64_t ts);
    // The grid the parameters ask for, at time ts.
    static FdState create(const FD1FParams& p, std::int64_t ts);
    ledger::Ledger into_ledger() && { return std::move(ledger); }
};

// The time of the timetable's last row, where the grid starts.
std::expected<std::int64_t, model::ModelError> grid_maturity(const timetable::TimeTable& tt);

}  // namespace tamrix::qfd
