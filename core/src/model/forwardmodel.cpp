/*
 * Runs the forward walk that every FwdModel shares. evolve_forward goes through the timetable's
 * rows in order, moves the model to each row's time and values the row's unit (track, snapper,
 * asset, snap or phrase) into the dependency graph held in FwdModelStateCommon. Names resolve
 * through name_value: a phrase first, then a snap, then the model's asset value, with a guard
 * against phrases that reach themselves. Snapper rows store their outputs as snaps that later rows
 * read. calculate_forward then hands the filled graph to evolve_pvs_backward on the same state and
 * returns its ledger.
 */
#include "model/forwardmodel.hpp"

#include <algorithm>

#include "model/phrase_eval.hpp"
#include "timetable/timetable.hpp"

namespace tamrix::model {

using util::ValueVec;

namespace {

// Vectors handed to the ledger must have one entry or one per path.
std::expected<void, ModelError> fits_paths(const ValueVec& v, std::size_t paths) {
    // With 1000 paths, lengths 1 and 1000 pass and 999 gives the error.
    if (v.size() == 1 || v.size() == paths) return {};
    return std::unexpected(ModelError::message("Value vector of length " + std::to_string(v.size()) +
                                               " does not fit " + std::to_string(paths) + " paths"));
}

// A phrase's input of that name (not a phrase): a fresh vector, or the snap or
// the model's array read in place when the model asks for read-only inputs.
std::expected<expr::Values, ModelError> phrase_input(const FwdModel& m, FwdModelStateCommon& state,
                                                          const timetable::TimeTable& tt, const std::string& name,
                                                          std::int64_t ts) {
    // Without read-only inputs every name goes through name_value, so each phrase, snap or asset
    // comes back as a fresh copy that the phrase may overwrite.
    if (!m.read_only_inputs()) return name_value(m, state, tt, name, ts);
    // In read-only mode a snap is shared rather than copied, and any other name goes to the
    // model's asset_input; phrase names are not looked up on this branch.
    if (auto found = state.snaps.find(name); found != state.snaps.end()) return expr::shared_view(found->second);
    return m.asset_input(state, name, ts);
}

// The phrase evaluated on the values of its input names (see eval_phrase_with).
std::expected<std::vector<expr::Values>, ModelError> eval_phrase(const FwdModel& m, FwdModelStateCommon& state,
                                                             const timetable::TimeTable& tt,
                                                             const expr::EvalPhrase& root, std::int64_t ts,
                                                             std::span<const expr::SharedVec* const> reuse = {}) {
    // The set of phrases in progress is passed along, so nested phrase inputs meet the same cycle
    // check as name_value; each input name is resolved through phrase_input at this row's time ts.
    return eval_phrase_with(
        tt, root, state.phrases_in_progress,
        [&](const std::string& name) { return phrase_input(m, state, tt, name, ts); }, reuse);
}

// Evaluates the named snapper's phrase at ts and stores each output as a snap under the matching
// output name, where later rows and phrases find it.
std::expected<void, ModelError> snapper_event(const FwdModel& m, FwdModelStateCommon& state,
                                              const timetable::TimeTable& tt, const std::string& name,
                                              std::int64_t ts) {
    auto snapper = tt.snapper_by_name(name);
    if (!snapper) return std::unexpected(ModelError(snapper.error()));
    const auto& names = (*snapper)->out;
    // The values that the outputs replace lend them their storage: once its
    // snaps exist, a snapper's outputs need no fresh memory. (Its inputs are read
    // before the phrase runs; the map's entries stay where they are meanwhile.)
    std::vector<const expr::SharedVec*> reuse(names.size(), nullptr);
    // Only a snap that already holds an owned vector (SharedVec) lends storage; a first run, or a
    // snap that holds another kind of value, leaves the entry null.
    for (std::size_t j = 0; j < names.size(); ++j)
        if (auto found = state.snaps.find(names[j]); found != state.snaps.end())
            reuse[j] = std::get_if<expr::SharedVec>(&found->second);
    auto outputs = eval_phrase(m, state, tt, *(*snapper)->phrase, ts, reuse);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    // Surplus names or surplus outputs are ignored: with three names and two outputs, only the
    // first two snaps are written.
    const std::size_t n = std::min(names.size(), outputs->size());
    for (std::size_t j = 0; j < n; ++j) {
        expr::Snap& slot = state.snaps[names[j]];
        // An output that is already shared values is moved into the snap as it is, without copying
        // its entries.
        if (auto* given = std::get_if<expr::SharedValues>(&(*outputs)[j])) {
            slot = std::move(*given);
            continue;
        }
        auto& values = std::get<ValueVec>((*outputs)[j]);
        // A snap that a phrase still reads in place keeps its values; it gets a new one.
        auto* own = std::get_if<expr::SharedVec>(&slot);
        // A use_count of 1 means this snap is the only holder, so the buffer is overwritten in
        // place; a null or still-shared pointer is replaced by a newly allocated vector.
        if (own && *own && own->use_count() == 1) **own = std::move(values);
        else slot = std::make_shared<ValueVec>(std::move(values));
    }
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
    // A track row stores only a reference to the track's key in the graph; nothing is valued here.
    if (auto* t = std::get_if<U::Track>(&unit.kind)) {
        ledger::save_t(state.graph, i, t->key);
        return {};
    }
    // A snapper row updates snaps and adds nothing to the graph for this row.
    if (auto* s = std::get_if<U::Snapper>(&unit.kind)) return snapper_event(m, state, tt, s->name, ts);
    if (std::holds_alternative<U::Unnamed>(unit.kind)) return std::unexpected(ModelError::message("Unknown Unit"));

    // The shortcut below applies only to an asset row with a one-entry dq and an unnamed op: the
    // payment is then dq[0] times the model's single value, e.g. 0.95 * 100 = 95, saved as one
    // scalar.
    const auto* a = std::get_if<U::Asset>(&unit.kind);
    // Before `value` exists: its construction costs as much as this whole path.
    if (a && dq.size() == 1 && !op.named()) {
        auto uniform = m.uniform_asset_value(a->name, ts);
        if (!uniform) return std::unexpected(std::move(uniform.error()));
        // A model without a uniform value falls through to the full vector valuation below.
        if (*uniform) {
            ledger::save_pay_one(state.graph, i, dq[0] * **uniform);
            return {};
        }
    }
    // Each branch leaves `value` as dq times the unit's value: asset_value applies dq itself,
    // while snaps and phrases are multiplied afterwards.
    std::expected<ValueVec, ModelError> value;
    if (a) {
        value = m.asset_value(state, dq, a->name, ts);
    } else if (auto* s = std::get_if<U::Snap>(&unit.kind)) {
        auto found = state.snaps.find(s->name);
        if (found == state.snaps.end())
            return std::unexpected(ModelError::message("Unknown Snap '" + s->name + "'"));
        // The snap is copied so that the multiplication does not change the stored snap that later
        // rows read.
        value = expr::copy_of(expr::shared_view(found->second));
        if (auto ok = util::mul_into(*value, dq); !ok) return std::unexpected(ModelError::message(ok.error()));
    } else {
        const auto& name = std::get<U::Phrase>(unit.kind).name;
        const expr::EvalPhrase* phrase = tt.get_phrase(name);
        if (!phrase) return std::unexpected(ModelError::event_specs("Phrase not found#" + name));
        value = phrase_value_1(m, state, tt, *phrase, ts);
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto ok = util::mul_into(*value, dq); !ok) return std::unexpected(ModelError::message(ok.error()));
    }
    // Only the asset branch can reach here with an error; the other branches have already returned
    // theirs.
    if (!value) return std::unexpected(std::move(value.error()));
    // A length that is neither 1 nor paths() is refused before it reaches the ledger.
    if (auto ok = fits_paths(*value, m.paths()); !ok) return ok;
    return gr_save(m, state, tt, i, std::move(*value), op, ts);
}

// The state on which a choice at row i is decided by regression: the named
// regressors, or every asset of the contract that the model drives itself.
std::expected<std::vector<ValueVec>, ModelError> regressors_at(const FwdModel& m, FwdModelStateCommon& state,
                                                               const timetable::TimeTable& tt, std::int64_t ts) {
    std::vector<ValueVec> out;
    const auto& named = m.exercise_rule().regressors;
    // Named regressors keep the rule's order, and each goes through name_value, so a name may be a
    // phrase, a snap or an asset.
    if (!named.empty()) {
        for (const auto& name : named) {
            auto v = name_value(m, state, tt, name, ts);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    // Several units may name the same asset; seen keeps only the first, so each asset adds at most
    // one regressor, in the order its first unit appears. The views point into the timetable's
    // units, which outlive the loop.
    std::vector<std::string_view> seen;
    for (const auto& unit : tt.units()) {
        const auto* asset = std::get_if<timetable::Unit::Asset>(&unit.kind);
        if (!asset || std::find(seen.begin(), seen.end(), asset->name) != seen.end()) continue;
        seen.push_back(asset->name);
        auto v = m.own_value(state, asset->name);
        if (!v) return std::unexpected(std::move(v.error()));
        // An asset the model does not drive (no own value) adds no regressor, so the result may be
        // empty.
        if (*v) out.push_back(std::move(**v));
    }
    return out;
}

}  // namespace

// The base model takes every choice pathwise; one static default is returned, so the reference
// stays valid for the caller.
const ExerciseRule& FwdModel::exercise_rule() const {
    static const ExerciseRule pathwise{};
    return pathwise;
}

// No uniform value by default, so asset rows always take the vector path in value_event.
std::expected<std::optional<double>, ModelError> FwdModel::uniform_asset_value(const std::string&,
                                                                               std::int64_t) const {
    return std::nullopt;
}

// Drives no asset by default, so regressors_at finds none unless the rule names regressors.
std::expected<std::optional<ValueVec>, ModelError> FwdModel::own_value(FwdModelStateCommon&,
                                                                       const std::string&) const {
    return std::nullopt;
}

bool FwdModel::read_only_inputs() const { return false; }

std::expected<expr::Values, ModelError> FwdModel::asset_input(FwdModelStateCommon& state,
                                                                   const std::string& name, std::int64_t ts) const {
    // A quantity of {1.0} asks for the plain asset value.
    return asset_value(state, ValueVec{1.0}, name, ts);
}

std::expected<ValueVec, ModelError> name_value(const FwdModel& m, FwdModelStateCommon& state,
                                               const timetable::TimeTable& tt, const std::string& name,
                                               std::int64_t ts) {
    if (const expr::EvalPhrase* phrase = tt.get_phrase(name)) {
        auto& active = state.phrases_in_progress;
        // Insertion fails when the name is already in progress: if phrase A has input B and B has
        // input A, the second visit to A gives the error.
        if (!active.insert(name).second)
            return std::unexpected(ModelError::message("Phrase '" + name + "' depends on itself through its inputs"));
        auto value = phrase_value_1(m, state, tt, *phrase, ts);
        // The name is removed whether or not the phrase succeeded, so a failed evaluation does not
        // block a later one.
        active.erase(name);
        return value;
    }
    // The snap is copied so that the caller owns the result and may modify it.
    if (auto found = state.snaps.find(name); found != state.snaps.end()) return expr::copy_of(expr::shared_view(found->second));
    return m.asset_value(state, ValueVec{1.0}, name, ts);
}

std::expected<ValueVec, ModelError> phrase_value_1(const FwdModel& m, FwdModelStateCommon& state,
                                                   const timetable::TimeTable& tt, const expr::EvalPhrase& phrase,
                                                   std::int64_t ts) {
    auto outputs = eval_phrase(m, state, tt, phrase, ts);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
    // Earlier outputs are dropped; only the last one becomes the vector.
    return expr::to_vector(std::move(outputs->back()));
}

std::expected<void, ModelError> gr_save(const FwdModel& m, FwdModelStateCommon& state,
                                        const timetable::TimeTable& tt, std::size_t event, ValueVec value,
                                        const timetable::Op& op, std::int64_t ts) {
    const auto* named = op.named();
    // An unnamed op pays the value as it is. For a named op, the value of the op's name, found by
    // the same lookup as any other name, weights the payment per path and must also fit the path
    // count.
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
    // last is the time of the final row, and a choice at that time is not recorded, so the
    // backward pass decides it pathwise. E.g. with rows at 10, 20 and 30 and choices at 20 and 30,
    // only the choice at 20 gets regressors.
    const std::int64_t last = tt.len() ? tt.ts_opt_at(tt.len() - 1).value_or(0) : 0;
    for (std::size_t i = 0; i < tt.len(); ++i) {
        const auto ts = tt.ts_opt_at(i);
        if (!ts) return std::unexpected(event_error(tt, i, m.missing_time_text()));
        // Times must not decrease from start_time onwards; equal times pass, and step_to is still
        // called with current == ts.
        if (*ts < current) return std::unexpected(event_in_past(tt, i, current));
        // Each row counts paths() plus a fixed amount of work toward the cancel ticker, which may
        // stop the walk with Cancelled.
        if (state.ticker.tick(m.paths() + util::CancelTicker::EVENT_WORK))
            return std::unexpected(ModelError::Cancelled{});
        if (auto moved = m.step_to(state, current, *ts); !moved) return moved;
        current = *ts;

        // dq is rebuilt from the discount that step_to has just moved to ts, times the row's
        // quantity.
        util::scale_into(state.dq, state.discount, tt.quantity_at(i));
        if (auto done = value_event(m, state, tt, i, *ts, state.dq); !done)
            return std::unexpected(event_error(tt, i, done.error().text()));
        // Regressors are read after the row is valued and at the same time ts, so they see the
        // state in which the choice is made.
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
    // Under the default pathwise rule no regressors are recorded, so the basis degree passed here
    // has nothing to act on.
    if (auto back = evolve_pvs_backward(state, tt, m.flags(), m.exercise_rule().basis_degree); !back)
        return std::unexpected(std::move(back.error()));
    return std::move(state.ledger);
}

std::expected<double, ModelError> price_single(const ledger::Ledger& ledger) {
    auto pv = ledger.pv_vec(0);
    if (!pv) return std::unexpected(ModelError(pv.error()));
    // Only entry 0 is read; with many paths this is the first path's value.
    return (**pv)[0];
}

}  // namespace tamrix::model
