#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "asset/error.hpp"
#include "expr/error.hpp"
#include "ledger/error.hpp"
#include "timetable/error.hpp"

namespace tamrix::timetable { class TimeTable; }

namespace tamrix::model {

struct ModelError {
    struct Asset { asset::AssetError inner; };
    struct Valuation { ledger::LedgerError inner; };
    struct Evaluation { expr::ExprError inner; };
    struct Table { timetable::TimeTableError inner; };
    // A failed event: its description and cause as text, and the row's fields
    // as values (none where the row has none).
    struct Event {
        std::string description;
        std::string cause;
        std::size_t row = 0;
        std::optional<std::uint64_t> track;   // track dictionary key
        std::optional<std::int64_t> time_ms;  // event time
        std::optional<std::string> unit;      // the unit's name, when it names an asset, phrase or snap
        std::optional<std::int64_t> current_ms;  // the model's time the event came before
    };
    struct NotImplemented { std::string text; };
    struct EventSpecs { std::string text; };
    struct Message { std::string text; };
    struct Arrow { std::string what; std::string error; };
    // The caller asked the work to stop (CancelCheck).
    struct Cancelled {};
    // A requested size that no allocation can serve.
    struct TooLarge { std::string text; };
    std::variant<Asset, Valuation, Evaluation, Table, Event, NotImplemented, EventSpecs, Message, Arrow, Cancelled,
                 TooLarge>
        kind;

    ModelError(asset::AssetError e) : kind(Asset{std::move(e)}) {}
    ModelError(ledger::LedgerError e) : kind(Valuation{std::move(e)}) {}
    ModelError(expr::ExprError e) : kind(Evaluation{std::move(e)}) {}
    ModelError(timetable::TimeTableError e) : kind(Table{std::move(e)}) {}
    template <class Alt>
        requires(std::is_same_v<Alt, Event> || std::is_same_v<Alt, NotImplemented> ||
                 std::is_same_v<Alt, EventSpecs> || std::is_same_v<Alt, Message> || std::is_same_v<Alt, Arrow> ||
                 std::is_same_v<Alt, Cancelled> || std::is_same_v<Alt, TooLarge>)
    ModelError(Alt a) : kind(std::move(a)) {}

    static ModelError message(std::string text) { return Message{std::move(text)}; }
    static ModelError event_specs(std::string text) { return EventSpecs{std::move(text)}; }
    static ModelError not_implemented(std::string text) { return NotImplemented{std::move(text)}; }
    std::string text() const;
    // The chain's steps, outermost first (see asset::AssetError::add_causes);
    // an event's cause, held as text, is one step.
    void add_causes(std::vector<std::string>& out) const;
};

// "Error at event:\n  {event_desc(event)}, caused by \n{cause}"
ModelError event_error(const timetable::TimeTable& tt, std::size_t event, std::string cause);
// The event error whose cause is "event time is earlier than the current time {current}".
ModelError event_in_past(const timetable::TimeTable& tt, std::size_t event, std::int64_t current);

}  // namespace tamrix::model
