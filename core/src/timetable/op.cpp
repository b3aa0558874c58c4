/*
 * Turns op dictionary texts into Op values, renders them back as text, and applies the arithmetic
 * and choice ops to value vectors.
 */
#include "timetable/op.hpp"

namespace tamrix::timetable {

// Any other text, including an empty one, becomes Named. parse never yields NoOp.
Op Op::parse(std::string_view text) {
    if (text == "+") return {Add{}};
    if (text == ">") return {Max{}};
    if (text == "<") return {Min{}};
    return {Named{std::string(text)}};
}

// NoOp is the only kind that renders as an empty string.
std::string Op::text() const {
    if (is_add()) return "+";
    if (is_max()) return ">";
    if (is_min()) return "<";
    if (const Named* n = named()) return n->name;
    return "";
}

// Add and Max/Min failures from util become Message errors. Any kind that reaches the end, NoOp or
// Named, becomes UnknownOp carrying the op's text.
std::expected<void, TimeTableError> apply(const Op& op, util::ValueVec& target, const util::ValueVec& operand) {
    if (op.is_add()) {
        auto ok = util::add_into(target, operand);
        if (!ok) return std::unexpected(TimeTableError::message(std::move(ok.error())));
        return {};
    }
    if (op.is_choice()) {
        auto ok = op.is_max() ? util::max_into(target, operand) : util::min_into(target, operand);
        if (!ok) return std::unexpected(TimeTableError::message(std::move(ok.error())));
        return {};
    }
    return std::unexpected(TimeTableError::unknown_op(op.text()));
}

}  // namespace tamrix::timetable
