#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timetable/error.hpp"
#include "timetable/events.hpp"
#include "timetable/op.hpp"
#include "timetable/unit.hpp"

namespace tamrix::timetable {

// The parsed contract: operations and units by dictionary key, the event
// columns, and the expressions. Immutable once built.
class TimeTable {
public:
    // Validates the unit, track and op dictionaries (in that order) and every
    // valid row key against its dictionary.
    static std::expected<TimeTable, TimeTableError> create(Events events, Expressions expressions);

    std::size_t len() const { return static_cast<std::size_t>(events_.len()); }

    // Row accessors, inline because the walks read them for every event; a row
    // outside the table is an InternalError.
    std::int64_t ts_at(std::size_t i) const {  // stored value, validity ignored
        check_row(i);
        return events_.time.values[i];
    }
    std::optional<std::int64_t> ts_opt_at(std::size_t i) const {  // none for a null time
        check_row(i);
        return events_.time.get(static_cast<std::int64_t>(i));
    }
    double quantity_at(std::size_t i) const {  // stored value, validity ignored
        check_row(i);
        return events_.quantity.values[i];
    }
    const Op& op_at(std::size_t i) const {  // NoOp for a null key
        check_row(i);
        const auto key = events_.op.keys.get(static_cast<std::int64_t>(i));
        return key ? ops_[static_cast<std::size_t>(*key)] : no_op_;
    }
    std::optional<std::uint64_t> unit_key_at(std::size_t i) const {
        check_row(i);
        const auto key = events_.unit.keys.get(static_cast<std::int64_t>(i));
        if (!key) return std::nullopt;
        return static_cast<std::uint64_t>(*key);
    }
    const Unit& unit_by_key(std::uint64_t key) const { return units_[key]; }
    std::string unit_desc_at(std::size_t i) const;
    std::expected<std::uint64_t, TimeTableError> track_key_at(std::size_t i) const;
    std::string track_desc_at(std::size_t i) const;
    std::string event_desc(std::size_t i) const;

    const expr::EvalPhrase* get_phrase(const std::string& name) const;
    // Whether a snapper of the expressions gives a value of that name.
    bool is_snap_name(std::string_view name) const;
    // The key of the track of that name, or none.
    std::optional<std::uint64_t> track_key_by_name(std::string_view name) const;
    std::expected<const expr::Snapper*, TimeTableError> snapper_by_name(const std::string& name) const;

    const std::vector<Op>& ops() const { return ops_; }
    const std::vector<Unit>& units() const { return units_; }
    const Expressions& expressions() const { return expressions_; }

private:
    void check_row(std::size_t i) const {
        if (i >= len()) [[unlikely]] row_outside(i);
    }
    [[noreturn]] void row_outside(std::size_t i) const;
    TimeTable(std::vector<Op> ops, std::vector<Unit> units, Events events, Expressions expressions);
    std::vector<Op> ops_;
    std::vector<Unit> units_;
    Events events_;
    Expressions expressions_;
    static const Op no_op_;
};

// Building blocks of TimeTable::create, exposed for testing.
std::expected<std::vector<Op>, TimeTableError> ops_map(const Events& events);
std::expected<std::vector<Unit>, TimeTableError> create_units_map(const Expressions& expressions, const Events& events);

}  // namespace tamrix::timetable
