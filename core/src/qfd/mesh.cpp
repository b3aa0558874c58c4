/*
 * Builds the node meshes for the one-factor grid and the three-point difference weights on them.
 * uniform_mesh and concentrated_mesh both give 2 n_x + 1 nodes running downward from node 0.
 * mesh_weights works on any such decreasing mesh, so the same weights serve uniform and stretched
 * grids alike.
 */
#include "qfd/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace tamrix::qfd {

// Every node starts at max_x, so n_x = 0 yields the single node max_x. Otherwise the step is
// -max_x / n_x; for example, n_x = 2 and max_x = 1 give 1, 0.5, 0, -0.5, -1.
ValueVec uniform_mesh(std::uint64_t n_x, double max_x) {
    const std::size_t size = 2 * static_cast<std::size_t>(n_x) + 1;
    ValueVec grid(size, max_x);
    if (n_x > 0) {
        const double s = (-max_x - max_x) / (2.0 * static_cast<double>(n_x));
        for (std::size_t i = 0; i < size; ++i) grid[i] = max_x + static_cast<double>(i) * s;
    }
    return grid;
}

// s0 puts x at s = 0 exactly on 0. d is the larger of the two asinh-space distances to the ends,
// so both ends reach at least max_x in size and one side may overshoot. Node n_x is then set to 0
// exactly to drop the rounding of sinh.
ValueVec concentrated_mesh(std::uint64_t n_x, double max_x, double center, double density) {
    const std::size_t size = 2 * static_cast<std::size_t>(n_x) + 1;
    const double alpha = density * 2.0 * max_x;
    const double s0 = std::asinh(-center / alpha);  // x(0) = 0
    const double d = std::max(std::asinh((max_x - center) / alpha) - s0, s0 - std::asinh((-max_x - center) / alpha));
    ValueVec grid(size);
    const double n = static_cast<double>(n_x);
    for (std::size_t i = 0; i < size; ++i) {
        const double s = (n - static_cast<double>(i)) / n;
        grid[i] = center + alpha * std::sinh(s0 + s * d);
    }
    grid[static_cast<std::size_t>(n_x)] = 0.0;
    return grid;
}

// la, lb and lc are the denominators of the Lagrange parabola through the three nodes. On a
// uniform decreasing mesh with spacing h, the first-derivative row is (1/(2h), 0, -1/(2h)) and the
// second-derivative row is (1/h², -2/h², 1/h²).
MeshWeights mesh_weights(const ValueVec& x) {
    const std::size_t n = x.size();
    MeshWeights w{ValueVec(n), ValueVec(n), ValueVec(n), ValueVec(n), ValueVec(n), ValueVec(n)};
    // A mesh of fewer than two nodes keeps all-zero weights, because the end rows below need two
    // nodes.
    if (n < 2) return w;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double a = x[i - 1], b = x[i], c = x[i + 1];
        const double la = (a - b) * (a - c), lb = (b - a) * (b - c), lc = (c - a) * (c - b);
        w.d1l[i] = (b - c) / la;
        w.d1c[i] = (2.0 * b - a - c) / lb;
        w.d1u[i] = (b - a) / lc;
        w.d2l[i] = 2.0 / la;
        w.d2c[i] = 2.0 / lb;
        w.d2u[i] = 2.0 / lc;
    }
    // Row 0 gives (V0 - V1) / (x0 - x1), and the last row gives (V[n-2] - V[n-1]) / (x[n-2] -
    // x[n-1]); both have zero second-derivative weights.
    const double h0 = x[0] - x[1];
    w.d1c[0] = 1.0 / h0;
    w.d1u[0] = -1.0 / h0;
    const double hn = x[n - 2] - x[n - 1];
    w.d1l[n - 1] = 1.0 / hn;
    w.d1c[n - 1] = -1.0 / hn;
    return w;
}

}  // namespace tamrix::qfd
