/*
 * Defines the Python type _tamrix.TimeTable, a garbage-collected object that holds a shared
 * pointer to a read-only timetable, and the two helpers every entry function uses to turn
 * events_rb into a table to price. convert_events takes either a TimeTable, sharing its table, or
 * any object pm::import_record_batch accepts. timetable_of then either hands back that shared
 * table, which requires empty expressions, or builds a new table from the batch and the
 * expressions. Pricing calls can hold the same table, so the collector visits its Python phrase
 * functions only while the object is the table's sole owner.
 */
#include "timetable_type.hpp"

#include <new>
#include <string>

#include "binder.hpp"
#include "boundary.hpp"
#include "python_module/pybatch.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pyexpr.hpp"
#include "python_module/pyunit.hpp"

namespace tamrix_basic {

namespace pm = tamrix::python_module;
using tamrix::timetable::TimeTable;

namespace {

// tp_alloc gives raw zeroed memory, so table is constructed with placement new in tt_new and
// destroyed by hand in tt_dealloc.
struct TimeTableObject {
    PyObject_HEAD
    std::shared_ptr<const TimeTable> table;
};

TimeTableObject* as_object(PyObject* self) { return reinterpret_cast<TimeTableObject*>(self); }

// Both arguments are required and can be given by position or keyword.
PyObject* tt_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"events_rb", "expressions", nullptr};
    PyObject* events = nullptr;
    PyObject* expressions = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:TimeTable", const_cast<char**>(keywords), &events,
                                     &expressions))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The order of a pricing call's checks: the events, then the dictionaries.
        auto arg = convert_events(events);
        if (!arg) return nullptr;
        if (!convert_dict(expressions, "expressions")) return nullptr;
        auto table = timetable_of(std::move(*arg), expressions);
        if (!table) return nullptr;
        // The object is allocated only after the table is built, so a failed build leaves no
        // half-made object behind.
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        new (&as_object(self)->table) std::shared_ptr<const TimeTable>(std::move(table));
        return self;
    });
}

// The Python functions of the table's phrases and snappers, for the collector:
// a phrase's function may refer back to the table (a closure, a module's globals).
template <class Visit>
int visit_functions(const TimeTable& tt, Visit visit) {
    // Only PyPhrase entries have a Python function; any other phrase yields null, which Py_VISIT
    // skips.
    auto of = [](const tamrix::expr::EvalPhrase* p) -> PyObject* {
        const auto* py = dynamic_cast<const pm::PyPhrase*>(p);
        return py ? py->function() : nullptr;
    };
    // The walk stops at the first non-zero result from visit, as tp_traverse requires.
    for (const auto& [name, phrase] : tt.expressions().phrases)
        if (int r = visit(of(phrase.get()))) return r;
    for (const auto& [name, snapper] : tt.expressions().snappers)
        if (int r = visit(of(snapper.phrase.get()))) return r;
    return 0;
}

int tt_traverse(PyObject* self, visitproc visit, void* arg) {
    const auto& table = as_object(self)->table;
    // Only a table this object alone holds: one a pricing holds too must not be
    // cleared under it.
    if (!table || table.use_count() != 1) return 0;
    return visit_functions(*table, [&](PyObject* fn) {
        Py_VISIT(fn);
        return 0;
    });
}

int tt_clear(PyObject* self) {
    // This leaves table null, which tt_len reports as zero events and convert_events refuses.
    as_object(self)->table.reset();
    return 0;
}

void tt_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes before the member is destroyed, so the collector never traverses a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    // The explicit destructor call pairs with the placement new in tt_new.
    as_object(self)->table.~shared_ptr();
    type->tp_free(self);
}

Py_ssize_t tt_len(PyObject* self) {
    const auto& table = as_object(self)->table;
    return table ? static_cast<Py_ssize_t>(table->len()) : 0;
}

PyObject* tt_repr(PyObject* self) {
    return PyUnicode_FromFormat("<_tamrix.TimeTable: %zd events>", tt_len(self));
}

// Only sq_length is set, which is enough for len() on a TimeTable.
PySequenceMethods tt_sequence = {tt_len};

}  // namespace

// A lambda fills the static type by field name; every field not set stays zero.
PyTypeObject timetable_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_tamrix.TimeTable";
    t.tp_basicsize = sizeof(TimeTableObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "TimeTable(events_rb, expressions)\n--\n\n"
               "The event batch and its expressions read once. Pass it as events_rb to the pricing and "
               "backtest functions, with empty expressions, to price the same contract many times without "
               "reading the batch again.";
    t.tp_new = tt_new;
    t.tp_dealloc = tt_dealloc;
    t.tp_traverse = tt_traverse;
    t.tp_clear = tt_clear;
    t.tp_repr = tt_repr;
    t.tp_as_sequence = &tt_sequence;
    return t;
}();

std::optional<EventsArg> convert_events(PyObject* obj) {
    if (PyObject_TypeCheck(obj, &timetable_type)) {
        // The shared pointer is copied, so the table stays alive for the call even if this object
        // is cleared or freed meanwhile.
        auto held = as_object(obj)->table;
        if (!held) {
            // Only a finalizer run by the collector can meet one.
            PyErr_SetString(PyExc_ValueError, "This TimeTable was cleared by the garbage collector");
            reraise_for_argument("events_rb");
            return std::nullopt;
        }
        return EventsArg{std::move(held), std::nullopt};
    }
    auto batch = pm::import_record_batch(obj);
    if (!batch) {
        reraise_for_argument("events_rb");
        return std::nullopt;
    }
    return EventsArg{nullptr, std::move(batch)};
}

std::shared_ptr<const TimeTable> timetable_of(EventsArg events, PyObject* expressions) {
    if (events.held) {
        // PyDict_GET_SIZE does no type check, so every caller passes a checked dict.
        if (PyDict_GET_SIZE(expressions) == 0) return std::move(events.held);
        PyErr_SetString(PyExc_ValueError,
                        "expressions must be empty when events_rb is a TimeTable: its expressions were read "
                        "with its events");
        reraise_for_argument("expressions");
        return nullptr;
    }
    // A copy (a reference to the same columns) names the column an error is about.
    const tamrix::arrow::RecordBatch batch = *events.batch;
    auto tt = pm::create_timetable(std::move(*events.batch), expressions);
    if (!tt) {
        pm::raise_timetable_error(tt.error(), &batch);
        return nullptr;
    }
    // The new table is shared, so a TimeTable object and a running call can both hold it.
    return std::make_shared<const TimeTable>(std::move(*tt));
}

}  // namespace tamrix_basic
