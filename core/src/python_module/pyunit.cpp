/*
 * Builds a timetable from an Arrow record batch and a Python dictionary of expressions. Events
 * come from the batch first. Each dictionary entry is then read by its "type" into a phrase or a
 * snapper that wraps a Python callable, and both are combined by TimeTable::create. Failures from
 * events or table building become Table errors. Failures reading an entry become Parse errors,
 * with the entry's name wrapped around the cause.
 */
#include "python_module/pyunit.hpp"

#include "python_module/pyutils.hpp"

namespace tamrix::python_module {

std::expected<std::unique_ptr<PyPhrase>, PyParseError> create_phrase(PyObject* entry) {
    // "fn" is taken as any object, and whether it can be called is not checked here. "inp" must be
    // a list of strings.
    auto fn = get_any(entry, "fn");
    if (!fn) return std::unexpected(std::move(fn.error()));
    auto inp = get_typed<std::vector<std::string>>(entry, "inp");
    if (!inp) return std::unexpected(std::move(inp.error()));
    return std::make_unique<PyPhrase>(std::move(*inp), std::move(*fn));
}

namespace {

// Reads one entry of the expressions dictionary into `out`.
std::expected<void, PyParseError> read_expression(PyObject* key, PyObject* value, timetable::Expressions& out) {
    auto name = to_text(key);
    if (!name) return std::unexpected(PyParseError::python(std::move(name.error())));
    // The key is "n/a" because the wrong-typed value is the entry itself, not one of its keys.
    if (!PyDict_Check(value))
        return std::unexpected(PyParseError{PyParseError::WrongType{"n/a", cannot_convert(value, "PyDict")}});

    auto type = get_typed<std::string>(value, "type");
    if (!type) return std::unexpected(expr_err(*name, std::move(type.error())));

    if (*type == "phrase") {
        auto phrase = create_phrase(value);
        if (!phrase) return std::unexpected(expr_err(*name, std::move(phrase.error())));
        // Assigning by name means a later entry with the same text replaces an earlier one.
        out.phrases[*name] = std::move(*phrase);
    } else if (*type == "snapper") {
        auto phrase = create_phrase(value);
        if (!phrase) return std::unexpected(expr_err(*name, std::move(phrase.error())));
        // A snapper needs the "out" list in addition to the phrase keys.
        auto outs = get_typed<std::vector<std::string>>(value, "out");
        if (!outs) return std::unexpected(expr_err(*name, std::move(outs.error())));
        out.snappers[*name] = expr::Snapper{std::move(*outs), std::move(*phrase)};
    } else if (*type == "batch") {
        // "batch" is a recognised type but is always rejected.
        return std::unexpected(expr_err(*name, PyParseError::message("Batch is not supported in this package")));
    } else {
        return std::unexpected(expr_err(*name, PyParseError{PyParseError::InvalidValue{"type", *type}}));
    }
    return {};
}

}  // namespace

std::expected<timetable::TimeTable, PyTimeTableError> create_timetable(arrow::RecordBatch batch, PyObject* expressions) {
    // A bad batch is reported before any expression is read.
    auto events = timetable::Events::create(std::move(batch));
    if (!events) return std::unexpected(PyTimeTableError{PyTimeTableError::Table{std::move(events.error())}});

    timetable::Expressions exprs;
    // A snapshot of the items: reading an entry may run Python code.
    PyRef items = PyRef::steal(PyDict_Items(expressions));
    if (!items) return std::unexpected(PyTimeTableError{PyTimeTableError::Parse{PyParseError::python(take_error_text())}});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        auto read = read_expression(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), exprs);
        // Reading stops at the first failing entry, in the dictionary's iteration order.
        if (!read) return std::unexpected(PyTimeTableError{PyTimeTableError::Parse{std::move(read.error())}});
    }

    auto tt = timetable::TimeTable::create(std::move(*events), std::move(exprs));
    if (!tt) return std::unexpected(PyTimeTableError{PyTimeTableError::Table{std::move(tt.error())}});
    return std::move(*tt);
}

}  // namespace tamrix::python_module
