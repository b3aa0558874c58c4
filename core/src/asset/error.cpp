/*
 * Renders an AssetError as text. RateError and SpotError wrap a shared cause, so an error can be a
 * chain that ends in one of the other kinds. text() renders the chain recursively, with a "caused
 * by" between levels. add_causes flattens it into one line per level, outermost first.
 */
#include "asset/error.hpp"

#include "util/number_text.hpp"

namespace tamrix::asset {

using util::number_text;

namespace {

std::string head(const AssetError::RateError& e) {
    // Shared by text() and add_causes, so the context lines of both read the same.
    return "Error in '" + e.name + "' rate from time " + number_text(e.t2) + " to " + number_text(e.t1);
}
std::string head(const AssetError::SpotError& e) { return "Error in '" + e.name + "' value at " + number_text(e.t); }

}  // namespace

std::string AssetError::text() const {
    struct Render {
        std::string operator()(const BuilderError& e) const { return "BuilderError " + e.text; }
        std::string operator()(const RateError& e) const {
            return head(e) + ", caused by \n'" + e.cause->text() + "'";
        }
        std::string operator()(const SpotError& e) const {
            return head(e) + ", caused by \n'" + e.cause->text() + "'";
        }
        std::string operator()(const OutOfRange& e) const {
            return "Error: Interpolation out of range at time " + number_text(e.t) +
                   ".\n Perhaps the time range in forwards/discount data is too short.";
        }
        std::string operator()(const DivideByZero&) const { return "Error: Divide by zero"; }
        std::string operator()(const AssetNotFound& e) const {
            return "Asset '" + e.name + "' not found in snaps, expressions, or in dataset[ASSETS]";
        }
    };
    // Render has one overload for each alternative of the variant.
    return std::visit(Render{}, kind);
}

void AssetError::add_causes(std::vector<std::string>& out) const {
    if (const auto* r = std::get_if<RateError>(&kind)) {
        out.push_back(head(*r));
        // The recursion ends at the first cause that is not a wrapper, which adds its full text.
        r->cause->add_causes(out);
    } else if (const auto* s = std::get_if<SpotError>(&kind)) {
        out.push_back(head(*s));
        s->cause->add_causes(out);
    } else {
        out.push_back(text());
    }
}

AssetError rate_error(std::string_view name, AssetError cause, double t1, double t2) {
    // The cause is moved into a shared_ptr to const, so copies of the error share one chain;
    // rate_error("discount", an OutOfRange, 1, 5) yields two add_causes lines: the head, then the
    // OutOfRange text.
    return {AssetError::RateError{std::string(name), std::make_shared<const AssetError>(std::move(cause)), t1, t2}};
}

AssetError spot_error(std::string_view name, AssetError cause, double t) {
    return {AssetError::SpotError{std::string(name), std::make_shared<const AssetError>(std::move(cause)), t}};
}

}  // namespace tamrix::asset
