#pragma once
#include <string>
#include <vector>

namespace tamrix::expr {

// A failed phrase evaluation; the message is the text of the underlying failure.
struct ExprError {
    std::string message;
    static constexpr const char* HEAD = "Error in Phrase Evaluation";
    std::string text() const { return HEAD + (", caused by \n" + message); }
    // The context line, then the message as one step (the failure it holds as text).
    void add_causes(std::vector<std::string>& out) const {
        out.emplace_back(HEAD);
        out.push_back(message);
    }
};

}  // namespace tamrix::expr
