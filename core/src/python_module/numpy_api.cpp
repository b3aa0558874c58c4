/*
 * Moves values between engine vectors and NumPy arrays. Arrays over engine memory tie that
 * memory's lifetime to the array through a capsule set as the array's base, whose destructor
 * deletes the moved vector or drops a shared owner. Arrays from Python are either taken in place,
 * when only the caller reaches them, or copied. Defining the owner macro before the header makes
 * this unit hold NumPy's API table, which import_numpy fills before any other call here can work.
 */
#define TAMRIX_NUMPY_API_OWNER
#include "python_module/numpy_api.hpp"

#include <cstring>
#include <memory>

#include "python_module/gil.hpp"

namespace tamrix::python_module {

bool import_numpy() {
    // On failure the macro itself returns false from this function.
    import_array1(false);
    return true;
}

namespace {

template <class Vec>
void free_holder(PyObject* capsule) {
    delete static_cast<Vec*>(PyCapsule_GetPointer(capsule, "tamrix.values"));
}

template <class Vec>
PyRef adopt(Vec&& v, int typenum) {
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    // An empty vector may have a null data pointer, so an empty array gets storage of its own
    // instead.
    if (v.empty()) return PyRef::steal(PyArray_SimpleNew(1, dims, typenum));

    // The vector moves to the heap so its buffer stays where the array points; the holder is
    // released only once the capsule owns it, so an earlier failure deletes it.
    auto holder = std::make_unique<Vec>(std::move(v));
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, dims, typenum, holder->data()));
    if (!array) return {};
    PyRef capsule = PyRef::steal(PyCapsule_New(holder.get(), "tamrix.values", free_holder<Vec>));
    if (!capsule) return {};  // the array is dropped before the holder
    holder.release();
    // SetBaseObject steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return {};
    return array;
}

void free_keep(PyObject* capsule) {
    delete static_cast<std::shared_ptr<const void>*>(PyCapsule_GetPointer(capsule, "tamrix.shared"));
}

}  // namespace

PyRef read_only_array(const double* data, std::size_t n, std::shared_ptr<const void> keep) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    if (n == 0) return PyRef::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    // Same ownership steps as adopt, but the capsule holds a shared owner of memory the array only
    // reads.
    auto holder = std::make_unique<std::shared_ptr<const void>>(std::move(keep));
    // Without NPY_ARRAY_WRITEABLE: a write raises in NumPy, and so does asking for it.
    PyRef array = PyRef::steal(PyArray_New(&PyArray_Type, 1, dims, NPY_FLOAT64, nullptr, const_cast<double*>(data), 0,
                                           NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!array) return {};
    PyRef capsule = PyRef::steal(PyCapsule_New(holder.get(), "tamrix.shared", free_keep));
    if (!capsule) return {};
    holder.release();
    // SetBaseObject steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return {};
    return array;
}

std::shared_ptr<const void> hold_reference(PyRef obj) {
    // The deleter takes the interpreter lock itself, so the last owner may be engine work running
    // with the lock released.
    return std::shared_ptr<const void>(obj.release(), [](const void* o) {
        HoldGil gil;
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(o)));
    });
}

std::optional<expr::SharedValues> take_exclusive_float64(PyObject* obj, Py_ssize_t refs) {
    // The count must equal the caller's references: with refs = 2, any other binding makes it 3
    // and the array is not taken.
    if (!PyArray_CheckExact(obj) || Py_REFCNT(obj) != refs) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    // Owning its data and based on nothing, no other object can reach the memory.
    if (PyArray_NDIM(arr) != 1 || PyArray_TYPE(arr) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(arr) ||
        !PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr) || !PyArray_CHKFLAGS(arr, NPY_ARRAY_OWNDATA) ||
        PyArray_BASE(arr) != nullptr || PyArray_SIZE(arr) == 0)
        return std::nullopt;
    // Cleared so that Python code still holding the array cannot change values the engine now
    // shares.
    PyArray_CLEARFLAGS(arr, NPY_ARRAY_WRITEABLE);
    return expr::SharedValues{static_cast<const double*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr)),
                              hold_reference(PyRef::borrow(obj))};
}

PyRef adopt_as_array(util::ValueVec&& v) { return adopt(std::move(v), NPY_FLOAT64); }
PyRef adopt_as_array(std::vector<std::uint64_t>&& v) { return adopt(std::move(v), NPY_UINT64); }

namespace {

// An empty vector with room for n entries: `room`'s storage when it fits, or fresh.
util::ValueVec room_for(std::size_t n, util::ValueVec* room) {
    util::ValueVec out;
    // Reused only when its capacity lies from n to 2n: for n = 100 a capacity of 150 is taken, one
    // of 250 is left alone.
    if (room && room->capacity() >= n && room->capacity() / 2 <= n) {
        out = std::move(*room);
        out.clear();
    } else {
        out.reserve(n);
    }
    return out;
}

}  // namespace

std::optional<util::ValueVec> copy_float64_1d(PyObject* obj, util::ValueVec* room) {
    if (!PyArray_Check(obj)) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(PyArray_TYPE(arr), NPY_FLOAT64) ||
        !PyArray_ISNOTSWAPPED(arr))
        return std::nullopt;
    const auto n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const npy_intp stride = PyArray_STRIDE(arr, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    util::ValueVec out = room_for(n, room);
    // Contiguous aligned data copies in one pass; any other stride, negative included, is read
    // entry by entry through memcpy, which needs no alignment.
    if (stride == sizeof(double) && PyArray_ISALIGNED(arr)) {
        const auto* first = reinterpret_cast<const double*>(base);
        out.assign(first, first + n);
        return out;
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(&out[i], base + static_cast<npy_intp>(i) * stride, sizeof(double));
    return out;
}

std::optional<util::ValueVec> copy_bool_1d(PyObject* obj, util::ValueVec* room) {
    if (!PyArray_Check(obj)) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 1 || PyArray_TYPE(arr) != NPY_BOOL) return std::nullopt;
    const auto n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const npy_intp stride = PyArray_STRIDE(arr, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(arr));
    util::ValueVec out = room_for(n, room);
    // Any nonzero byte counts as true.
    for (std::size_t i = 0; i < n; ++i) out.push_back(base[static_cast<npy_intp>(i) * stride] != 0 ? 1.0 : 0.0);
    return out;
}

}  // namespace tamrix::python_module
