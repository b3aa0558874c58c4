/*
 * Renders ModelError as one message or as a chain of causes, and builds event errors from a
 * timetable row. text() dispatches on the variant. Errors wrapped from the asset, ledger,
 * expression and timetable layers give their own text. Event and arrow errors put a fixed head
 * before their cause, and the remaining kinds give a fixed phrase or their stored text. add_causes
 * lets wrapped errors extend the chain themselves and splits event and arrow errors into head and
 * cause. event_error fills an Event from the row with current_ms empty, and event_in_past sets
 * that field afterwards.
 */
#include "model/error.hpp"

#include "timetable/timetable.hpp"

namespace tamrix::model {

namespace {

// Shared by text() and add_causes, so the head line reads the same in the joined message and in
// the cause chain.
std::string head(const ModelError::Event& e) { return "Error at event:\n  " + e.description; }
std::string head(const ModelError::Arrow& e) { return "Error Creating Arrow for '" + e.what + "'"; }

}  // namespace

std::string ModelError::text() const {
    struct Render {
        std::string operator()(const Asset& e) const { return e.inner.text(); }
        std::string operator()(const Valuation& e) const { return e.inner.text(); }
        std::string operator()(const Evaluation& e) const { return e.inner.text(); }
        std::string operator()(const Table& e) const { return e.inner.text(); }
        std::string operator()(const Event& e) const { return head(e) + ", caused by \n" + e.cause; }
        std::string operator()(const NotImplemented& e) const { return "Feature Not Implemented: `" + e.text + "`"; }
        std::string operator()(const EventSpecs& e) const { return "Error in Event Specs: " + e.text; }
        std::string operator()(const Message& e) const { return e.text; }
        std::string operator()(const Arrow& e) const { return head(e) + ", caused by \n" + e.error; }
        std::string operator()(const Cancelled&) const { return "Calculation cancelled"; }
        std::string operator()(const TooLarge& e) const { return e.text; }
    };
    // Render has one overload per alternative of kind, and std::visit needs every one, so a new
    // alternative does not compile until it is rendered here.
    return std::visit(Render{}, kind);
}

void ModelError::add_causes(std::vector<std::string>& out) const {
    // A wrapped error returns after delegating, so its own chain is appended and this level adds
    // no step of its own.
    if (const auto* a = std::get_if<Asset>(&kind)) return a->inner.add_causes(out);
    if (const auto* v = std::get_if<Valuation>(&kind)) return v->inner.add_causes(out);
    if (const auto* x = std::get_if<Evaluation>(&kind)) return x->inner.add_causes(out);
    if (const auto* t = std::get_if<Table>(&kind)) return t->inner.add_causes(out);
    if (const auto* e = std::get_if<Event>(&kind)) {
        out.push_back(head(*e));
        out.push_back(e->cause);
    } else if (const auto* r = std::get_if<Arrow>(&kind)) {
        out.push_back(head(*r));
        out.push_back(r->error);
    } else {
        // Kinds without a separate cause, such as Cancelled or Message, give their whole text as a
        // single step.
        out.push_back(text());
    }
}

namespace {

// The name a unit carries; none for a track or a unit without one.
struct UnitName {
    std::optional<std::string> operator()(const timetable::Unit::Asset& u) const { return u.name; }
    std::optional<std::string> operator()(const timetable::Unit::Phrase& u) const { return u.name; }
    std::optional<std::string> operator()(const timetable::Unit::Snapper& u) const { return u.name; }
    std::optional<std::string> operator()(const timetable::Unit::Snap& u) const { return u.name; }
    // The generic fallback covers every other unit kind, tracks included; the named overloads are
    // non-templates, so they win over it for their exact types.
    std::optional<std::string> operator()(const auto&) const { return std::nullopt; }
};

std::optional<std::string> unit_name(const timetable::TimeTable& tt, std::size_t event) {
    const auto key = tt.unit_key_at(event);
    // A row without a unit key has no unit name; otherwise the unit's kind decides whether a name
    // exists.
    if (!key) return std::nullopt;
    return std::visit(UnitName{}, tt.unit_by_key(*key).kind);
}

}  // namespace

ModelError event_error(const timetable::TimeTable& tt, std::size_t event, std::string cause) {
    const auto track = tt.track_key_at(event);
    return ModelError::Event{tt.event_desc(event),
                             std::move(cause),
                             event,
                             track ? std::optional<std::uint64_t>(*track) : std::nullopt,
                             tt.ts_opt_at(event),
                             unit_name(tt, event),
                             std::nullopt};
}

ModelError event_in_past(const timetable::TimeTable& tt, std::size_t event, std::int64_t current) {
    // event_error always yields the Event alternative, so std::get cannot throw here; current_ms
    // is set after the message text is built.
    ModelError e = event_error(tt, event, "event time is earlier than the current time " + std::to_string(current));
    std::get<ModelError::Event>(e.kind).current_ms = current;
    return e;
}

}  // namespace tamrix::model
