/*
 * Builds the asset curves from the dataset dictionary: create_assets reads the "BASE" name and the
 * "ASSETS" dictionary, then passes each entry's value to read_curve, with a flag set when the
 * entry's name equals the base. read_curve expects a tuple of a type string and a two-column
 * table, turns the column into log-forward values and hands them to asset::AssetLogFwd::create.
 * The first failure returns at once as a PyParseError, so a partly filled Assets is never
 * returned.
 */
#include "python_module/pyasset.hpp"

#include <cmath>

#include "python_module/pyref.hpp"
#include "python_module/pyutils.hpp"

namespace tamrix::python_module {

namespace {

std::expected<asset::AssetLogFwd, PyParseError> read_curve(PyObject* value, bool is_base) {
    // Errors from the tuple's shape carry Python-style text such as "TypeError: ..." inside a
    // Python-kind PyParseError.
    if (!PyTuple_Check(value)) return std::unexpected(PyParseError::python("TypeError: " + cannot_convert(value, "PyTuple")));
    const auto index_error = [] { return std::unexpected(PyParseError::python("IndexError: tuple index out of range")); };
    if (PyTuple_GET_SIZE(value) < 1) return index_error();
    auto type = to_text(PyTuple_GET_ITEM(value, 0));
    if (!type) return std::unexpected(PyParseError::python(std::move(type.error())));
    // The size is checked again before each item, so a one-element tuple with a bad first item
    // reports the type string's error rather than the missing table.
    if (PyTuple_GET_SIZE(value) < 2) return index_error();
    auto table = get_2col_array(PyTuple_GET_ITEM(value, 1));
    if (!table) return std::unexpected(PyParseError::python(std::move(table.error())));
    auto& [times, data] = *table;

    // ZERO_RATES turns a zero rate r at time t into r*t, e.g. 0.02 at t=2 becomes 0.04; FORWARDS
    // takes the natural log, e.g. a forward of 1 becomes 0, and std::log gives -inf or NaN for
    // zero or negative forwards.
    if (*type == "ZERO_RATES") {
        // times is indexed with data's index, so both columns are taken to have the same length.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] *= times[i];
    } else if (*type == "FORWARDS") {
        for (double& f : data) f = std::log(f);
    } else {
        return std::unexpected(PyParseError::message("Unknown asset type " + *type));
    }
    auto curve = asset::AssetLogFwd::create(std::move(times), std::move(data), is_base);
    if (!curve) return std::unexpected(PyParseError{PyParseError::Asset{std::move(curve.error())}});
    return std::move(*curve);
}

}  // namespace

std::expected<asset::Assets, PyParseError> create_assets(PyObject* dataset) {
    auto base = get_str(dataset, "BASE");
    if (!base) return std::unexpected(std::move(base.error()));
    auto entries = get_dict(dataset, "ASSETS");
    if (!entries) return std::unexpected(std::move(entries.error()));

    asset::Assets assets;
    assets.base = std::move(*base);
    // Read in place: no Python code runs until the loop ends or fails, so the
    // dictionary cannot change under the iteration.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(entries->get(), &pos, &key, &value)) {
        auto name = to_text(key);
        if (!name) return std::unexpected(PyParseError::python(std::move(name.error())));
        auto curve = read_curve(value, *name == assets.base);
        if (!curve) return std::unexpected(std::move(curve.error()));
        // A later entry whose name has the same text replaces the earlier curve.
        assets.curves.insert_or_assign(std::move(*name), std::move(*curve));
    }
    return assets;
}

}  // namespace tamrix::python_module
