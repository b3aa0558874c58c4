/*
 * Declares the parameters read from a dataset for a Monte Carlo model driven by a Python object,
 * and MCPy, which keeps those parameters together with the object. The accessor overrides return
 * stored parameters, while the value and advance overrides call into Python.
 */
#pragma once
#include <Python.h>

#include <cstdint>
#include <expected>

#include "asset/assets.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pyref.hpp"
#include "qmc/mc.hpp"

namespace tamrix::python_module {

struct McParams {
    asset::Assets assets;
    // Taken from "PATHS". Python arrays must have this many entries or exactly one.
    std::size_t paths = 0;
    // "PRICING_TS", the origin from which advance measures year fractions.
    std::int64_t prc_ts = 0;
    // Read by get_flag from the "MC" section.
    std::uint32_t flags = 0;
    // Built from "EXERCISE", "REGRESSORS" and "BASIS_DEGREE".
    model::ExerciseRule exercise{};
    bool read_only_inputs = false;  // "READ_ONLY_INPUTS"
};

// Fails with the first bad or missing key. Assets are read before the "MC" section.
std::expected<McParams, PyParseError> get_mc_params(PyObject* dataset);

// The Monte Carlo model served by a Python object's advance(t) and get_value(name).
class MCPy final : public qmc::MCModel {
public:
    // Takes ownership of both the parameters and the Python object reference.
    MCPy(McParams params, PyRef model) : p_(std::move(params)), model_(std::move(model)) {}

    std::size_t paths() const override { return p_.paths; }
    std::uint32_t flags() const override { return p_.flags; }
    const model::ExerciseRule& exercise_rule() const override { return p_.exercise; }
    std::int64_t prc_ts() const override { return p_.prc_ts; }
    const asset::Assets& assets() const override { return p_.assets; }
    std::expected<std::optional<util::ValueVec>, model::ModelError> get_model_val_mc(
        model::FwdModelStateCommon& state, const std::string& name) const override;
    std::expected<std::optional<util::ValueVec>, model::ModelError> get_model_val_scaled(
        model::FwdModelStateCommon& state, const std::string& name, const util::ValueVec& quantity) const override;
    std::expected<void, model::ModelError> advance(model::FwdModelStateCommon& state, std::int64_t ts) const override;
    bool read_only_inputs() const override { return p_.read_only_inputs; }
    std::expected<std::optional<expr::Values>, model::ModelError> get_model_input(
        model::FwdModelStateCommon& state, const std::string& name) const override;

private:
    // The answer of the object's get_value(name); the caller holds the lock.
    std::expected<PyRef, model::ModelError> get_value(const std::string& name) const;

    McParams p_;
    // Held for the model's lifetime. Every method that calls into it takes the GIL first.
    PyRef model_;
};

// "Error in Python method '{method}', caused by \n{pending exception}" as a ModelError.
model::ModelError method_error(const char* method);

}  // namespace tamrix::python_module
