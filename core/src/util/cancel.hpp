#pragma once
#include <cstdint>
#include <exception>

namespace tamrix::util {

// Asked now and then during long loops whether the caller wants the work to
// stop (a pending Ctrl-C, say). Implemented by whoever drives the engine.
class CancelCheck {
public:
    virtual ~CancelCheck() = default;
    virtual bool cancelled() = 0;
};

// Counts units of work (about one per vector entry touched) and asks the check
// once every `budget` units, so that asking costs nothing measurable. A few
// million units are a few milliseconds of work.
class CancelTicker {
public:
    static constexpr std::uint64_t DEFAULT_BUDGET = std::uint64_t{1} << 21;
    // Work counted for one event beside its vector entries.
    static constexpr std::uint64_t EVENT_WORK = 64;

    explicit CancelTicker(CancelCheck* check = nullptr, std::uint64_t budget = DEFAULT_BUDGET)
        : check_(check), budget_(budget) {}

    // True once the check says stop; the caller then abandons the work.
    bool tick(std::uint64_t work) {
        if (!check_) return false;
        done_ += work;
        if (done_ < budget_) return false;
        done_ = 0;
        return check_->cancelled();
    }

private:
    CancelCheck* check_;
    std::uint64_t budget_;
    std::uint64_t done_ = 0;
};

// The check of the engine call running on this thread, for set-up steps that
// run before a walk has its ticker (building the event graph): a scope sets it
// for its lifetime. Such a step that is told to stop throws Cancelled, which
// the scope's owner turns into its own error.
class CancelScope {
public:
    explicit CancelScope(CancelCheck* check) : outer_(current_) { current_ = check; }
    ~CancelScope() { current_ = outer_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    static CancelCheck* current() { return current_; }

private:
    CancelCheck* outer_;
    static inline thread_local CancelCheck* current_ = nullptr;
};

struct Cancelled : std::exception {
    const char* what() const noexcept override { return "Calculation cancelled"; }
};

}  // namespace tamrix::util
