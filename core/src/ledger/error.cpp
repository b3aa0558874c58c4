/*
 * Renders a LedgerError as one message, or as a list of causes. An Apply error contributes its own
 * heading and then its inner timetable error's causes.
 */
#include "ledger/error.hpp"

namespace tamrix::ledger {

namespace {
constexpr const char* APPLY_HEAD = "Error in Op";
}  // namespace

std::string LedgerError::text() const {
    // The inner error's text follows the heading on a new line.
    if (auto* a = std::get_if<Apply>(&kind)) return APPLY_HEAD + (", caused by \n" + a->inner.text());
    if (auto* t = std::get_if<TrackNotFound>(&kind)) return "Track " + std::to_string(t->key) + " not found";
    return "Unknown Op '" + std::get<UnknownOp>(kind).op + "'";
}

void LedgerError::add_causes(std::vector<std::string>& out) const {
    if (auto* a = std::get_if<Apply>(&kind)) {
        out.emplace_back(APPLY_HEAD);
        a->inner.add_causes(out);
    } else {
        out.push_back(text());
    }
}

}  // namespace tamrix::ledger
