#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "expr/phrase.hpp"
#include "model/error.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::model {

// The phrase evaluated on the values of its input names, for any model.
// Inputs that are phrases are valued first, depth first and left to right,
// each time they are named; every other name is valued by `leaf(name)`. The
// walk keeps its own stack, so a chain of any length cannot exhaust the
// machine's stack. `active` guards against a phrase reaching itself and is
// left as it was found. `leaf` gives a value vector or a phrase input; `reuse`
// goes to the root phrase's eval.
template <class Leaf>
std::expected<std::vector<expr::Values>, ModelError> eval_phrase_with(
    const timetable::TimeTable& tt, const expr::EvalPhrase& root, std::unordered_set<std::string_view>& active,
    Leaf&& leaf, std::span<const expr::SharedVec* const> reuse = {}) {
    struct Frame {
        const expr::EvalPhrase* phrase;
        std::string_view name;
        bool guarded;  // name is in the cycle guard; the phrase valued at the root is not
        std::vector<expr::Values> inputs;
    };
    std::vector<Frame> stack;
    struct Restore {
        std::vector<Frame>& stack;
        std::unordered_set<std::string_view>& active;
        ~Restore() {
            for (const auto& f : stack)
                if (f.guarded) active.erase(f.name);
        }
    } restore{stack, active};

    stack.push_back({&root, {}, false, {}});
    stack.back().inputs.reserve(root.iter_inp().size());
    while (true) {
        Frame& top = stack.back();
        const auto& names = top.phrase->iter_inp();
        if (top.inputs.size() < names.size()) {
            const std::string& inp = names[top.inputs.size()];
            if (const expr::EvalPhrase* inner = tt.get_phrase(inp)) {
                if (!active.insert(inp).second)
                    return std::unexpected(
                        ModelError::message("Phrase '" + inp + "' depends on itself through its inputs"));
                stack.push_back({inner, inp, true, {}});
                stack.back().inputs.reserve(inner->iter_inp().size());
                continue;
            }
            auto v = leaf(inp);
            if (!v) return std::unexpected(std::move(v.error()));
            top.inputs.emplace_back(std::move(*v));
            continue;
        }
        auto outputs = top.phrase->eval(std::move(top.inputs), stack.size() == 1 ? reuse : decltype(reuse){});
        if (!outputs) return std::unexpected(ModelError(std::move(outputs.error())));
        if (stack.size() == 1) return std::move(*outputs);
        if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
        active.erase(top.name);
        stack.pop_back();
        stack.back().inputs.push_back(std::move(outputs->back()));
    }
}

}  // namespace tamrix::model
