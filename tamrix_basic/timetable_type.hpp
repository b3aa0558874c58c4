#pragma once
#include <Python.h>

#include <memory>
#include <optional>

#include "arrow/record_batch.hpp"
#include "timetable/timetable.hpp"

namespace tamrix_basic {

// _tamrix.TimeTable: an event batch and its expressions read once, to be priced
// many times (under other markets, models or bumps) without reading them again.
extern PyTypeObject timetable_type;

// The events_rb argument of the pricing and backtest functions: a TimeTable, or
// the record batch of any other object, taken over at once.
struct EventsArg {
    std::shared_ptr<const tamrix::timetable::TimeTable> held;
    std::optional<tamrix::arrow::RecordBatch> batch;
};
// None with a Python exception set when the object is neither.
std::optional<EventsArg> convert_events(PyObject* obj);

// The table to price: the TimeTable's own (the expressions must then be empty:
// its expressions were read with its events), or one built from the batch and
// the expressions (a dict). Null with a Python exception set on failure.
std::shared_ptr<const tamrix::timetable::TimeTable> timetable_of(EventsArg events, PyObject* expressions);

}  // namespace tamrix_basic
