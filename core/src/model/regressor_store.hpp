#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/values.hpp"

namespace tamrix::model {

// The regressors recorded at the choices of a forward walk, kept for its
// backward pass. They are copied into large blocks for which the system is
// asked for huge pages, so that recording a walk's worth costs a few page
// faults instead of one per small page.
class RegressorStore {
public:
    // Keeps copies of x as the regressors of event row `event`.
    void record(std::size_t event, const std::vector<util::ValueVec>& x);
    // The regressors recorded at `event`, or null.
    const std::vector<std::span<const double>>* find(std::size_t event) const;

    // Returns a block to the system.
    struct Release {
        std::size_t bytes;
        void operator()(double* block) const;
    };

private:
    double* room(std::size_t n);

    std::vector<std::unique_ptr<double[], Release>> blocks_;
    std::size_t used_ = 0;  // doubles taken from the last block
    std::unordered_map<std::size_t, std::vector<std::span<const double>>> by_event_;
};

}  // namespace tamrix::model
