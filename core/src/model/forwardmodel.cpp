#include "model/forwardmodel.hpp"

#include <algorithm>

#include "timetable/timetable.hpp"

namespace tamrix::model {

using util::ValueVec;

namespace {

// Vectors handed to the ledger must have one entry or one per path.
std::expected<void, ModelError> fits_paths(const ValueVec& v, std::size_t paths) {
    if (v.size() == 1 || v.size() == paths) return {};
    return std::unexpected(ModelError::message("Value vector of length " + std::to_string(v.size()) +
                                               " does not fit " + std::to_string(paths) + " paths"));
}

// One phrase whose inputs are being valued, in the explicit stack of eval_phrase.
struct PhraseFrame {
    const expr::EvalPhrase* phrase;
    std::string_view name;
    bool guarded;  // name is in the cycle guard; the phrase valued at the root is not
    std::vector<ValueVec> inputs;
};

// The phrase evaluated on the values of its input names. Inputs that are
// phrases are valued first, depth first and left to right, each time they are
// named. The walk keeps its own stack, so a chain of any length cannot
// exhaust the machine's stack.
std::expected<std::vector<ValueVec>, ModelError> eval_phrase(const FwdModel& m, FwdModelStateCommon& state,
                                                             const timetable::TimeTable& tt,
                                                             const expr::EvalPhrase& root, std::int64_t ts) {
    auto& active = state.phrases_in_progress;
    std::vector<PhraseFrame> stack;
    // Leaves the cycle guard as it was found, on success and on failure.
    struct Restore {
        std::vector<PhraseFrame>& stack;
        std::unordered_set<std::string_view>& active;
        ~Restore() {
            for (const auto& f : stack)
                if (f.guarded) active.erase(f.name);
        }
    } restore{stack, active};

    stack.push_back({&root, {}, false, {}});
    stack.back().inputs.reserve(root.iter_inp().size());
    while (true) {
        PhraseFrame& top = stack.back();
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
            auto v = name_value(m, state, tt, inp, ts);
            if (!v) return std::unexpected(std::move(v.error()));
            top.inputs.push_back(std::move(*v));
            continue;
        }
        auto outputs = top.phrase->eval(std::move(top.inputs));
        if (!outputs) return std::unexpected(ModelError(std::move(outputs.error())));
        if (stack.size() == 1) return std::move(*outputs);
        if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
        active.erase(top.name);
        stack.pop_back();
        stack.back().inputs.push_back(std::move(outputs->back()));
    }
}

std::expected<void, ModelError> snapper_event(const FwdModel& m, FwdModelStateCommon& state,
                                              const timetable::TimeTable& tt, const std::string& name,
                                              std::int64_t ts) {
    auto snapper = tt.snapper_by_name(name);
    if (!snapper) return std::unexpected(ModelError(snapper.error()));
    auto outputs = eval_phrase(m, state, tt, *(*snapper)->phrase, ts);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    const auto& names = (*snapper)->out;
    const std::size_t n = std::min(names.size(), outputs->size());
    for (std::size_t j = 0; j < n; ++j) state.snaps[names[j]] = std::move((*outputs)[j]);
    return {};
}

// Steps 3.7 and 3.8 of the walk for one event; failures are event-wrapped by the caller.
std::expected<void, ModelError> value_event(const FwdModel& m, FwdModelStateCommon& state,
                                            const timetable::TimeTable& tt, std::size_t i, std::int64_t ts,
                                            const ValueVec& dq) {
    const timetable::Op& op = tt.op_at(i);
    const auto unit_key = tt.unit_key_at(i);
    if (!unit_key) return std::unexpected(ModelError::event_specs("Missing Unit Name"));
    const timetable::Unit& unit = tt.unit_by_key(*unit_key);

    using U = timetable::Unit;
    if (auto* t = std::get_if<U::Track>(&unit.kind)) {
        ledger::save_t(state.graph, i, t->key);
        return {};
    }
    if (auto* s = std::get_if<U::Snapper>(&unit.kind)) return snapper_event(m, state, tt, s->name, ts);
    if (std::holds_alternative<U::Unnamed>(unit.kind)) return std::unexpected(ModelError::message("Unknown Unit"));

    std::expected<ValueVec, ModelError> value;
    if (auto* a = std::get_if<U::Asset>(&unit.kind)) {
        value = m.asset_value(state, dq, a->name, ts);
    } else if (auto* s = std::get_if<U::Snap>(&unit.kind)) {
        auto found = state.snaps.find(s->name);
        if (found == state.snaps.end())
            return std::unexpected(ModelError::message("Unknown Snap '" + s->name + "'"));
        value = found->second;
        if (auto ok = util::mul_into(*value, dq); !ok) return std::unexpected(ModelError::message(ok.error()));
    } else {
        const auto& name = std::get<U::Phrase>(unit.kind).name;
        const expr::EvalPhrase* phrase = tt.get_phrase(name);
        if (!phrase) return std::unexpected(ModelError::event_specs("Phrase not found#" + name));
        value = phrase_value_1(m, state, tt, *phrase, ts);
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto ok = util::mul_into(*value, dq); !ok) return std::unexpected(ModelError::message(ok.error()));
    }
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto ok = fits_paths(*value, m.paths()); !ok) return ok;
    return gr_save(m, state, tt, i, std::move(*value), op, ts);
}

