#pragma once
#include <cstdint>

#include "util/values.hpp"

namespace tamrix::qfd {

using util::ValueVec;

// 2 n_x + 1 evenly spaced nodes from +max_x at node 0 down to -max_x.
ValueVec uniform_mesh(std::uint64_t n_x, double max_x);

// 2 n_x + 1 nodes, decreasing, with node n_x exactly at 0, covering at least
// [-max_x, max_x], their spacing smallest at `center` and growing like sinh
// away from it: x(s) = center + alpha sinh(s0 + s d) for s running evenly
// from 1 to -1, alpha = density * 2 max_x.
ValueVec concentrated_mesh(std::uint64_t n_x, double max_x, double center, double density);

// Three-point finite-difference weights on a mesh: entry i of each vector
// multiplies the value at node i-1 (l), i (c) or i+1 (u). Interior rows are the
// central first and second derivatives of the parabola through the three
// nodes; the end rows take the one-sided first derivative toward the interior
// and no second derivative.
struct MeshWeights {
    ValueVec d1l, d1c, d1u;
    ValueVec d2l, d2c, d2u;
};
MeshWeights mesh_weights(const ValueVec& x);

}  // namespace tamrix::qfd
