#pragma once
#include <cstddef>
#include <vector>

namespace tamrix::model {

// Linear least squares, min |A c - y|, by Householder QR with the rows of A
// and y given one at a time. Rows gather in a block of BLOCK_ROWS, which is
// folded into the triangular factor R (kept beside Q'y) when full: a QR of R
// stacked on the block. A is never held whole and the block stays in the
// cache. The solve factors R again with column pivoting, its columns scaled to
// unit norm, and stops at the first column whose part orthogonal to the
// columns taken before it is within the tolerance of zero: the columns left
// are linear combinations of the others on the rows given, and get 0.
class LeastSquaresQR {
public:
    static constexpr std::size_t BLOCK_ROWS = 128;

    // Starts a problem with m columns and no rows.
    void reset(std::size_t m);
    std::size_t columns() const { return m_; }
    // The rows given so far.
    std::size_t rows() const { return rows_ + filled_; }

    // Writes entry k of the row being filled: a column's value for k < m, the
    // target for k == m. keep_row(true) adds the row; keep_row(false) lets the
    // next row overwrite it, so that callers need not branch on each row.
    void put(std::size_t k, double v) { block_[k * BLOCK_ROWS + filled_] = v; }
    void keep_row(bool keep) {
        filled_ += keep ? 1 : 0;
        if (filled_ == BLOCK_ROWS) fold();
    }

    // The coefficients, 0 for the columns left out. A column is left out when
    // its remaining norm is at most rel_tol (relative to its own norm).
    std::vector<double> solve(double rel_tol);
    // solve with numpy.linalg.lstsq's default, rows x machine epsilon, but no
    // less than 1e-12: columns computed as rounded powers miss their exact
    // values by some 1e-15 of their norm, and a column that is only that noise
    // would fit noise.
    std::vector<double> solve();

private:
    void fold();

    std::size_t m_ = 0, filled_ = 0, rows_ = 0;
    std::vector<double> block_;  // column-major, BLOCK_ROWS x (m + 1)
    std::vector<double> r_;      // row-major, m x (m + 1): R, then Q'y
};

}  // namespace tamrix::model
