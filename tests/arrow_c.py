"""The Arrow C data interface structs, for tests that make or inspect them by hand."""
import collections
import ctypes
import itertools

import pyarrow as pa


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE), ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ARRAY_RELEASE), ("private_data", ctypes.c_void_p)]

# Release callbacks that count their calls. A consumer may move a struct before
# releasing it, so structs are told apart by their private_data, a fresh id.
RELEASED = collections.Counter()  # private_data -> calls of release
IDS = itertools.count(1)


@SCHEMA_RELEASE
def release_schema(p):
    RELEASED[p.contents.private_data] += 1
    p.contents.release = SCHEMA_RELEASE()


@ARRAY_RELEASE
def release_array(p):
    RELEASED[p.contents.private_data] += 1
    p.contents.release = ARRAY_RELEASE()


capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Producer:
    """An object offering the Arrow PyCapsule interface with a fixed result."""

    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __repr__(self):
        return f"Producer({type(self.result).__name__})"


def struct_of(rb):
    """The record batch as one struct array."""
    return pa.StructArray.from_arrays(rb.columns, names=rb.schema.names)


class CStructs:
    """Builds Arrow C structs by hand; `keep` holds everything they point to,
    since Python owns all their memory. Release callbacks only count."""

    # buffer pointer slots beyond n_buffers, so that a claimed n_buffers a little
    # too high still reads memory we own
    spare_buffer_slots = 0

    def __init__(self):
        self.keep = []

    def hold(self, obj):
        self.keep.append(obj)
        return obj

    def make_schema(self, fmt, name, children=(), dictionary=None):
        s = self.hold(ArrowSchema(format=fmt, name=name, n_children=len(children), release=release_schema,
                                  private_data=next(IDS)))
        if children:
            s.children = self.hold((ctypes.POINTER(ArrowSchema) * len(children))(*map(ctypes.pointer, children)))
        if dictionary is not None:
            s.dictionary = ctypes.pointer(dictionary)
        return s

    def make_array(self, length, buffers, offset=0, null_count=0, children=(), dictionary=None):
        a = self.hold(ArrowArray(length=length, offset=offset, null_count=null_count, n_buffers=len(buffers),
                                 n_children=len(children), release=release_array, private_data=next(IDS)))
        slots = [None if b is None else ctypes.addressof(self.hold(b)) for b in buffers]
        slots += [None] * self.spare_buffer_slots
        a.buffers = self.hold((ctypes.c_void_p * len(slots))(*slots))
        if children:
            a.children = self.hold((ctypes.POINTER(ArrowArray) * len(children))(*map(ctypes.pointer, children)))
        if dictionary is not None:
            a.dictionary = ctypes.pointer(dictionary)
        return a
