/*
 * Writes valuation statistics into a Python state object through its set_stat method. These are
 * the PV vector, choices and cashflows as nested dictionaries of arrays, and per-track means. For
 * backtests, it writes a dictionary of pyarrow RecordBatches imported from an Arrow C stream
 * inside a capsule. Python failures are mostly discarded so that one lost statistic does not stop
 * the others. Only the backtest cashflow path reports failure to its caller.
 */
#include "python_module/pystats.hpp"

#include "arrow/batch_builder.hpp"
#include "python_module/interrupt.hpp"
#include "python_module/numpy_api.hpp"
#include "util/internal_error.hpp"
#include "python_module/pyref.hpp"
#include "python_module/pyutils.hpp"

#include <algorithm>
#include <limits>

namespace tamrix::python_module {

void set_stat(PyObject* py_state, const char* key, PyObject* value) {
    // A null return from the call means it raised, and that exception is cleared here.
    if (!call_method(py_state, "set_stat", py_text(key).get(), value)) discard_error();
}

namespace {

// dict {outer key: dict {inner key: array adopting the vector}}; insertion
// failures are discarded like those of set_stat.
template <class Outer>
PyRef nested_dict(Outer&& outer) {
    PyRef d = PyRef::steal(PyDict_New());
    // Returns null with the exception pending. The callers discard it.
    if (!d) return {};
    for (auto& [okey, inner] : outer) {
        PyRef di = PyRef::steal(PyDict_New());
        PyRef ok = PyRef::steal(PyLong_FromUnsignedLongLong(okey));
        // An outer entry whose dictionary or key cannot be built is skipped, and the other entries
        // are still written.
        if (!di || !ok) {
            discard_error();
            continue;
        }
        for (auto& [ikey, vec] : inner) {
            PyRef ik = PyRef::steal(PyLong_FromUnsignedLongLong(ikey));
            // Each vector is moved into its array, so the entries of `outer` are emptied.
            PyRef arr = adopt_as_array(std::move(vec));
            if (!ik || !arr || PyDict_SetItem(di.get(), ik.get(), arr.get()) < 0) discard_error();
        }
        if (PyDict_SetItem(d.get(), ok.get(), di.get()) < 0) discard_error();
    }
    return d;
}

// The mean of each track's values by track key; NaN for keys without a value.
util::ValueVec track_means(const std::unordered_map<std::uint64_t, util::ValueVec>& pvs) {
    std::uint64_t count = 0;
    // The output is indexed by key: keys {0, 3} give 4 entries, with entries 1 and 2 left as NaN.
    for (const auto& [key, pv] : pvs) count = std::max(count, key + 1);
    util::ValueVec out(count, std::numeric_limits<double>::quiet_NaN());
    for (const auto& [key, pv] : pvs) {
        // A one-entry vector is copied as it stands.
        if (pv.size() == 1) {  // the fixed model's one value, as the price gives it
            out[key] = pv[0];
            continue;
        }
        double sum = 0.0;
        for (double v : pv) sum += v;
        // An empty vector keeps NaN, which also avoids dividing by zero.
        if (!pv.empty()) out[key] = sum / static_cast<double>(pv.size());
    }
    return out;
}

}  // namespace

std::expected<void, model::ModelError> py_save_stats(std::uint32_t flags, ledger::Ledger& ledger, PyObject* py_state) {
    if (flags & ledger::FLAG_PV_VEC) {
        auto pv = ledger.pv_vec(0);
        if (!pv) return std::unexpected(model::ModelError(pv.error()));
        // The PV vector is copied before the array adopts it, so the ledger's own vector is left
        // in place.
        PyRef arr = adopt_as_array(util::ValueVec(**pv));
        if (arr) set_stat(py_state, "PV_VEC", arr.get());
        else discard_error();
    }
    if (flags & ledger::FLAG_CHOICES) {
        PyRef d = nested_dict(ledger.take_choices().by_event);
        if (d) set_stat(py_state, "CHOICES", d.get());
        else discard_error();
    }
    if (flags & ledger::FLAG_CASHFLOW) {
        PyRef d = nested_dict(ledger.take_cashflows());
        if (d) set_stat(py_state, "CASHFLOW", d.get());
        else discard_error();
    }
    // Written last, after the flags of the caller's word.
    if (flags & FLAG_TRACK_PVS) {
        PyRef arr = adopt_as_array(track_means(ledger.pvs_by_track()));
        if (arr) set_stat(py_state, "TRACK_PVS", arr.get());
        else discard_error();
    }
    return {};
}

namespace {

void release_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!stream) {
        discard_error();
        return;
    }
    // A stream that has already been released has a null release callback, so only the struct is
    // freed.
    if (stream->release) stream->release(stream);
    delete stream;
}

// One track's cashflows as a pyarrow RecordBatch read back from a C stream.
PyRef cashflow_batch(std::unordered_map<std::uint64_t, util::ValueVec>& by_event) {
    std::vector<std::uint64_t> index;
    std::vector<double> value;
    index.reserve(by_event.size());
    value.reserve(by_event.size());
    for (auto& [row, cf] : by_event) {
        // Each event contributes the first entry of its vector. An empty vector throws a C++
        // InternalError, not a Python exception.
        if (cf.empty()) throw InternalError("empty cashflow vector at event " + std::to_string(row));
        index.push_back(row);
        value.push_back(cf[0]);
    }
    // The stream is allocated on the heap so that the capsule's destructor can free it. If the
    // capsule cannot be made, it is freed here instead.
    auto* stream = new ArrowArrayStream(arrow::cashflow_stream(std::move(index), std::move(value)));
    PyRef capsule = PyRef::steal(PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule));
    if (!capsule) {
        stream->release(stream);
        delete stream;
        return {};
    }
    PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
    PyRef reader_cls = pa ? PyRef::steal(PyObject_GetAttrString(pa.get(), "RecordBatchReader")) : PyRef();
    PyRef reader = reader_cls ? PyRef::steal(PyObject_CallMethod(reader_cls.get(), "_import_from_c_capsule", "O",
                                                                 capsule.get()))
                              : PyRef();
    // Every failure along the import chain leaves a Python exception pending and returns null.
    if (!reader) return {};
    return PyRef::steal(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
}

}  // namespace

bool save_backtest_cashflow(ledger::Ledger& ledger, PyObject* py_state) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return false;
    auto cashflows = ledger.take_cashflows();
    for (auto& [track, by_event] : cashflows) {
        PyRef batch = cashflow_batch(by_event);
        // A failed batch ends the whole call with its exception pending, and "CASHFLOW" is not
        // written.
        if (!batch) return false;
        PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(track));
        if (!key || PyDict_SetItem(d.get(), key.get(), batch.get()) < 0) discard_error();
    }
    set_stat(py_state, "CASHFLOW", d.get());
    return true;
}

}  // namespace tamrix::python_module
