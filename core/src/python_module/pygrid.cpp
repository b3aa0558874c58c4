/*
 * Reads the grid numerics of the "FD" section and the convexity choice of the "HW" section from
 * Python dictionaries, checking each value and stopping at the first bad key with an InvalidValue
 * error that carries the key and the value as text. Keys that are absent leave the GridOptions
 * defaults in place. After a grid walk, save_grid_report hands the report's arrays and timestamps
 * to the Python state object through set_stat.
 */
#include "python_module/pygrid.hpp"

#include <cmath>
#include <string>

#include "python_module/interrupt.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pystats.hpp"
#include "python_module/pyutils.hpp"
#include "util/number_text.hpp"

namespace tamrix::python_module {

namespace {

PyParseError invalid(const char* key, std::string value) {
    return PyParseError{PyParseError::InvalidValue{key, std::move(value)}};
}

}  // namespace

std::expected<qfd::GridOptions, PyParseError> read_grid_options(PyObject* fd) {
    qfd::GridOptions o;
    auto center = get_optional<double>(fd, "MESH_CENTER");
    if (!center) return std::unexpected(std::move(center.error()));
    // A NaN or infinite centre is rejected. An absent one is stored as an empty optional.
    if (*center && !std::isfinite(**center)) return std::unexpected(invalid("MESH_CENTER", util::number_text(**center)));
    o.mesh_center = *center;
    auto density = get_optional<double>(fd, "MESH_DENSITY");
    if (!density) return std::unexpected(std::move(density.error()));
    if (*density) {
        // The negated test also rejects NaN, because every comparison with NaN is false. For
        // example 0.25 passes, while 0.0, -1.5 and NaN fail.
        if (!(std::isfinite(**density) && **density > 0.0))
            return std::unexpected(invalid("MESH_DENSITY", util::number_text(**density)));
        o.mesh_density = **density;
    }
    auto damping = get_optional<std::uint64_t>(fd, "DAMPING_STEPS");
    if (!damping) return std::unexpected(std::move(damping.error()));
    if (*damping) o.damping_steps = **damping;
    auto stats = get_optional<std::uint64_t>(fd, "GRID_STATS");
    if (!stats) return std::unexpected(std::move(stats.error()));
    // Only 0 and 1 are accepted: a value of 2 is reported as InvalidValue with the text "2". An
    // absent key counts as false.
    if (*stats && **stats > 1) return std::unexpected(invalid("GRID_STATS", std::to_string(**stats)));
    o.grid_stats = *stats && **stats == 1;
    return o;
}

std::expected<bool, PyParseError> read_midpoint_convexity(PyObject* hw) {
    auto kind = get_optional<std::string>(hw, "CONVEXITY");
    if (!kind) return std::unexpected(std::move(kind.error()));
    // An absent key and "start" both give false. Any string other than "midpoint" is an error.
    if (!*kind || **kind == "start") return false;
    if (**kind == "midpoint") return true;
    return std::unexpected(invalid("CONVEXITY", **kind));
}

void save_grid_report(qfd::GridReport& report, PyObject* py_state) {
    // A null value means building it failed with a Python exception pending. That exception is
    // cleared so that the later keys are still written.
    auto put = [py_state](const char* key, PyRef value) {
        if (value) set_stat(py_state, key, value.get());
        else discard_error();
    };
    // The report's vectors are moved out, so the report should not be read for them after this
    // call.
    put("GRID", adopt_as_array(std::move(report.grid)));
    if (report.next) {
        put("PV_NEXT", adopt_as_array(std::move(report.next->values)));
        put("PV_NEXT_TS", PyRef::steal(PyLong_FromLongLong(report.next->ts)));
    }
    // "PV_NEXT2" is written only together with "PV_NEXT", even when next2 holds a value on its
    // own.
    if (report.next && report.next2) {
        put("PV_NEXT2", adopt_as_array(std::move(report.next2->values)));
        put("PV_NEXT2_TS", PyRef::steal(PyLong_FromLongLong(report.next2->ts)));
    }
}

}  // namespace tamrix::python_module
