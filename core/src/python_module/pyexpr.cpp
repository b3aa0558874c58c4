#include "python_module/pyexpr.hpp"


#include "python_module/gil.hpp"
#include "python_module/interrupt.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pyutils.hpp"

namespace tamrix::python_module {

namespace {

PyExecError exec_python() { return {PyExecError::Python{take_error_text()}}; }

std::string type_repr(PyObject* item) {
    PyRef s = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(item))));
    const char* p = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (!p) {
        discard_error();
        return "<unknown type>";
    }
    return p;
}

}  // namespace

std::expected<util::ValueVec, PyExecError> to_array1(PyObject* item, util::ValueVec* room) {
    if (auto v = copy_float64_1d(item, room)) return std::move(*v);
    if (auto v = copy_bool_1d(item, room)) return std::move(*v);
    if (auto x = float_of(item)) return util::ValueVec{*x};
    return std::unexpected(PyExecError{PyExecError::Execution{"Expected float or array, received " + type_repr(item)}});
}

std::expected<std::vector<expr::Values>, expr::ExprError> PyPhrase::eval(
    std::vector<expr::Values> inputs, std::span<const expr::SharedVec* const> reuse) const {
    HoldGil gil;
    auto fail = [](const PyExecError& e) { return std::unexpected(expr::ExprError{e.text()}); };

    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
    if (!list) return fail(exec_python());
    bool shared = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        PyRef arr;
        if (auto* owned = std::get_if<util::ValueVec>(&inputs[i])) {
            arr = adopt_as_array(std::move(*owned));
        } else {
            auto& values = std::get<expr::SharedValues>(inputs[i]);
            arr = read_only_array(values.data, values.size, std::move(values.keep));
            shared = true;
        }
        if (!arr) return fail(exec_python());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), arr.release());
    }

    PyRef result = PyRef::steal(PyObject_CallOneArg(fn_.get(), list.get()));
    if (!result) return fail(exec_python());
    if (!PyList_Check(result.get()))
        return fail(PyExecError{PyExecError::FoundValue{cannot_convert(result.get(), "PyList")}});
    // Read-only inputs are let go before the outputs are written: a snap that the
    // function did not keep may then take its new value in place.
    if (shared) list = PyRef();
    // Arrays the function gave back are kept as they are only from a result
    // list that nothing else holds.
    const bool keep_arrays = shared && Py_REFCNT(result.get()) == 1;

    std::vector<expr::Values> outputs;
    const Py_ssize_t n = PyList_GET_SIZE(result.get());
    outputs.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
        // A strong reference: converting an item may run Python code that mutates the list.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(result.get(), i));
        if (keep_arrays) {
            // Held by the result list and `item` alone: the array is ours to keep.
            if (auto own = take_exclusive_float64(item.get(), 2)) {
                outputs.emplace_back(std::move(*own));
                continue;
            }
        }
        const expr::SharedVec* old = static_cast<std::size_t>(i) < reuse.size() ? reuse[i] : nullptr;
        auto v = to_array1(item.get(), old && *old && old->use_count() == 1 ? old->get() : nullptr);
        if (!v) return fail(v.error());
        outputs.push_back(std::move(*v));
    }
    return outputs;
}

}  // namespace tamrix::python_module
