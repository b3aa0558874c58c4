/*
 * Binds CPython fast-call arguments to named, required parameters and checks their types, raising
 * TypeErrors worded as the interpreter words its own. bind_args fills positional slots first, then
 * keyword slots, then reports any slot still empty. When convert_dict or convert_str rejects an
 * object, it passes the raised error to reraise_for_argument, which prefixes the parameter name.
 */
#include "binder.hpp"

#include <string>
#include <vector>

#include "python_module/pyref.hpp"
#include "python_module/pyerror.hpp"

namespace tamrix_basic {

using tamrix::python_module::PyRef;

namespace {

// Joins quoted names in English: one gives "'a'", two give "'a' and 'b'", three give "'a', 'b',
// and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + std::string(names[i]) + "'";
    }
    return out;
}

// Returns false so callers can raise and return in one statement.
bool type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
}

}  // namespace

bool bind_args(const char* fname, std::span<const char* const> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
    const std::string f = fname;
    const auto n = static_cast<Py_ssize_t>(params.size());
    // Too many positionals fail at once; with two parameters and three arguments the text reads
    // "f() takes 2 positional arguments but 3 were given".
    if (nargs > n)
        return type_error(f + "() takes " + std::to_string(n) + " positional arguments but " + std::to_string(nargs) +
                          (nargs == 1 ? " was given" : " were given"));
    // Slots without a positional start null, which lets a keyword claim them and later marks them
    // as missing.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!name) {
            PyErr_Clear();
            return type_error(f + "() keywords must be strings");
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (std::string(params[i]) == name) slot = i;
        if (slot < 0) return type_error(f + "() got an unexpected keyword argument '" + name + "'");
        // A slot already filled, by position or by an earlier keyword, is a duplicate.
        if (out[slot]) return type_error(f + "() got multiple values for argument '" + name + "'");
        // Keyword values follow the positionals in args, in the order of kwnames.
        out[slot] = args[nargs + k];
    }

    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!out[i]) missing.push_back(params[i]);
    if (!missing.empty())
        return type_error(f + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                          (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return true;
}

bool convert_dict(PyObject* obj, const char* param) {
    if (PyDict_Check(obj)) return true;
    PyErr_SetString(PyExc_TypeError, tamrix::python_module::cannot_convert(obj, "PyDict").c_str());
    return reraise_for_argument(param);
}

std::optional<std::string> convert_str(PyObject* obj, const char* param) {
    if (!PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, tamrix::python_module::cannot_convert(obj, "PyString").c_str());
        reraise_for_argument(param);
        return std::nullopt;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    // Conversion to UTF-8 can fail for a str; its pending error is then passed through
    // reraise_for_argument.
    if (!p) {
        reraise_for_argument(param);
        return std::nullopt;
    }
    return std::string(p, static_cast<std::size_t>(n));
}

bool reraise_for_argument(const char* param) {
    // Any other pending exception is left untouched.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    // If str() of the exception fails, that error is cleared and None stands in for the message.
    PyRef msg = v ? PyRef::steal(PyObject_Str(v.get())) : PyRef();
    if (!msg) PyErr_Clear();
    PyRef text = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", param, msg ? msg.get() : Py_None));
    if (!text) return false;
    PyRef err = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!err) return false;
    if (v) {
        // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
        // the cause moves to the new error without a leak.
        PyObject* cause = PyException_GetCause(v.get());  // new reference, stolen below
        if (cause) PyException_SetCause(err.get(), cause);
    }
    // The new TypeError replaces the fetched one, whose references the PyRef holders release on
    // return.
    PyErr_SetObject(PyExc_TypeError, err.get());
    return false;
}

}  // namespace tamrix_basic