// The state on which a choice at row i is decided by regression: the named
// regressors, or every asset of the contract that the model drives itself.
std::expected<std::vector<ValueVec>, ModelError> regressors_at(const FwdModel& m, FwdModelStateCommon& state,
                                                               const timetable::TimeTable& tt, std::int64_t ts) {
    std::vector<ValueVec> out;
    const auto& named = m.exercise_rule().regressors;
    if (!named.empty()) {
        for (const auto& name : named) {
            auto v = name_value(m, state, tt, name, ts);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    std::vector<std::string_view> seen;
    for (const auto& unit : tt.units()) {
        const auto* asset = std::get_if<timetable::Unit::Asset>(&unit.kind);
        if (!asset || std::find(seen.begin(), seen.end(), asset->name) != seen.end()) continue;
        seen.push_back(asset->name);
        auto v = m.own_value(state, asset->name);
        if (!v) return std::unexpected(std::move(v.error()));
        if (*v) out.push_back(std::move(**v));
    }
    return out;
}

}  // namespace

const ExerciseRule& FwdModel::exercise_rule() const {
    static const ExerciseRule pathwise{};
    return pathwise;
}

std::expected<std::optional<ValueVec>, ModelError> FwdModel::own_value(FwdModelStateCommon&,
                                                                       const std::string&) const {
    return std::nullopt;
}

std::expected<ValueVec, ModelError> name_value(const FwdModel& m, FwdModelStateCommon& state,
                                               const timetable::TimeTable& tt, const std::string& name,
                                               std::int64_t ts) {
    if (const expr::EvalPhrase* phrase = tt.get_phrase(name)) {
        auto& active = state.phrases_in_progress;
        if (!active.insert(name).second)
            return std::unexpected(ModelError::message("Phrase '" + name + "' depends on itself through its inputs"));
        auto value = phrase_value_1(m, state, tt, *phrase, ts);
        active.erase(name);
        return value;
    }
    if (auto found = state.snaps.find(name); found != state.snaps.end()) return found->second;
    return m.asset_value(state, ValueVec{1.0}, name, ts);
}

std::expected<ValueVec, ModelError> phrase_value_1(const FwdModel& m, FwdModelStateCommon& state,
                                                   const timetable::TimeTable& tt, const expr::EvalPhrase& phrase,
                                                   std::int64_t ts) {
    auto outputs = eval_phrase(m, state, tt, phrase, ts);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
    return std::move(outputs->back());
}

std::expected<void, ModelError> gr_save(const FwdModel& m, FwdModelStateCommon& state,
                                        const timetable::TimeTable& tt, std::size_t event, ValueVec value,
                                        const timetable::Op& op, std::int64_t ts) {
    const auto* named = op.named();
    if (!named) {
        ledger::save_pay(state.graph, event, std::move(value));
        return {};
    }
    auto weight = name_value(m, state, tt, named->name, ts);
    if (!weight) return std::unexpected(std::move(weight.error()));
    if (auto ok = fits_paths(*weight, m.paths()); !ok) return ok;
    ledger::save_cond_pay(state.graph, event, std::move(value), std::move(*weight));
    return {};
}

std::expected<void, ModelError> evolve_forward(const FwdModel& m, FwdModelStateCommon& state,
                                               const timetable::TimeTable& tt) {
    std::int64_t current = m.start_time();
    const bool regression = m.exercise_rule().kind == ExerciseRule::Kind::Regression;
    const std::int64_t last = tt.len() ? tt.ts_opt_at(tt.len() - 1).value_or(0) : 0;
    for (std::size_t i = 0; i < tt.len(); ++i) {
        const auto ts = tt.ts_opt_at(i);
        if (!ts) return std::unexpected(event_error(tt, i, m.missing_time_text()));
        if (*ts < current) return std::unexpected(event_in_past(tt, i, current));
        if (state.ticker.tick(m.paths() + util::CancelTicker::EVENT_WORK))
            return std::unexpected(ModelError::Cancelled{});
        if (auto moved = m.step_to(state, current, *ts); !moved) return moved;
        current = *ts;

        const ValueVec dq = util::scaled(state.discount, tt.quantity_at(i));
        if (auto done = value_event(m, state, tt, i, *ts, dq); !done)
            return std::unexpected(event_error(tt, i, done.error().text()));
        if (regression && *ts < last && tt.op_at(i).is_choice()) {
            auto x = regressors_at(m, state, tt, *ts);
            if (!x) return std::unexpected(event_error(tt, i, x.error().text()));
            state.regressors.record(i, *x);
        }
    }
    return {};
}

std::expected<ledger::Ledger, ModelError> calculate_forward(const FwdModel& m, const timetable::TimeTable& tt,
                                                           util::CancelCheck* cancel) {
    auto state = FwdModelStateCommon::create(tt, m.paths(), cancel);
    if (auto walked = evolve_forward(m, state, tt); !walked) return std::unexpected(std::move(walked.error()));
    if (auto back = evolve_pvs_backward(state, tt, m.flags(), m.exercise_rule().basis_degree); !back)
        return std::unexpected(std::move(back.error()));
    return std::move(state.ledger);
}

std::expected<double, ModelError> price_single(const ledger::Ledger& ledger) {
    auto pv = ledger.pv_vec(0);
    if (!pv) return std::unexpected(ModelError(pv.error()));
    return (**pv)[0];
}

}  // namespace tamrix::model
