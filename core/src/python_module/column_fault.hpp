#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "arrow/record_batch.hpp"

namespace tamrix::python_module {

// The event-table column a timetable error is about, and the row where the
// error names one.
struct ColumnFault {
    std::string column;
    std::optional<std::uint64_t> row;
};

// The first of the checks that Events::create and TimeTable::create make on
// the batch's columns, in their order, that fails: the column a TimeTableError
// from building the batch's table is about. None when every column passes
// (the error then concerns no column).
std::optional<ColumnFault> column_fault(const arrow::RecordBatch& batch);

}  // namespace tamrix::python_module
