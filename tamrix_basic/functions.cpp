// The six module functions: bind and convert the arguments, build the
// timetable, read the model, value, write the statistics.
#include "functions.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "binder.hpp"
#include "boundary.hpp"
#include "python_module/pyapi.hpp"
#include "python_module/gil.hpp"
#include "python_module/interrupt.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pygrid.hpp"
#include "python_module/pystats.hpp"
#include "python_module/pymc.hpp"
#include "python_module/pyunit.hpp"
#include "python_module/tsdata_py.hpp"
#include "timetable_type.hpp"
#include "hist/historic.hpp"
#include "model/exercise.hpp"
#include "hist/tsdata_csv.hpp"
#include "qfd/fd1f.hpp"

namespace tamrix_basic {

namespace pm = tamrix::python_module;

namespace {


// The text mc_price gives as a RuntimeWarning when the Monte Carlo model exercises pathwise and
// the timetable has a choice before its last event time.
constexpr const char* FORESIGHT =
    "a choice before the contract's last date was taken path by path on values that include the path's "
    "future: the price uses perfect foresight (an upper bound). Set \"EXERCISE\": \"regression\" in \"MC\" "
    "for an exercise decided on the state at the choice's time.";

// The four argument names in positional order; bind_args fills a[0] to a[3] in pricing_call in
// this order.
constexpr std::array<const char*, 4> pricing_params{"events_rb", "py_state", "dataset", "expressions"};

// The road shared by the four pricing functions. `read` builds the model from
// the dataset (and py_state); `value` gives (ledger, price) or a ModelError.
template <class Read, class Value>
PyObject* pricing_call(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read,
                       Value value) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        // Every early return gives null to Python, which signals a raised exception; the
        // converters set that exception before they fail.
        if (!bind_args(fname, pricing_params, args, nargs, kwnames, a)) return nullptr;
        auto events = convert_events(a[0]);
        if (!events) return nullptr;
        PyObject* py_state = a[1];
        // The events are converted before the two dictionaries are checked, so a bad events_rb is
        // reported first even when dataset is also wrong; py_state itself is not checked here.
        if (!convert_dict(a[2], "dataset") || !convert_dict(a[3], "expressions")) return nullptr;

        // The table is built before the model is read, so timetable and expression errors come
        // before dataset errors; a TimeTable passed as events_rb requires expressions to be empty.
        auto tt = timetable_of(std::move(*events), a[3]);
        if (!tt) return nullptr;
        // A read failure is raised as a dataset error, while failures inside value are raised as
        // model errors.
        auto model = read(a[2], py_state);
        if (!model) return pm::raise_dataset_error(model.error());
        // value also gets py_state, because the statistics and any grid report are written back
        // into it.
        return value(*model, *tt, py_state);
    });
}

// Runs engine work with the interpreter lock released (Python callbacks take it
// back) and pending signals checked now and then.
template <class Work>
auto without_gil(Work work) {
    // Declaration order matters: the lock is released after signals exists and taken back before
    // it is destroyed, because members are destroyed in reverse order; the SignalCheck is passed
    // as the CancelCheck the work polls.
    pm::SignalCheck signals;
    pm::AllowThreads nogil;
    return work(&signals);
}

// calculate, price, statistics.
template <class Model, class Calc, class Price>
PyObject* value_and_report(const Model& model, const tamrix::timetable::TimeTable& tt, PyObject* py_state,
                           std::uint32_t flags, Calc calc, Price price) {
    // Only the calculation runs without the lock, which is held again once without_gil returns,
    // before price and py_save_stats touch Python objects.
    auto ledger = without_gil([&](tamrix::util::CancelCheck* cancel) { return calc(model, tt, cancel); });
    if (!ledger) return pm::raise_model_error(ledger.error());
    auto p = price(model, *ledger);
    if (!p) return pm::raise_model_error(p.error());
    // Statistics are saved only after a successful price, so a failed calculation or price leaves
    // py_state without new statistics.
    auto saved = pm::py_save_stats(flags, *ledger, py_state);
    if (!saved) return pm::raise_model_error(saved.error());
    // A new float reference, owned by the caller.
    return PyFloat_FromDouble(*p);
}


}  // namespace

// The fixed model is read from the dataset alone; the model's own flags choose which statistics
// are saved.
PyObject* fixed_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pricing_call(
        "fixed_price", args, nargs, kwnames, [](PyObject* dataset, PyObject*) { return pm::read_fixed(dataset); },
        [](const tamrix::qdt::Fixed& m, const tamrix::timetable::TimeTable& tt, PyObject* py_state) {
            return value_and_report(
                m, tt, py_state, m.flags(), [](const auto& mm, const auto& t, auto* c) { return tamrix::qdt::calculate(mm, t, c); },
                [](const auto& mm, const auto& l) { return tamrix::qdt::price(mm, l); });
        });
}

PyObject* mc_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pricing_call(
        "mc_price", args, nargs, kwnames,
        [](PyObject* dataset, PyObject* py_state) -> std::expected<pm::MCPy, pm::PyParseError> {
            // Unlike the other readers, the Monte Carlo reader also builds its model with
            // py_state, next to the parsed MC params.
            auto params = pm::get_mc_params(dataset);
            // The parse error is passed on unchanged, so pricing_call raises it as a dataset
            // error.
            if (!params) return std::unexpected(std::move(params.error()));
            return pm::MCPy(std::move(*params), pm::PyRef::borrow(py_state));
        },
        [](const pm::MCPy& m, const tamrix::timetable::TimeTable& tt, PyObject* py_state) -> PyObject* {
            PyObject* price = value_and_report(
                m, tt, py_state, m.flags(), [](const auto& mm, const auto& t, auto* c) { return tamrix::qmc::calculate(mm, t, c); },
                [](const auto& mm, const auto& l) { return tamrix::qmc::price(mm, l); });
            // The warning is given only after a successful price. PyErr_WarnEx returns a negative
            // value when warnings are turned into errors, for example with -W error; the finished
            // price is then released and null is returned, so the exception propagates.
            if (price && m.exercise_rule().kind == tamrix::model::ExerciseRule::Kind::Pathwise &&
                tamrix::model::has_early_choice(tt) && PyErr_WarnEx(PyExc_RuntimeWarning, FORESIGHT, 1) < 0) {
                Py_DECREF(price);
                return nullptr;
            }
            return price;
        });
}

