/*
 * Turns the engine's error values into text and Python exceptions. take_error_text drains the
 * pending Python exception into "Name: message" text, and PyParseError, PyTimeTableError and
 * PyExecError render their nested variants both as one message and, through add_causes, as a list
 * of steps. add_error_types creates EngineError and its three subclasses once and adds them to the
 * module. The raise_* functions gather a Fields record from an error's variants, build an instance
 * of the matching class and set its attributes; before add_error_types has run they raise a plain
 * RuntimeError with the message only.
 */
#include "python_module/pyerror.hpp"

#include <cstring>
#include <iterator>
#include <optional>

#include "python_module/column_fault.hpp"
#include "python_module/interrupt.hpp"
#include "python_module/pyref.hpp"

namespace tamrix::python_module {

namespace {

// On an encoding failure the error is cleared and the text is empty.
std::string utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        discard_error();
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// Returns "?" when the attribute is missing or is not a str, with any lookup error cleared.
std::string attr_text(PyObject* obj, const char* attr) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(obj, attr));
    if (!v || !PyUnicode_Check(v.get())) {
        discard_error();
        return "?";
    }
    return utf8_of(v.get());
}

}  // namespace

std::string take_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    keep_if_interrupt(type, value, tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    // With no exception pending, the fetched type is null and this placeholder is returned.
    if (!t) return "<no exception>";
    std::string name = attr_text(t.get(), "__name__");
    // A str() that fails, returns a non-str or cannot be encoded gives the fallback text instead
    // of a new exception; e.g. ValueError("bad") gives "ValueError: bad".
    PyRef s = v ? PyRef::steal(PyObject_Str(v.get())) : PyRef();
    if (!s || !PyUnicode_Check(s.get())) {
        discard_error();
        return name + ": <exception str() failed>";
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) {
        discard_error();
        return name + ": <exception str() failed>";
    }
    return name + ": " + std::string(p, static_cast<std::size_t>(n));
}

