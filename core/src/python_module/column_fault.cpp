#include "python_module/column_fault.hpp"

#include <utility>

#include "arrow/views.hpp"
#include "timetable/events.hpp"

namespace tamrix::python_module {

namespace {

template <class View>
bool typed(const arrow::RecordBatch& batch, const char* name, View view) {
    const arrow::Column* c = batch.column_by_name(name);
    return c && view(*c).has_value();
}

// The first valid row whose key lies outside its dictionary.
std::optional<std::uint64_t> key_outside(const arrow::DictView& d) {
    for (std::int64_t i = 0; i < d.keys.length; ++i)
        if (const auto k = d.keys.get(i); k && (*k < 0 || *k >= d.dict_length)) return static_cast<std::uint64_t>(i);
    return std::nullopt;
}

}  // namespace

std::optional<ColumnFault> column_fault(const arrow::RecordBatch& batch) {
    // Events::create: the five columns, found and typed in this order.
    if (!typed(batch, "time", arrow::timestamp_ms_view)) return ColumnFault{"time", std::nullopt};
    const auto track = timetable::get_column(batch, "track");
    if (!track) return ColumnFault{"track", std::nullopt};
    const auto op = timetable::get_column(batch, "op");
    if (!op) return ColumnFault{"op", std::nullopt};
    if (!typed(batch, "quantity", arrow::float64_view)) return ColumnFault{"quantity", std::nullopt};
    const auto unit = timetable::get_column(batch, "unit");
    if (!unit) return ColumnFault{"unit", std::nullopt};

    // TimeTable::create: the unit, track and op dictionaries hold texts (no
    // track missing), then every row's key lies inside its dictionary.
    if (!arrow::utf8_dictionary(*unit)) return ColumnFault{"unit", std::nullopt};
    const auto tracks = arrow::utf8_dictionary(*track);
    if (!tracks) return ColumnFault{"track", std::nullopt};
    for (std::int64_t i = 0; i < tracks->length; ++i)
        if (!tracks->get(i)) return ColumnFault{"track", std::nullopt};
    if (!arrow::utf8_dictionary(*op)) return ColumnFault{"op", std::nullopt};
    for (auto& [name, d] : {std::pair{"track", &*track}, std::pair{"op", &*op}, std::pair{"unit", &*unit}})
        if (const auto row = key_outside(*d)) return ColumnFault{name, row};
    return std::nullopt;
}

}  // namespace tamrix::python_module
