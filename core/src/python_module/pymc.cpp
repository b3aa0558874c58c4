/*
 * Reads the assets and the "MC" section of a dataset into McParams, and serves the Monte Carlo
 * model by calling a Python object's get_value(name) and advance(t) while holding the GIL. Each
 * answer is accepted as a float64 1-D array with PATHS entries or one entry. Contiguous arrays are
 * read in place and other arrays are copied. A length mismatch becomes a ModelError that names the
 * method. advance multiplies the state's running discount by the returned step. When the answer is
 * neither an array nor a float, it replaces the discount with the assets' discount factor at t.
 */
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
    // An absent key or "pathwise" keeps the rule's default kind. Any string other than
    // "regression" fails.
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
    // Degrees 0 through 8 are accepted and 9 is rejected. An absent key keeps the default degree.
    if (*degree && **degree > 8)
        return std::unexpected(PyParseError{PyParseError::InvalidValue{"BASIS_DEGREE", std::to_string(**degree)}});
    if (*degree) rule.basis_degree = static_cast<unsigned>(**degree);
    return rule;
}

}  // namespace

// Steps run in a fixed order: assets, the "MC" dictionary, PATHS, SEED, flags, exercise rule,
// READ_ONLY_INPUTS, and then PRICING_TS. Only the first failure is reported.
std::expected<McParams, PyParseError> get_mc_params(PyObject* dataset) {
    McParams p;
    auto assets = create_assets(dataset);
    if (!assets) return std::unexpected(std::move(assets.error()));
    p.assets = std::move(*assets);
    auto mc = get_dict(dataset, "MC");
    if (!mc) return std::unexpected(std::move(mc.error()));
    // PATHS is required, unlike the other keys of the section, which are all read as optional.
    auto paths = get_typed<std::uint64_t>(mc->get(), "PATHS");
    if (!paths) return std::unexpected(std::move(paths.error()));
    p.paths = *paths;
    // "SEED" is optional and checked only: the paths come from the Python object.
    if (auto seed = get_optional<std::uint64_t>(mc->get(), "SEED"); !seed)
        return std::unexpected(std::move(seed.error()));
    auto flags = get_flag(mc->get());
    if (!flags) return std::unexpected(std::move(flags.error()));
    p.flags = *flags;
    auto exercise = get_exercise_rule(mc->get());
    if (!exercise) return std::unexpected(std::move(exercise.error()));
    p.exercise = std::move(*exercise);
    auto read_only = get_optional<std::uint64_t>(mc->get(), "READ_ONLY_INPUTS");
    if (!read_only) return std::unexpected(std::move(read_only.error()));
    if (*read_only && **read_only > 1)
        return std::unexpected(PyParseError{PyParseError::InvalidValue{"READ_ONLY_INPUTS", std::to_string(**read_only)}});
    // Only 0 and 1 pass the check above. An absent key gives false.
    p.read_only_inputs = read_only->value_or(0) == 1;
    // PRICING_TS is read from the dataset's top level, not from "MC". advance uses it as the
    // origin of its year fractions.
    auto prc_ts = get_typed<std::int64_t>(dataset, "PRICING_TS");
    if (!prc_ts) return std::unexpected(std::move(prc_ts.error()));
    p.prc_ts = *prc_ts;
    return p;
}

// Must be called while the Python exception is still pending, because take_error_text renders that
// exception and clears it.
model::ModelError method_error(const char* method) {
    return model::ModelError::message(PyExecError{PyExecError::Method{method, take_error_text()}}.text());
}

namespace {

// For example, 3 entries with PATHS = 1000 gives "... has 3 entries; expected 1000 (PATHS) or 1".
model::ModelError wrong_length(const char* method, std::size_t got, std::size_t paths) {
    return model::ModelError::message("Array from Python method '" + std::string(method) + "' has " +
                                      std::to_string(got) + " entries; expected " + std::to_string(paths) +
                                      " (PATHS) or 1");
}

// get_value's answer as a vector of PATHS entries or one (copied, any strides);
// none when it is not a one-dimensional float64 array.
std::expected<std::optional<util::ValueVec>, model::ModelError> value_copy(PyObject* result, std::size_t paths) {
    // The array was readable, but any size other than 1 or PATHS is still an error. An object that
    // is not a float64 array passes through as an empty optional.
    auto values = copy_float64_1d(result);
    if (values && values->size() != 1 && values->size() != paths)
        return std::unexpected(wrong_length("get_value", values->size(), paths));
    return values;
}

// get_value's answer as contiguous float64 paths to read in place while the
// answer is held; none when it is another object (which value_copy then reads).
std::expected<std::optional<std::span<const double>>, model::ModelError> values_in_place(PyObject* result,
                                                                                        std::size_t paths) {
    // The span points into the array's own buffer, so it stays valid only while the caller holds
    // the answer.
    const auto values = float64_in_place(result);
    if (values && values->size() != 1 && values->size() != paths)
        return std::unexpected(wrong_length("get_value", values->size(), paths));
    return values;
}

}  // namespace