// Uses the type's __qualname__, e.g. "Outer.Inner" for a nested class, or "?" when it cannot be
// read.
std::string type_name_of(PyObject* obj) { return attr_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"); }

// An int passed where a tuple is needed gives "'int' object cannot be converted to 'PyTuple'".
std::string cannot_convert(PyObject* obj, const char* target) {
    return "'" + type_name_of(obj) + "' object cannot be converted to '" + target + "'";
}

namespace {

std::string head(const PyParseError::Expression& e) { return "Error while parsing expression '" + e.name + "'"; }
std::string head(const PyParseError::WrongType& e) {
    return "Error in value of " + e.key + ", likely incorrect type.";
}
constexpr const char* ASSET_HEAD = "Error while parsing Asset";
constexpr const char* TIMETABLE_HEAD = "Error while parsing Timetable";

}  // namespace

// Asset and Expression append their inner error's text after ", caused by \n", so each nesting
// level adds one more line to the message.
std::string PyParseError::text() const {
    struct Render {
        std::string operator()(const Python& e) const { return e.text; }
        std::string operator()(const Asset& e) const { return ASSET_HEAD + (", caused by \n" + e.inner.text()); }
        std::string operator()(const Expression& e) const { return head(e) + ", caused by \n" + e.cause->text(); }
        std::string operator()(const InvalidValue& e) const {
            return "Invalid value '" + e.value + "' for key '" + e.key + "'";
        }
        std::string operator()(const MissingKey& e) const { return "Py Dictionary is missing key '" + e.key + "'"; }
        std::string operator()(const WrongType& e) const { return head(e) + " caused by \n" + e.detail; }
        std::string operator()(const Message& e) const { return e.text; }
    };
    return std::visit(Render{}, kind);
}

// Asset, Expression and WrongType are split into a heading and what follows; any other kind adds
// its whole text as the final step. An Expression "x" around MissingKey "k" gives "Error while
// parsing expression 'x'", then "Py Dictionary is missing key 'k'".
void PyParseError::add_causes(std::vector<std::string>& out) const {
    if (const auto* a = std::get_if<Asset>(&kind)) {
        out.emplace_back(ASSET_HEAD);
        a->inner.add_causes(out);
    } else if (const auto* e = std::get_if<Expression>(&kind)) {
        out.push_back(head(*e));
        e->cause->add_causes(out);
    } else if (const auto* w = std::get_if<WrongType>(&kind)) {
        out.push_back(head(*w));
        out.push_back(w->detail);
    } else {
        out.push_back(text());
    }
}

PyParseError expr_err(const std::string& name, PyParseError cause) {
    // The cause is held behind a shared pointer so that a PyParseError can contain another one.
    return {PyParseError::Expression{name, std::make_shared<const PyParseError>(std::move(cause))}};
}

std::string PyTimeTableError::text() const {
    // Every alternative of kind has an inner error with text(), so one generic lambda covers them
    // all.
    const std::string inner = std::visit([](const auto& e) { return e.inner.text(); }, kind);
    return TIMETABLE_HEAD + (", caused by \n" + inner);
}

void PyTimeTableError::add_causes(std::vector<std::string>& out) const {
    out.emplace_back(TIMETABLE_HEAD);
    std::visit([&](const auto& e) { e.inner.add_causes(out); }, kind);
}

std::string PyExecError::text() const {
    struct Render {
        std::string operator()(const Python& e) const { return e.text; }
        std::string operator()(const FoundValue& e) const {
            return "Error in found value, likely incorrect type: " + e.text;
        }
        std::string operator()(const Method& e) const {
            return "Error in Python method '" + e.name + "', caused by \n" + e.text;
        }
        std::string operator()(const Execution& e) const { return "Error in Python execution:\n" + e.text; }
    };
    return std::visit(Render{}, kind);
}

namespace {

// The attributes of an EngineError; none stands for None.
struct Fields {
    std::vector<std::string> causes;
    std::optional<std::uint64_t> row;
    std::optional<std::uint64_t> track;
    std::optional<std::int64_t> time_ms;
    std::optional<std::string> key;
    std::optional<std::string> column;
    std::optional<std::string> asset;
    std::optional<std::string> expression;
    std::optional<std::string> unit;
    std::optional<std::int64_t> current_ms;
    std::optional<std::string> path;
    std::optional<std::uint64_t> line;
};

// The order must match the values array in set_fields; the static_assert there checks only the
// count.
constexpr const char* FIELD_NAMES[] = {"row",  "track", "time_ms",    "key",  "column", "asset",
                                       "expression", "unit", "current_ms", "path", "line"};

// Null until add_error_types creates the classes; raise_engine falls back to RuntimeError while
// engine_error_type is still null.
PyObject* engine_error_type = nullptr;
PyObject* timetable_error_type = nullptr;
PyObject* dataset_error_type = nullptr;
PyObject* model_error_type = nullptr;

void add_fields(const asset::AssetError& e, Fields& f) {
    if (const auto* n = std::get_if<asset::AssetError::AssetNotFound>(&e.kind)) f.asset = n->name;
    // Rate and spot errors are followed into their causes, so a not-found asset deep in the chain
    // still sets asset.
    if (const auto* r = std::get_if<asset::AssetError::RateError>(&e.kind)) add_fields(*r->cause, f);
    if (const auto* s = std::get_if<asset::AssetError::SpotError>(&e.kind)) add_fields(*s->cause, f);
}

void add_fields(const model::ModelError& e, Fields& f) {
    using M = model::ModelError;
    if (const auto* a = std::get_if<M::Asset>(&e.kind)) add_fields(a->inner, f);
    // Of valuation errors, only TrackNotFound contributes a field: its key becomes track.
    if (const auto* v = std::get_if<M::Valuation>(&e.kind))
        if (const auto* t = std::get_if<ledger::LedgerError::TrackNotFound>(&v->inner.kind)) f.track = t->key;
    if (const auto* ev = std::get_if<M::Event>(&e.kind)) {
        f.row = ev->row;
        f.track = ev->track;
        f.time_ms = ev->time_ms;
        f.unit = ev->unit;
        f.current_ms = ev->current_ms;
    }
}

void add_fields(const PyParseError& e, Fields& f) {
    using P = PyParseError;
    if (const auto* a = std::get_if<P::Asset>(&e.kind)) add_fields(a->inner, f);
    if (const auto* x = std::get_if<P::Expression>(&e.kind)) {
        // Set only while empty, so the outermost expression's name is kept when expressions nest.
        if (!f.expression) f.expression = x->name;
        add_fields(*x->cause, f);
    }
    if (const auto* v = std::get_if<P::InvalidValue>(&e.kind)) f.key = v->key;
    if (const auto* m = std::get_if<P::MissingKey>(&e.kind)) f.key = m->key;
    // "n/a" stands for an expressions entry that is not a dictionary: no key is at fault.
    if (const auto* w = std::get_if<P::WrongType>(&e.kind); w && w->key != "n/a") f.key = w->key;
}

template <class E>
std::vector<std::string> causes_of(const char* outer, const E& e) {
    std::vector<std::string> out;
    if (outer) out.emplace_back(outer);
    e.add_causes(out);
    return out;
}

PyRef text_of(const std::string& text) {
    // "replace" turns invalid UTF-8 bytes into replacement characters instead of failing.
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef value_of(const std::optional<std::string>& v) { return v ? text_of(*v) : PyRef::borrow(Py_None); }
PyRef value_of(const std::optional<std::uint64_t>& v) {
    return v ? PyRef::steal(PyLong_FromUnsignedLongLong(*v)) : PyRef::borrow(Py_None);
}
PyRef value_of(const std::optional<std::int64_t>& v) {
    return v ? PyRef::steal(PyLong_FromLongLong(*v)) : PyRef::borrow(Py_None);
}

bool set_fields(PyObject* exc, const Fields& f) {
    PyRef causes = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(f.causes.size())));
    if (!causes) return false;
    for (std::size_t i = 0; i < f.causes.size(); ++i) {
        PyRef c = text_of(f.causes[i]);
        if (!c) return false;
        // PyTuple_SET_ITEM takes over the reference, hence release() rather than get().
        PyTuple_SET_ITEM(causes.get(), static_cast<Py_ssize_t>(i), c.release());
    }
    const PyRef values[] = {value_of(f.row),    value_of(f.track),      value_of(f.time_ms), value_of(f.key),
                            value_of(f.column), value_of(f.asset),      value_of(f.expression),
                            value_of(f.unit),   value_of(f.current_ms), value_of(f.path),    value_of(f.line)};
    static_assert(std::size(values) == std::size(FIELD_NAMES));
    for (std::size_t i = 0; i < std::size(values); ++i)
        if (!values[i] || PyObject_SetAttrString(exc, FIELD_NAMES[i], values[i].get()) < 0) return false;
    return PyObject_SetAttrString(exc, "causes", causes.get()) == 0;
}

PyObject* raise_engine(PyObject* type, const std::string& text, const Fields& f) {
    if (!type) type = PyExc_RuntimeError;  // the module is not initialised: no fields to carry
    PyRef msg = text_of(text);
    if (!msg) return nullptr;
    // The exception instance is built by calling the class with the message as its only argument.
    PyRef exc = PyRef::steal(PyObject_CallOneArg(type, msg.get()));
    if (!exc) return nullptr;
    // The RuntimeError fallback carries the message only, with no fields set.
    if (type != PyExc_RuntimeError && !set_fields(exc.get(), f)) return nullptr;
    PyErr_SetObject(type, exc.get());
    return nullptr;
}

// A class of the module: its docstring and None for every field.
PyObject* new_error_type(const char* name, const char* doc, PyObject* base) {
    // The class gets None for every field and an empty causes tuple, so the attributes exist on
    // the class itself before set_fields runs.
    PyRef attrs = PyRef::steal(PyDict_New());
    if (!attrs) return nullptr;
    for (const char* field : FIELD_NAMES)
        if (PyDict_SetItemString(attrs.get(), field, Py_None) < 0) return nullptr;
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty || PyDict_SetItemString(attrs.get(), "causes", empty.get()) < 0) return nullptr;
    return PyErr_NewExceptionWithDoc(name, doc, base, attrs.get());
}

