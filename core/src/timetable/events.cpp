/*
 * Finds the five event columns of a record batch and views each with its expected type. Failures
 * become TimeTableErrors that name the column, with a fixed text for a wrong type and the view's
 * detail for other malformed data.
 */
#include "timetable/events.hpp"

namespace tamrix::timetable {

namespace {

// A wrong type gets a fixed hint; any other view failure carries the view's own detail text.
TimeTableError column_error(std::string_view name, const arrow::ViewError& e) {
    const std::string col(name);
    if (e.kind == arrow::ViewFailure::WrongType)
        return TimeTableError::message("Couldn't convert column '" + col + "', likely incorrect type");
    return TimeTableError::message("Malformed column '" + col + "': " + e.detail);
}

// One path for every column type: a missing column and a failed view give distinct messages, and
// the view function chooses the type.
template <class T>
std::expected<T, TimeTableError> typed_column(const arrow::RecordBatch& batch, std::string_view name,
                                              std::expected<T, arrow::ViewError> (*view)(const arrow::Column&)) {
    const arrow::Column* c = batch.column_by_name(name);
    if (!c) return std::unexpected(TimeTableError::message("Column '" + std::string(name) + "' not found"));
    auto v = view(*c);
    if (!v) return std::unexpected(column_error(name, v.error()));
    return std::move(*v);
}

}  // namespace

std::expected<arrow::DictView, TimeTableError> get_column(const arrow::RecordBatch& batch, std::string_view name) {
    return typed_column(batch, name, arrow::dict_int64_view);
}

// Columns are checked in a fixed order, and the first failure is returned, so later columns are
// not examined. The batch is moved into the Events together with the views taken from it.
std::expected<Events, TimeTableError> Events::create(arrow::RecordBatch batch) {
    auto time = typed_column(batch, "time", arrow::timestamp_ms_view);
    if (!time) return std::unexpected(time.error());
    auto track = get_column(batch, "track");
    if (!track) return std::unexpected(track.error());
    auto op = get_column(batch, "op");
    if (!op) return std::unexpected(op.error());
    auto quantity = typed_column(batch, "quantity", arrow::float64_view);
    if (!quantity) return std::unexpected(quantity.error());
    auto unit = get_column(batch, "unit");
    if (!unit) return std::unexpected(unit.error());
    return Events{std::move(batch), *time, *track, *op, *quantity, *unit};
}

}  // namespace tamrix::timetable
