// Numbers of the engine that the package needs outside a valuation, computed
// by the code the valuations use.
#include "numerics.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "asset/assets.hpp"
#include "binder.hpp"
#include "boundary.hpp"
#include "model/exercise.hpp"
#include "python_module/gil.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pyapi.hpp"
#include "python_module/pyasset.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pyutils.hpp"
#include "qfd/fd1f.hpp"
#include "qfd/hull_white.hpp"
#include "timetable_type.hpp"
#include "util/number_text.hpp"

namespace tamrix_basic {

namespace pm = tamrix::python_module;
using tamrix::util::ValueVec;

namespace {

// The entries of a one-dimensional float64 array; otherwise none with a
// TypeError naming the argument and what it got.
std::optional<ValueVec> convert_times(PyObject* obj) {
    if (auto v = pm::copy_float64_1d(obj)) return v;
    std::string got = "'" + pm::type_name_of(obj) + "' object";
    if (PyArray_Check(obj)) {
        auto* arr = reinterpret_cast<PyArrayObject*>(obj);
        pm::PyRef dtype = pm::PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
        if (!name) PyErr_Clear();
        got = "an array of dtype " + std::string(name ? name : "?") + " with " + std::to_string(PyArray_NDIM(arr)) +
              " dimension" + (PyArray_NDIM(arr) == 1 ? "" : "s");
    }
    PyErr_SetString(PyExc_TypeError, ("argument 'times': expected a one-dimensional float64 array, got " + got).c_str());
    return std::nullopt;
}

// The curve type ("ZERO_RATES", "FORWARDS") of the dataset's entry for the
// asset, which create_assets has read: the last entry of that name, as there.
std::optional<std::string> curve_type(PyObject* dataset, const std::string& asset) {
    auto entries = pm::get_dict(dataset, "ASSETS");
    if (!entries) return std::nullopt;
    std::optional<std::string> type;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(entries->get(), &pos, &key, &value)) {
        auto name = pm::to_text(key);
        if (!name || *name != asset || !PyTuple_Check(value) || PyTuple_GET_SIZE(value) < 1) continue;
        if (auto t = pm::to_text(PyTuple_GET_ITEM(value, 0))) type = std::move(*t);
    }
    return type;
}

// ms of the year fraction t after the pricing time, or none when it is not a
// finite time of 64-bit milliseconds.
std::optional<std::int64_t> ms_at(std::int64_t prc_ts, double t) {
    const double ms = std::round(t * tamrix::asset::MS_PER_YEAR);
    if (!(std::abs(ms) < 9.2e18)) return std::nullopt;
    std::int64_t out;
    if (__builtin_add_overflow(prc_ts, static_cast<std::int64_t>(ms), &out)) return std::nullopt;
    return out;
}

}  // namespace

PyObject* curve_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 3> params{"dataset", "asset", "times"};
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind_args("curve_values", params, args, nargs, kwnames, a)) return nullptr;
        if (!convert_dict(a[0], "dataset")) return nullptr;
        const auto name = convert_str(a[1], "asset");
        if (!name) return nullptr;
        auto times = convert_times(a[2]);
        if (!times) return nullptr;
        const auto assets = pm::create_assets(a[0]);
        if (!assets) return pm::raise_dataset_error(assets.error());
        const auto curve = assets->asset_by_name(*name);
        if (!curve) return pm::raise_model_error(curve.error());
        const bool zero_rates = curve_type(a[0], *name) == "ZERO_RATES";

        std::optional<tamrix::model::ModelError> failed;
        {
            pm::AllowThreads nogil;
            for (double& t : *times) {
                // A zero-rate curve gives the discount factor (Assets::discount_factor
                // on the base curve), a forward curve the forward (Assets::asset_value).
                auto v = zero_rates ? (*curve)->y(t) : assets->asset_value(*name, t);
                if (v && zero_rates) *v = std::exp(-*v);
                if (!v) {
                    failed = tamrix::model::ModelError(tamrix::asset::spot_error(*name, v.error(), t));
                    break;
                }
                t = *v;
            }
        }
        if (failed) return pm::raise_model_error(*failed);
        return pm::adopt_as_array(std::move(*times)).release();
    });
}

PyObject* hull_white_shift(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 2> params{"dataset", "times"};
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_args("hull_white_shift", params, args, nargs, kwnames, a)) return nullptr;
        if (!convert_dict(a[0], "dataset")) return nullptr;
        auto times = convert_times(a[1]);
        if (!times) return nullptr;
        const auto model = pm::read_hull_white(a[0]);
        if (!model) return pm::raise_dataset_error(model.error());
        const std::int64_t prc_ts = model->params.prc_ts;
        const std::int64_t step = tamrix::qfd::lattice_step_ms(model->params.timestep);
        // The walk's state stands at the later end of a step; only its time is read.
        auto state = tamrix::qfd::FdState::create(1, 1.0, prc_ts);

        std::optional<std::size_t> bad_time;
        std::optional<tamrix::model::ModelError> failed;
        {
            pm::AllowThreads nogil;
            for (std::size_t i = 0; i < times->size() && !bad_time && !failed; ++i) {
                // The shift of the lattice step from t to t + step, as the grid
                // applies it when it walks back over that step.
                const auto t = ms_at(prc_ts, (*times)[i]);
                if (!t) {
                    bad_time = i;
                    break;
                }
                state.ts = tamrix::qfd::detail::plus_saturating(*t, step);
                const auto terms = tamrix::qfd::step_terms(*model, state, *t);
                if (terms) (*times)[i] = terms->rate;
                else failed = terms.error();
            }
        }
        if (bad_time) {
            const std::string text = "times[" + std::to_string(*bad_time) + "] = " +
                                     tamrix::util::number_text((*times)[*bad_time]) +
                                     " is not a finite year fraction within the range of millisecond times";
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return nullptr;
        }
        if (failed) return pm::raise_model_error(*failed);
        return pm::adopt_as_array(std::move(*times)).release();
    });
}

PyObject* early_choice(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 1> params{"events_rb"};
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_args("early_choice", params, args, nargs, kwnames, a)) return nullptr;
        auto events = convert_events(a[0]);
        if (!events) return nullptr;
        pm::PyRef no_expressions = pm::PyRef::steal(PyDict_New());
        if (!no_expressions) return nullptr;
        const auto tt = timetable_of(std::move(*events), no_expressions.get());
        if (!tt) return nullptr;
        return PyBool_FromLong(tamrix::model::has_early_choice(*tt));
    });
}

}  // namespace tamrix_basic