std::expected<PyRef, model::ModelError> MCPy::get_value(const std::string& name) const {
    // A null result means the Python call raised, and method_error then takes that pending
    // exception.
    PyRef result = call_method(model_.get(), "get_value", py_text(name).get());
    if (!result) return std::unexpected(method_error("get_value"));
    return result;
}

std::expected<std::optional<util::ValueVec>, model::ModelError> MCPy::get_model_val_mc(model::FwdModelStateCommon&,
                                                                                        const std::string& name) const {
    HoldGil gil;
    auto result = get_value(name);
    if (!result) return std::unexpected(std::move(result.error()));
    // An empty optional is returned when the answer is not a float64 1-D array. Deciding what that
    // means is left to the caller.
    return value_copy(result->get(), p_.paths);
}

std::expected<std::optional<util::ValueVec>, model::ModelError> MCPy::get_model_val_scaled(
    model::FwdModelStateCommon&, const std::string& name, const util::ValueVec& quantity) const {
    HoldGil gil;
    auto result = get_value(name);
    if (!result) return std::unexpected(std::move(result.error()));
    // Reading in place first avoids a copy: mul_of writes the product into a new vector straight
    // from the array's buffer.
    auto in_place = values_in_place(result->get(), p_.paths);
    if (!in_place) return std::unexpected(std::move(in_place.error()));
    std::expected<util::ValueVec, std::string> scaled;
    if (const auto& values = *in_place) {
        scaled = util::mul_of(values->data(), values->size(), quantity);
    } else {
        auto copied = value_copy(result->get(), p_.paths);
        // An error or an empty optional from the copy is passed back unchanged.
        if (!copied || !*copied) return copied;
        scaled = std::move(**copied);
        // The copy is scaled in place. A string error from either multiplication becomes a
        // ModelError below.
        if (auto ok = util::mul_into(*scaled, quantity); !ok) scaled = std::unexpected(std::move(ok.error()));
    }
    if (!scaled) return std::unexpected(model::ModelError::message(scaled.error()));
    return std::move(*scaled);
}

std::expected<std::optional<expr::Values>, model::ModelError> MCPy::get_model_input(
    model::FwdModelStateCommon&, const std::string& name) const {
    HoldGil gil;
    auto result = get_value(name);
    if (!result) return std::unexpected(std::move(result.error()));
    auto in_place = values_in_place(result->get(), p_.paths);
    if (!in_place) return std::unexpected(std::move(in_place.error()));
    // The Python array itself is kept alive through hold_reference, so the phrase can read its
    // memory without copying it.
    if (const auto& values = *in_place)  // the array itself, kept while the phrase reads it
        return expr::Values(expr::SharedValues{values->data(), values->size(), hold_reference(std::move(*result))});
    auto copied = value_copy(result->get(), p_.paths);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (!*copied) return std::nullopt;
    return expr::Values(std::move(**copied));
}

std::expected<void, model::ModelError> MCPy::advance(model::FwdModelStateCommon& state, std::int64_t ts) const {
    HoldGil gil;
    // t is the year fraction from the pricing time to ts, and it is passed to Python as a float.
    const double t = asset::year_fraction(ts, p_.prc_ts);
    PyRef result = call_method(model_.get(), "advance", PyRef::steal(PyFloat_FromDouble(t)).get());
    if (!result) return std::unexpected(method_error("advance"));

    if (const auto step = float64_in_place(result.get())) {
        if (step->size() != 1 && step->size() != p_.paths)
            return std::unexpected(wrong_length("advance", step->size(), p_.paths));
        // A one-entry step scales every path alike, and a PATHS-entry step scales each path by its
        // own entry.
        if (auto d = util::mul_into(state.discount, step->data(), step->size()); !d)
            return std::unexpected(model::ModelError::message(d.error()));
        return {};
    }
    // A non-contiguous float64 array is copied. Failing that, anything float() reads becomes a
    // single entry.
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
    // The discount is replaced rather than multiplied, and it holds one entry afterwards.
    state.discount = {*df};
    return {};
}

}  // namespace tamrix::python_module
