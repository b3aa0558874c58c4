#include "python_module/pymc.hpp"

#include "python_module/gil.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pyasset.hpp"
#include "python_module/pyutils.hpp"

namespace tamrix::python_module {

namespace {

// The optional keys "EXERCISE" ("pathwise" by default, or "regression"),
// "REGRESSORS" (a list of names) and "BASIS_DEGREE" (2 by default, at most 8).
std::expected<model::ExerciseRule, PyParseError> get_exercise_rule(PyObject* mc) {
    model::ExerciseRule rule;
    auto kind = get_optional<std::string>(mc, "EXERCISE");
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind && **kind == "regression") rule.kind = model::ExerciseRule::Kind::Regression;
    else if (*kind && **kind != "pathwise")
        return std::unexpected(PyParseError{PyParseError::InvalidValue{"EXERCISE", **kind}});
    auto names = get_optional<std::vector<std::string>>(mc, "REGRESSORS");
    if (!names) return std::unexpected(std::move(names.error()));
    if (*names) rule.regressors = std::move(**names);
    auto degree = get_optional<std::uint64_t>(mc, "BASIS_DEGREE");
    if (!degree) return std::unexpected(std::move(degree.error()));
    if (*degree && **degree > 8)
        return std::unexpected(PyParseError{PyParseError::InvalidValue{"BASIS_DEGREE", std::to_string(**degree)}});
    if (*degree) rule.basis_degree = static_cast<unsigned>(**degree);
    return rule;
}

}  // namespace

std::expected<McParams, PyParseError> get_mc_params(PyObject* dataset) {
    McParams p;
    auto assets = create_assets(dataset);
    if (!assets) return std::unexpected(std::move(assets.error()));
    p.assets = std::move(*assets);
    auto mc = get_dict(dataset, "MC");
    if (!mc) return std::unexpected(std::move(mc.error()));
    auto paths = get_typed<std::uint64_t>(mc->get(), "PATHS");
    if (!paths) return std::unexpected(std::move(paths.error()));
    p.paths = *paths;
    auto seed = get_typed<std::uint64_t>(mc->get(), "SEED");
    if (!seed) return std::unexpected(std::move(seed.error()));
    p.seed = *seed;
    auto flags = get_flag(mc->get());
    if (!flags) return std::unexpected(std::move(flags.error()));
    p.flags = *flags;
    auto exercise = get_exercise_rule(mc->get());
    if (!exercise) return std::unexpected(std::move(exercise.error()));
    p.exercise = std::move(*exercise);
    auto prc_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    if (!prc_ts) return std::unexpected(std::move(prc_ts.error()));
    p.prc_ts = *prc_ts;
    return p;
}

model::ModelError method_error(const char* method) {
    return model::ModelError::message(PyExecError{PyExecError::Method{method, take_error_text()}}.text());
}

namespace {

model::ModelError wrong_length(const char* method, std::size_t got, std::size_t paths) {
    return model::ModelError::message("Array from Python method '" + std::string(method) + "' has " +
                                      std::to_string(got) + " entries; expected " + std::to_string(paths) +
                                      " (PATHS) or 1");
}

}  // namespace

std::expected<std::optional<util::ValueVec>, model::ModelError> MCPy::get_model_val_mc(model::FwdModelStateCommon&,
                                                                                        const std::string& name) const {
    HoldGil gil;
    PyRef result = call_method(model_.get(), "get_value", py_text(name).get());
    if (!result) return std::unexpected(method_error("get_value"));
    auto values = copy_float64_1d(result.get());
    if (values && values->size() != 1 && values->size() != p_.paths)
        return std::unexpected(wrong_length("get_value", values->size(), p_.paths));
    return values;
}

std::expected<void, model::ModelError> MCPy::advance(model::FwdModelStateCommon& state, std::int64_t ts) const {
    HoldGil gil;
    const double t = asset::year_fraction(ts, p_.prc_ts);
    PyRef result = call_method(model_.get(), "advance", PyRef::steal(PyFloat_FromDouble(t)).get());
    if (!result) return std::unexpected(method_error("advance"));

    std::optional<util::ValueVec> step = copy_float64_1d(result.get());
    if (!step) {
        if (auto v = float_of(result.get())) step = util::ValueVec{*v};
    }
    if (step) {
        if (step->size() != 1 && step->size() != p_.paths)
            return std::unexpected(wrong_length("advance", step->size(), p_.paths));
        if (auto d = util::mul_into(state.discount, *step); !d)
            return std::unexpected(model::ModelError::message(d.error()));
        return {};
    }
    auto df = p_.assets.discount_factor(t);
    if (!df) return std::unexpected(model::ModelError(std::move(df.error())));
    state.discount = {*df};
    return {};
}

}  // namespace tamrix::python_module
