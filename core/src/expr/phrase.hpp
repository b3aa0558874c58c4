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

// Values that a phrase takes or gives: a vector that passes to the receiver,
// or values shared read-only.
using Values = std::variant<util::ValueVec, SharedValues>;

// A vector of its own holding the shared values.
inline util::ValueVec copy_of(const SharedValues& v) { return util::ValueVec(v.data, v.data + v.size); }

// The values as a vector of their own (shared values are copied).
inline util::ValueVec to_vector(Values&& v) {
    if (auto* own = std::get_if<util::ValueVec>(&v)) return std::move(*own);
    return copy_of(std::get<SharedValues>(v));
}

// An engine vector that phrases may read in place: its storage is reused only
// while nothing else holds it.
using SharedVec = std::shared_ptr<util::ValueVec>;

// A snap: an engine vector, or an array a phrase gave and nothing else holds.
using Snap = std::variant<SharedVec, SharedValues>;

// The snap's values, shared read-only.
inline SharedValues shared_view(const Snap& s) {
    if (const auto* own = std::get_if<SharedVec>(&s)) return {(*own)->data(), (*own)->size(), *own};
    return std::get<SharedValues>(s);
}

// A phrase: a function of named value vectors giving a list of value vectors.
class EvalPhrase {
public:
    virtual ~EvalPhrase() = default;
    virtual const std::vector<std::string>& iter_inp() const = 0;
    // One input per name of iter_inp(), in order; the inputs are consumed.
    // reuse[j], when given and not null, holds the old value that output j
    // replaces: output j may take over its storage when nothing else holds it.
    // An output is shared only when some input was: a phrase whose inputs are
    // read in place may give its own arrays back without a copy.
    virtual std::expected<std::vector<Values>, ExprError> eval(
        std::vector<Values> inputs, std::span<const SharedVec* const> reuse = {}) const = 0;
};

}  // namespace tamrix::expr