constexpr const char* DATASET_PREFIX = "Error while parsing Dataset";
constexpr const char* MODEL_PREFIX = "Error during model evaluation";

}  // namespace

bool add_error_types(PyObject* module) {
    struct Type {
        PyObject*& type;
        const char* name;
        PyObject*& base;
        const char* doc;
    };
    PyObject* runtime = PyExc_RuntimeError;
    // EngineError comes first: the later entries hold engine_error_type by reference as their
    // base, so they see the class the loop has just created.
    const Type types[] = {
        {engine_error_type, "_tamrix.EngineError", runtime,
         "A failure inside the engine; the message is its chain of causes. The attributes hold the error's "
         "fields, None where it has none: row, track (dictionary key), time_ms, key, column, asset, expression, "
         "unit, current_ms, path, line; causes is the chain's steps, outermost first."},
        {timetable_error_type, "_tamrix.TimetableError", engine_error_type,
         "The event table or the expressions dictionary could not be read."},
        {dataset_error_type, "_tamrix.DatasetError", engine_error_type,
         "The dataset dictionary (or the backtest's CSV file) could not be read."},
        {model_error_type, "_tamrix.ModelError", engine_error_type, "The valuation failed."},
    };
    for (const Type& t : types) {
        // Classes already created by an earlier call are reused, not created again.
        if (!t.type) {
            t.type = new_error_type(t.name, t.doc, t.base);
            if (!t.type) return false;
        }
        // The attribute name is the part after the dot, e.g. "EngineError".
        if (PyModule_AddObjectRef(module, std::strchr(t.name, '.') + 1, t.type) < 0) return false;
    }
    return true;
}