namespace {

template <class M>
PyObject* value_on_grid(const M& m, const tamrix::timetable::TimeTable& tt, PyObject* py_state) {
    tamrix::qfd::GridReport report;
    // The report is gathered only when the grid_stats option is set; otherwise calculate_fd
    // receives a null pointer.
    tamrix::qfd::GridReport* wanted = m.params.options.grid_stats ? &report : nullptr;
    PyObject* price = value_and_report(
        m, tt, py_state, m.params.flags,
        [wanted](const auto& mm, const auto& t, auto* c) { return tamrix::qfd::calculate_fd(mm, t, c, wanted); },
        [](const auto& mm, const auto& l) { return tamrix::qfd::price_fd(mm, l); });
    // The report is saved only when both the valuation and the statistics succeeded.
    if (price && wanted) pm::save_grid_report(report, py_state);
    return price;
}

}  // namespace

// The two finite-difference functions differ only in the model reader; both go through
// value_on_grid.
PyObject* fd_hullwhite_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pricing_call(
        "fd_hullwhite_price", args, nargs, kwnames,
        [](PyObject* dataset, PyObject*) { return pm::read_hull_white(dataset); },
        [](const tamrix::qfd::HullWhiteCN& m, const tamrix::timetable::TimeTable& tt, PyObject* py_state) {
            return value_on_grid(m, tt, py_state);
        });
}

PyObject* fd_blackscholes_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pricing_call(
        "fd_blackscholes_price", args, nargs, kwnames,
        [](PyObject* dataset, PyObject*) { return pm::read_black_scholes(dataset); },
        [](const tamrix::qfd::BlackScholesCN& m, const tamrix::timetable::TimeTable& tt, PyObject* py_state) {
            return value_on_grid(m, tt, py_state);
        });
}

namespace {

// Replays the timetable against the data source and hands the cashflows to
// py_state. `make_data` runs after the timetable is built; it gives the source,
// or null with a Python exception set.
template <class MakeData>
PyObject* backtest_call(EventsArg events, PyObject* expressions, PyObject* py_state, MakeData make_data) {
    // The table is built before make_data runs, so a CSV file is not loaded when the events or
    // expressions fail.
    auto tt = timetable_of(std::move(events), expressions);
    if (!tt) return nullptr;
    std::unique_ptr<tamrix::hist::TsData> data = make_data();
    if (!data) return nullptr;
    // The historic model takes ownership of the data source and always records cashflows through
    // FLAG_CASHFLOW.
    const tamrix::hist::Historic model(std::move(data), tamrix::ledger::FLAG_CASHFLOW);
    auto ledger = without_gil([&](tamrix::util::CancelCheck* cancel) { return tamrix::hist::calculate(model, *tt, cancel); });
    if (!ledger) return pm::raise_model_error(ledger.error());
    if (!pm::save_backtest_cashflow(*ledger, py_state)) return nullptr;
    // Success returns None; the cashflows are returned only through py_state.
    Py_RETURN_NONE;
}


}  // namespace

PyObject* backtest_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The positional order here puts _filename and base before expressions, unlike backtest_py.
    static constexpr std::array<const char*, 5> params{"events_rb", "py_state", "_filename", "base", "expressions"};
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        if (!bind_args("backtest_csv", params, args, nargs, kwnames, a)) return nullptr;
        auto events = convert_events(a[0]);
        if (!events) return nullptr;
        auto filename = convert_str(a[2], "_filename");
        if (!filename) return nullptr;
        auto base = convert_str(a[3], "base");
        // expressions must be a dict before backtest_call runs, since timetable_of reads its size.
        if (!base || !convert_dict(a[4], "expressions")) return nullptr;
        return backtest_call(std::move(*events), a[4], a[1], [&]() -> std::unique_ptr<tamrix::hist::TsData> {
            // The CSV load runs without the lock and can be cancelled by a pending signal.
            auto data = without_gil([&](tamrix::util::CancelCheck* cancel) {
                return tamrix::hist::TsDataCSV::load(*filename, *base, cancel);
            });
            if (!data) {
                // The load error becomes a Python exception, and null then tells backtest_call to
                // return null as well.
                pm::raise_csv_error(data.error());
                return nullptr;
            }
            return std::make_unique<tamrix::hist::TsDataCSV>(std::move(*data));
        });
    });
}

PyObject* backtest_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Here expressions comes before base in the positional order.
    static constexpr std::array<const char*, 4> params{"events_rb", "py_state", "expressions", "base"};
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind_args("backtest_py", params, args, nargs, kwnames, a)) return nullptr;
        auto events = convert_events(a[0]);
        if (!events) return nullptr;
        if (!convert_dict(a[2], "expressions")) return nullptr;
        auto base = convert_str(a[3], "base");
        if (!base) return nullptr;
        return backtest_call(std::move(*events), a[2], a[1], [&]() -> std::unique_ptr<tamrix::hist::TsData> {
            // No file is read: the data source is built from base and the py_state object (a[1]).
            return std::make_unique<pm::TsDataPy>(*base, pm::PyRef::borrow(a[1]));
        });
    });
}

}  // namespace tamrix_basic
