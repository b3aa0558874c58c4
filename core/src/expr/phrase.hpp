#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "expr/error.hpp"
#include "util/values.hpp"

namespace tamrix::expr {

// Values a phrase may read but not change, shared with their owner, which
// keeps them alive and unchanged while `keep` is held.
struct SharedValues {
    const double* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> keep;
};

// A phrase input: a vector the phrase takes over, or values it only reads.
using PhraseInput = std::variant<util::ValueVec, SharedValues>;

// A value that phrases may read in place (a snap): its storage is reused only
// while nothing else holds it.
using SharedVec = std::shared_ptr<util::ValueVec>;

// A phrase: a function of named value vectors giving a list of value vectors.
class EvalPhrase {
public:
    virtual ~EvalPhrase() = default;
    virtual const std::vector<std::string>& iter_inp() const = 0;
    // One input per name of iter_inp(), in order; the inputs are consumed.
    // reuse[j], when given and not null, holds the old value that output j
    // replaces: output j may take over its storage when nothing else holds it.
    virtual std::expected<std::vector<util::ValueVec>, ExprError> eval(
        std::vector<PhraseInput> inputs, std::span<const SharedVec* const> reuse = {}) const = 0;
};

}  // namespace tamrix::expr
