/*
 * Imports an Arrow record batch from a Python object through the Arrow C data interface.
 * import_record_batch first tries the object's __arrow_c_array__ method and unpacks the schema and
 * array capsules it returns; otherwise it requires a pyarrow RecordBatch and has it export into
 * structs on the stack. Both paths end in from_structs, which wraps each struct's release callback
 * so it runs with the pending Python exception set aside, then builds the batch and maps each
 * failure kind to a Python exception. Every failure returns nullopt with a Python exception set.
 */
#include "python_module/pybatch.hpp"

#include <cstring>
#include <new>
#include <string>

#include "python_module/interrupt.hpp"
#include "python_module/pyerror.hpp"
#include "python_module/pyref.hpp"

namespace tamrix::python_module {

namespace {

// pyarrow's ArrowInvalid (a ValueError) when pyarrow is importable, else ValueError.
void raise_malformed(const std::string& detail) {
    PyRef lib = PyRef::steal(PyImport_ImportModule("pyarrow.lib"));
    PyRef type = lib ? PyRef::steal(PyObject_GetAttrString(lib.get(), "ArrowInvalid")) : PyRef();
    // type is empty whether the import or the attribute lookup failed, so this single discard
    // clears either error before the new exception is set.
    if (!type) discard_error();
    PyErr_SetString(type ? type.get() : PyExc_ValueError, detail.c_str());
}

// The struct behind a capsule, checked by name; the capsule keeps its memory.
void* capsule_pointer(PyObject* cap, const char* expected) {
    // The exact check rejects capsule subclasses as well as any other object.
    if (!PyCapsule_CheckExact(cap)) {
        PyErr_SetString(PyExc_TypeError, cannot_convert(cap, "PyCapsule").c_str());
        return nullptr;
    }
    const char* name = PyCapsule_GetName(cap);
    if (!name) {
        // PyCapsule_GetName returns null both on error and for an unnamed capsule; the name
        // message is set only when no error is already pending.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Expected schema PyCapsule to have name set.");
        return nullptr;
    }
    if (std::strcmp(name, expected) != 0) {
        PyErr_Format(PyExc_ValueError, "Expected name '%s' in PyCapsule, instead got '%s'", expected, name);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap, name);
}

// A producer's release callback may run Python code (e.g. a callback written
// with ctypes), which must not meet the call's pending exception: the batch is
// often released after the error that ends the call has been set. Each base
// struct's release is wrapped to set the exception aside while it runs.
template <class S>
struct OriginalRelease {
    void (*release)(S*);
    void* private_data;
};

template <class S>
void release_keeping_error(S* s) {
    // The producer's own callback and private data go back into the struct before the call, so it
    // sees the fields it set; the wrapper record is freed first.
    auto* original = static_cast<OriginalRelease<S>*>(s->private_data);
    s->release = original->release;
    s->private_data = original->private_data;
    delete original;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // PyErr_Fetch clears the indicator, so the callback runs with no exception pending; whatever
    // it leaves is dropped before the saved exception is put back.
    PyErr_Fetch(&type, &value, &tb);
    s->release(s);
    discard_error();  // a release callback has no way to report an error
    PyErr_Restore(type, value, tb);
}

template <class S>
void keep_error_on_release(S& s) {
    // A struct with a null release is already released and is left unwrapped.
    if (!s.release) return;
    auto* original = new (std::nothrow) OriginalRelease<S>{s.release, s.private_data};
    // If the record cannot be allocated, the struct keeps its own unwrapped callback and the
    // import still goes on.
    if (!original) return;
    s.private_data = original;
    s.release = &release_keeping_error<S>;
}

std::optional<arrow::RecordBatch> from_structs(ArrowSchema schema, ArrowArray array) {
    // Both structs are wrapped before from_struct, so any later release of them goes through the
    // wrapper.
    keep_error_on_release(schema);
    keep_error_on_release(array);
    auto batch = arrow::RecordBatch::from_struct(schema, array);
    if (batch) return std::move(*batch);
    // NotStruct maps to TypeError, NullRows to ValueError and Malformed to ArrowInvalid or
    // ValueError, using pyarrow's messages for the first two.
    switch (batch.error().kind) {
        case arrow::BatchFailure::NotStruct:
            PyErr_SetString(PyExc_TypeError, "Expected Struct type from __arrow_c_array.");
            break;
        case arrow::BatchFailure::NullRows:
            PyErr_SetString(PyExc_ValueError,
                            "Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
            break;
        case arrow::BatchFailure::Malformed:
            raise_malformed("Invalid Arrow C data: " + batch.error().detail);
            break;
    }
    return std::nullopt;
}

std::optional<arrow::RecordBatch> from_capsules(PyObject* method) {
    // A failing call leaves the exception raised by __arrow_c_array__ pending.
    PyRef result = PyRef::steal(PyObject_CallNoArgs(method));
    if (!result) return std::nullopt;
    if (!PyTuple_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, "Expected __arrow_c_array__ to return a tuple.");
        return std::nullopt;
    }
    if (PyTuple_GET_SIZE(result.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "Expected __arrow_c_array__ to return a tuple of two capsules.");
        return std::nullopt;
    }
    // Item 0 must be named "arrow_schema" and item 1 "arrow_array"; if the array capsule is
    // rejected, the schema has not been moved out and its capsule still releases it.
    auto* schema = static_cast<ArrowSchema*>(capsule_pointer(PyTuple_GET_ITEM(result.get(), 0), "arrow_schema"));
    if (!schema) return std::nullopt;
    auto* array = static_cast<ArrowArray*>(capsule_pointer(PyTuple_GET_ITEM(result.get(), 1), "arrow_array"));
    if (!array) return std::nullopt;

    // Move the structs out: a struct whose release is null is not released again
    // by the capsule's destructor.
    ArrowSchema s = *schema;
    ArrowArray a = *array;
    // Nulling release after copying hands ownership to the copies, so only from_structs' path
    // releases the data.
    schema->release = nullptr;
    array->release = nullptr;
    return from_structs(s, a);
}

std::string module_and_name(PyObject* obj) {
    // The type's __module__ is used when it is a str, else "builtins", giving e.g. "builtins.dict"
    // for a dict.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyRef mod = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    const char* m = mod && PyUnicode_Check(mod.get()) ? PyUnicode_AsUTF8(mod.get()) : nullptr;
    if (!m) discard_error();
    return std::string(m ? m : "builtins") + "." + type_name_of(obj);
}

}  // namespace

std::optional<arrow::RecordBatch> import_record_batch(PyObject* obj) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "__arrow_c_array__"));
    if (method) return from_capsules(method.get());
    // Only AttributeError means the method is absent; any other error raised while looking it up
    // is returned as is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    discard_error();

    PyRef lib = PyRef::steal(PyImport_ImportModule("pyarrow.lib"));
    PyRef cls = lib ? PyRef::steal(PyObject_GetAttrString(lib.get(), "RecordBatch")) : PyRef();
    // When pyarrow.lib cannot be imported, cls stays empty, is_batch is 0 and the TypeError below
    // is raised.
    if (!cls) discard_error();
    const int is_batch = cls ? PyObject_IsInstance(obj, cls.get()) : 0;
    if (is_batch < 0) return std::nullopt;
    if (is_batch == 0) {
        const std::string msg = "Expected instance of pyarrow.lib.RecordBatch, got " + module_and_name(obj);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return std::nullopt;
    }

    // Zero-initialised so that both release pointers stay null unless _export_to_c fills them; on
    // failure only filled structs are released.
    ArrowSchema schema{};
    ArrowArray array{};
    // The addresses go as unsigned integers, the array's first and the schema's second.
    PyRef done = PyRef::steal(PyObject_CallMethod(obj, "_export_to_c", "KK",
                                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&array)),
                                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&schema))));
    if (!done) {
        if (schema.release) schema.release(&schema);
        if (array.release) array.release(&array);
        return std::nullopt;
    }
    return from_structs(schema, array);
}

}  // namespace tamrix::python_module