PyObject* raise_timetable_error(const PyTimeTableError& e, const arrow::RecordBatch* batch) {
    Fields f;
    // No outer prefix: PyTimeTableError::add_causes already starts with the timetable heading.
    f.causes = causes_of(nullptr, e);
    if (const auto* p = std::get_if<PyTimeTableError::Parse>(&e.kind)) add_fields(p->inner, f);
    // The failing column and row are looked up only for table errors and only when the batch was
    // passed.
    if (std::holds_alternative<PyTimeTableError::Table>(e.kind) && batch) {
        if (auto fault = column_fault(*batch)) {
            f.column = std::move(fault->column);
            f.row = fault->row;
        }
    }
    return raise_engine(timetable_error_type, e.text(), f);
}

PyObject* raise_dataset_error(const PyParseError& e) {
    Fields f;
    f.causes = causes_of(DATASET_PREFIX, e);
    add_fields(e, f);
    return raise_engine(dataset_error_type, DATASET_PREFIX + (", caused by\n" + e.text()), f);
}

PyObject* raise_model_error(const model::ModelError& e) {
    // TooLarge becomes a plain MemoryError with its text, without the engine fields.
    if (const auto* big = std::get_if<model::ModelError::TooLarge>(&e.kind)) {
        PyErr_SetString(PyExc_MemoryError, big->text.c_str());
        return nullptr;
    }
    Fields f;
    f.causes = causes_of(MODEL_PREFIX, e);
    add_fields(e, f);
    return raise_engine(model_error_type, MODEL_PREFIX + (", caused by\n" + e.text()), f);
}

PyObject* raise_csv_error(const hist::CsvError& e) {
    // A zero errno marks a content error: a DatasetError carrying the path, with line left None
    // when it is 0.
    if (e.sys_errno == 0) {
        Fields f;
        f.causes = {e.text()};
        f.path = e.path;
        if (e.line != 0) f.line = e.line;
        return raise_engine(dataset_error_type, e.text(), f);
    }
    PyRef path = PyRef::steal(
        PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    if (!path) return nullptr;
    // OSError called with errno, strerror text and file name picks the subclass for that errno,
    // e.g. FileNotFoundError for ENOENT, so the instance's own type is the one raised.
    PyRef exc = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.sys_errno, std::strerror(e.sys_errno),
                                                   path.get()));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

}  // namespace tamrix::python_module
