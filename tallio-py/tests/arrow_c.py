"""Hand-made Arrow C structs for the tests: arrays and streams with any buffers, offsets
and lengths, whose release callbacks count their calls, handed over as PyCapsules."""

import ctypes
import errno

c_int64 = ctypes.c_int64


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", c_int64),
    ("n_children", c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", c_int64),
    ("null_count", c_int64),
    ("offset", c_int64),
    ("n_buffers", c_int64),
    ("n_children", c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class ArrowArrayStream(ctypes.Structure):
    pass


GET_SCHEMA = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema)
)
GET_NEXT = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray)
)
# The message is returned as a bare pointer into a buffer the stream keeps (a c_char_p
# result would leak a copy at every call).
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))

ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", GET_LAST_ERROR),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

# Release calls by the private_data tag of each struct.
released = {}
_live = {}  # tag -> objects that must live as long as the struct
_next_tag = [1]


def _tag(keep):
    tag = _next_tag[0]
    _next_tag[0] += 1
    released[tag] = 0
    _live[tag] = keep
    return tag


def _drop(tag):
    """Forgets a struct and the children and dictionary its release releases with it."""
    released.pop(tag, None)
    for kept in _live.pop(tag, ()):
        if isinstance(kept, tuple) and len(kept) == 2 and isinstance(kept[1], int):
            _drop(kept[1])
        elif isinstance(kept, list):
            for item in kept:
                if isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], int):
                    _drop(item[1])


def _release(pointer):
    struct = pointer.contents
    tag = struct.private_data
    released[tag] += 1
    struct.release = None
    # As the C interface asks, the parent's release releases its children too.
    for kept in _live.pop(tag, ()):
        if isinstance(kept, tuple) and len(kept) == 2 and isinstance(kept[1], int):
            _drop(kept[1])
        elif isinstance(kept, list):
            for item in kept:
                if isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], int):
                    _drop(item[1])


RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))(_release)
RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))(_release)
RELEASE_STREAM = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))(_release)
_SCHEMA_NAME, _ARRAY_NAME, _STREAM_NAME = b"arrow_schema", b"arrow_array", b"arrow_array_stream"


def schema(fmt, children=(), dictionary=None, name=b"cells"):
    """A new ArrowSchema; returns (struct, tag)."""
    s = ArrowSchema()
    keep = [fmt, name]
    s.format, s.name, s.flags = fmt, name, 2
    if children:
        kids = (ctypes.POINTER(ArrowSchema) * len(children))(
            *[ctypes.pointer(c) for c, _ in children]
        )
        keep += [kids, children]
        s.n_children, s.children = len(children), kids
    if dictionary is not None:
        keep.append(dictionary)
        s.dictionary = ctypes.pointer(dictionary[0])
    tag = _tag(keep)
    s.release = ctypes.cast(RELEASE_SCHEMA, ctypes.c_void_p)
    s.private_data = tag
    return s, tag


def array(length, buffers, offset=0, null_count=0, children=(), dictionary=None, n_buffers=None):
    """A new ArrowArray over `buffers` (bytes, or None for a null pointer); returns
    (struct, tag)."""
    a = ArrowArray()
    keep = list(buffers)
    pointers = (ctypes.c_void_p * max(1, len(buffers)))()
    for i, b in enumerate(buffers):
        if b is not None:
            holder = (
                ctypes.create_string_buffer(b, len(b)) if len(b) else ctypes.create_string_buffer(1)
            )
            keep.append(holder)
            pointers[i] = ctypes.addressof(holder)
    keep.append(pointers)
    a.length, a.null_count, a.offset = length, null_count, offset
    a.n_buffers = len(buffers) if n_buffers is None else n_buffers
    a.buffers = pointers
    if children:
        kids = (ctypes.POINTER(ArrowArray) * len(children))(
            *[ctypes.pointer(c) for c, _ in children]
        )
        keep += [kids, children]
        a.n_children, a.children = len(children), kids
    if dictionary is not None:
        keep.append(dictionary)
        a.dictionary = ctypes.pointer(dictionary[0])
    tag = _tag(keep)
    a.release = ctypes.cast(RELEASE_ARRAY, ctypes.c_void_p)
    a.private_data = tag
    return a, tag


def capsule(struct, name):
    return _capsule_new(ctypes.addressof(struct), name, None)


class Producer:
    """Exports one hand-made array through __arrow_c_array__; `make` builds the
    (schema, array) pair afresh for each export, `tags` collects their tags."""

    def __init__(self, make):
        self.make = make
        self.tags = []
        self.structs = []

    def __arrow_c_array__(self, requested_schema=None):
        (s, s_tag), (a, a_tag) = self.make()
        self.tags += [s_tag, a_tag]
        self.structs.append((s, a))
        return capsule(s, _SCHEMA_NAME), capsule(a, _ARRAY_NAME)

    def release_counts(self):
        return [released[t] for t in self.tags]

    def forget(self):
        """Drops the release counts, once they have been looked at."""
        for t in self.tags:
            _drop(t)


class Stream:
    """Exports a stream of hand-made arrays through __arrow_c_stream__: `make_schema`
    builds the schema, `chunks` are callables that build each array; a chunk that is an
    int is an errno the producer fails with, its message `message`."""

    def __init__(self, make_schema, chunks, message=b"the producer ran out of rows"):
        self.make_schema, self.chunks, self.message = make_schema, chunks, message
        self.tags = []

    def __arrow_c_stream__(self, requested_schema=None):
        chunks = list(self.chunks)
        structs = []

        def get_schema(stream, out):
            if isinstance(self.make_schema, int):
                return self.make_schema
            s, tag = self.make_schema()
            self.tags.append(tag)
            structs.append(s)
            ctypes.memmove(out, ctypes.addressof(s), ctypes.sizeof(ArrowSchema))
            return 0

        def get_next(stream, out):
            if not chunks:
                out.contents.release = None
                return 0
            chunk = chunks.pop(0)
            if isinstance(chunk, int):
                return chunk
            a, tag = chunk()
            self.tags.append(tag)
            structs.append(a)
            ctypes.memmove(out, ctypes.addressof(a), ctypes.sizeof(ArrowArray))
            return 0

        message = ctypes.create_string_buffer(self.message)

        def get_last_error(stream):
            return ctypes.addressof(message)

        st = ArrowArrayStream()
        callbacks = (GET_SCHEMA(get_schema), GET_NEXT(get_next), GET_LAST_ERROR(get_last_error))
        st.get_schema, st.get_next, st.get_last_error = callbacks
        tag = _tag([callbacks, structs, st, message])
        self.tags.append(tag)
        st.release = ctypes.cast(RELEASE_STREAM, ctypes.c_void_p)
        st.private_data = tag
        return capsule(st, _STREAM_NAME)

    def release_counts(self):
        return [released[t] for t in self.tags]

    def forget(self):
        """Drops the release counts, once they have been looked at."""
        for t in self.tags:
            _drop(t)


def int32s(*values):
    return b"".join(v.to_bytes(4, "little", signed=True) for v in values)


def int64s(*values):
    return b"".join(v.to_bytes(8, "little", signed=True) for v in values)


def bits(*flags):
    out = bytearray((len(flags) + 7) // 8 or 1)
    for i, f in enumerate(flags):
        if f:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def view(text, buffer=0, offset=0):
    """One 16-byte string view: inline up to 12 bytes, else (size, prefix, buffer, offset)."""
    if len(text) <= 12:
        return len(text).to_bytes(4, "little") + text.ljust(12, b"\0")
    return (
        len(text).to_bytes(4, "little")
        + text[:4]
        + buffer.to_bytes(4, "little", signed=True)
        + offset.to_bytes(4, "little", signed=True)
    )


EINVAL, ENOMEM, EIO = errno.EINVAL, errno.ENOMEM, errno.EIO
