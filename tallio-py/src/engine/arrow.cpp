// Arrow columns in and out: the arrow_functions table of tallio._engine, and the
// column type that hands tallio's output to any Arrow library.
//
// Input arrives as PyCapsules of the Arrow C data interface ("arrow_array_stream", or
// an "arrow_schema" and "arrow_array" pair). Their structs are moved out of the
// capsules and released exactly once, whatever happens. The work runs with the GIL
// released, over the producer's buffers and memory of our own.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../class_support.hpp"
#include "arrow_c.hpp"
#include "arrow_import.hpp"
#include "audit_run.hpp"
#include "engine.hpp"
#include "kernels.hpp"

namespace tallio::py::engine {
namespace {

namespace ar = tallio::arrow;

constexpr const char* column_doc =
    "An Arrow column made by tallio.arrow: export it with the Arrow PyCapsule interface\n"
    "(__arrow_c_stream__, __arrow_c_array__), e.g. pyarrow.chunked_array(column).";
// CPython cuts the text before "--" off as the signature that inspect.signature() shows, and the
// rest is __doc__, so the first line must keep this exact shape.
constexpr const char* run_doc =
    "arrow_run(operation, source, fields, threads, /)\n--\n\n"
    "Runs operation 0 (store_form), 1 (key) or 2 (parse, with a list of field names) over an\n"
    "Arrow stream capsule or a (schema capsule, array capsule) pair, on up to `threads`\n"
    "threads (0: the CPUs this process may run on).";
constexpr const char* fields_doc =
    "arrow_parse_fields()\n--\n\nThe parse fields as (name, in the default set) pairs, in order.";
constexpr const char* column_type_doc = "arrow_column_type()\n--\n\nThe type of output columns.";

// The payload of an output column: its type and chunks, shared with its exports.
struct ColumnPayload {
  // Its format also tells column_repr which kind of column this is. The shared pointers let an
  // export outlive the Python object it came from.
  std::shared_ptr<const ar::Field> field;
  // May be empty: column_length then gives 0.
  std::vector<std::shared_ptr<const ar::Node>> chunks;
};

// Capsules: each owns a heap struct and releases it (if the consumer did not move it)
// when the capsule dies.
template <class Struct>
void capsule_destructor(PyObject* capsule, const char* name) noexcept {
  // The name must match the one given to PyCapsule_New, or this returns null with an exception
  // set. That exception is cleared, since a destructor has no caller to report it to.
  auto* raw = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (raw == nullptr) {
    PyErr_Clear();
    return;
  }
  // By the Arrow convention a consumer that moves the struct out sets release to null, which
  // leaves only the heap struct to delete. Otherwise release first gives up what the struct refers
  // to; it does not free the struct itself.
  if (raw->release != nullptr) raw->release(raw);
  delete raw;
}
void schema_capsule_destructor(PyObject* capsule) noexcept {
  capsule_destructor<ArrowSchema>(capsule, "arrow_schema");
}
void array_capsule_destructor(PyObject* capsule) noexcept {
  capsule_destructor<ArrowArray>(capsule, "arrow_array");
}
void stream_capsule_destructor(PyObject* capsule) noexcept {
  capsule_destructor<ArrowArrayStream>(capsule, "arrow_array_stream");
}

// Makes the struct, has `fill` export into it and wraps it in a capsule. Until the capsule exists
// the unique_ptr owns the struct. PyCapsule_New keeps the `name` pointer without copying the text,
// so it must outlive the capsule; the callers pass string literals.
template <class Struct, class Fill>
Outcome<Ref> new_capsule(const char* name, PyCapsule_Destructor destructor, Fill&& fill) {
  auto raw = std::make_unique<Struct>();
  // Null means there is nothing to release, which is what the failure path below and the capsule's
  // destructor test for.
  raw->release = nullptr;
  fill(raw.get());
  Ref capsule = Ref::steal(PyCapsule_New(raw.get(), name, destructor));
  if (!capsule) {
    // No capsule means no destructor will run, so the exported contents are released here and the
    // unique_ptr frees the struct. The Python error is taken first, before the release callback
    // runs.
    Error error = Error::fetch();
    if (raw->release != nullptr) raw->release(raw.get());
    return error;
  }
  static_cast<void>(raw.release());  // the capsule owns it now
  return capsule;
}

Outcome<Ref> schema_capsule(const ar::Field& field) {
  return new_capsule<ArrowSchema>("arrow_schema", schema_capsule_destructor,
                                  [&](ArrowSchema* s) { ar::export_schema(field, s); });
}

// Methods of the column type

PyObject* column_arrow_c_schema(PyObject* self, PyObject*) noexcept {
  return frame(
      [&]() -> Outcome<Ref> { return schema_capsule(*payload_of<ColumnPayload>(self).field); });
}

// `requested_schema` is accepted and not acted on: the interface lets a producer
// give its own type, which the consumer then casts if it must.
// `format` is "|O:" and the method's name.
Outcome<Done> bind_requested_schema(const char* format, PyObject* args, PyObject* kwargs) {
  // The parser only reads this array; the const_cast below is there for its char** parameter.
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested = nullptr;
  // Without arguments there is nothing to bind. Otherwise the parse serves only to reject wrong
  // calls: a second positional argument or an unknown keyword raises TypeError, while the one
  // value accepted is dropped.
  if ((args != nullptr && PyTuple_Size(args) > 0) || kwargs != nullptr) {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     &requested)) {
      return Error::fetch();
    }
  }
  return Done{};
}

// Joins the chunks into one node, then exports type and data as two separate capsules. Chunks of
// 2, 3 and 4 cells come out as one array of 9. `column` refers into `self`, which the caller keeps
// alive during the call, also while the GIL is released.
PyObject* column_arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto bound = bind_requested_schema("|O:__arrow_c_array__", args, kwargs);
    if (!bound) return bound.error();
    const ColumnPayload& column = payload_of<ColumnPayload>(self);
    std::shared_ptr<const ar::Node> node;
    {
      // Only C++ data may be touched in this block. It closes before the capsules are made,
      // because those calls need the GIL again.
      const GilReleased released;
      node = ar::concatenate(*column.field, column.chunks);
    }
    auto schema = schema_capsule(*column.field);
    if (!schema) return schema.error();
    auto array = new_capsule<ArrowArray>("arrow_array", array_capsule_destructor,
                                         [&](ArrowArray* a) { ar::export_array(node, a); });
    // On this return `schema` still owns its capsule, whose destructor releases the exported
    // schema.
    if (!array) return array.error();
    Ref pair = Ref::steal(PyTuple_New(2));
    if (!pair) return Error::api_failed();
    // PyTuple_SetItem takes over the reference, hence release(): the pair becomes the owner of
    // both capsules, and the Refs must not drop them again.
    PyTuple_SetItem(pair.get(), 0, schema->release());
    PyTuple_SetItem(pair.get(), 1, array->release());
    return pair;
  });
}

// Hands over the shared field and chunks as they are, so unlike the array export it joins nothing
// and keeps the GIL throughout.
PyObject* column_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto bound = bind_requested_schema("|O:__arrow_c_stream__", args, kwargs);
    if (!bound) return bound.error();
    const ColumnPayload& column = payload_of<ColumnPayload>(self);
    return new_capsule<ArrowArrayStream>(
        "arrow_array_stream", stream_capsule_destructor,
        [&](ArrowArrayStream* s) { ar::export_stream(column.field, column.chunks, s); });
  });
}

// The length in cells, summed afresh on each call: chunks of 3 and 4 cells give 7. Both len() and
// repr() use it.
std::int64_t column_length(const ColumnPayload& column) noexcept {
  std::int64_t length = 0;
  for (const auto& chunk : column.chunks) length += chunk->length;
  return length;
}

Py_ssize_t column_len(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(column_length(payload_of<ColumnPayload>(self)));
}

PyObject* column_repr(PyObject* self) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const ColumnPayload& column = payload_of<ColumnPayload>(self);
    // "+s" is Arrow's format string for a struct. Every other format is shown as large_string, so
    // an output column of a further type would need a case here.
    const std::string kind = column.field->format == "+s" ? "struct" : "large_string";
    return new_str("<tallio.arrow.ArrowColumn " + kind + ", " +
                   std::to_string(column_length(column)) + " cells in " +
                   std::to_string(column.chunks.size()) + " chunks>");
  });
}

// The flags must agree with each function's parameters, since function_cast hides a mismatch from
// the compiler: METH_KEYWORDS functions take a third argument, the keyword dict, which is null
// when no keywords are passed.
PyMethodDef column_methods[] = {
    {"__arrow_c_schema__", function_cast<PyCFunction>(column_arrow_c_schema), METH_NOARGS,
     "__arrow_c_schema__($self)\n--\n\nThe column's type as an \"arrow_schema\" capsule."},
    {"__arrow_c_array__", function_cast<PyCFunction>(column_arrow_c_array),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "The column as one array: (\"arrow_schema\", \"arrow_array\") capsules. Chunks are joined."},
    {"__arrow_c_stream__", function_cast<PyCFunction>(column_arrow_c_stream),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The column as an \"arrow_array_stream\" capsule, one array per chunk."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// The payload type named in the dealloc slot must be the one that basicsize in column_spec is
// computed from.
PyType_Slot column_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_doc, const_cast<char*>(column_doc)},
    {Py_tp_new, slot_cast(no_constructor)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<ColumnPayload>)},
    {Py_tp_methods, column_methods},
    {Py_tp_repr, slot_cast(column_repr)},
    {Py_sq_length, slot_cast(column_len)},
    {0, nullptr},  // sentinel
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type.
PyType_Spec column_spec = {
    .name = "tallio.arrow.ArrowColumn",
    .basicsize = static_cast<int>(sizeof(Instance<ColumnPayload>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = column_slots,
};

PyTypeObject* column_type_object = nullptr;

Outcome<PyTypeObject*> column_type() noexcept {
  return type_from_spec(column_spec, column_type_object);
}

// Input

// The error of a failed stream call: the producer's own message, as MemoryError for
// ENOMEM, OSError for EIO, ValueError otherwise.
Error stream_error(ArrowArrayStream* stream, int code) {
  // The text belongs to the stream and lasts only until the next call on it or its release, so it
  // is copied into `message` at once. A null or empty text falls back to the system's words for
  // `code`.
  const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  std::string message = text != nullptr && *text != '\0'
                            ? std::string(text)
                            : "the Arrow stream failed: " + std::string(std::strerror(code));
  PyObject* type = code == ENOMEM ? PyExc_MemoryError
                   : code == EIO  ? PyExc_OSError
                                  : PyExc_ValueError;
  return Error::raise(type, std::move(message));
}

Error input_error(const ar::InputError& error) {
  return Error::raise(
      error.kind == ar::InputError::Kind::unsupported_type ? PyExc_TypeError : PyExc_ValueError,
      error.message);
}

// Borrows the struct inside a capsule without taking it, so the capsule must stay alive until the
// caller has moved the struct out. PyCapsule_IsValid is false without setting an exception, both
// for a wrong name and for an object that is no capsule, so one TypeError covers both. A null
// release marks a struct already moved out: passing the same capsule twice raises ValueError the
// second time.
template <class Struct>
Outcome<Struct*> capsule_pointer(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) {
    return Error::raise(PyExc_TypeError, std::string("expected a PyCapsule named '") + name + "'");
  }
  auto* raw = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (raw == nullptr) return Error::fetch();
  if (raw->release == nullptr) {
    return Error::raise(PyExc_ValueError,
                        std::string("the ") + name + " capsule was already consumed");
  }
  return raw;
}

// Reads one array against the schema in `in`, which must have been filled and read by read_schema
// first. Each chunk starts as a copy of `type`, so `type` stays unchanged for the next one. The
// array is kept beside its column because the column is read later, over the producer's buffers.
// On an error nothing is added.
Outcome<Done> add_chunk(Imported& in, ar::ImportedArray array, const ar::Column& type) {
  ar::Column column = type;
  if (auto error = ar::read_array(*array.get(), *in.schema.get(), column))
    return input_error(*error);
  in.arrays.push_back(std::move(array));
  in.chunks.push_back(std::move(column));
  return Done{};
}

Outcome<Done> read_schema(Imported& in, ar::Column& type) {
  bool one_field_table = false;
  if (auto error = ar::read_type(*in.schema.get(), type, one_field_table))
    return input_error(*error);
  // For a table of one field the column's name is on the child, not on the struct around it: a
  // table with the single column "city" gives "city". Arrow allows a null name, and then in.name
  // stays as it was.
  const ArrowSchema* named = in.schema.get();
  if (one_field_table && named->n_children == 1) named = named->children[0];
  if (named->name != nullptr) in.name = named->name;
  return Done{};
}

}  // namespace

Outcome<Ref> new_arrow_column(std::shared_ptr<const ar::Field> field,
                              std::vector<std::shared_ptr<const ar::Node>> chunks) {
  return new_instance(column_type(), ColumnPayload{std::move(field), std::move(chunks)});
}

// Fills `in` from either kind of source; arrow_run and audit_add_arrow both start here. Chunks are
// appended, so `in` should be fresh, and after an error it may be partly filled and is to be
// dropped. Needs the GIL, which it gives up around the producer's callbacks.
Outcome<Done> import_source(PyObject* source, Imported& in) {
  ar::Column& type = in.type;
  if (PyTuple_Check(source)) {
    if (PyTuple_Size(source) != 2) {
      return Error::raise(PyExc_TypeError, "expected an (arrow_schema, arrow_array) capsule pair");
    }
    auto schema = capsule_pointer<ArrowSchema>(PyTuple_GetItem(source, 0), "arrow_schema");
    if (!schema) return schema.error();
    auto array = capsule_pointer<ArrowArray>(PyTuple_GetItem(source, 1), "arrow_array");
    if (!array) return array.error();
    // Both capsules have been checked by now, so a bad second one leaves the first unconsumed.
    // Both structs are then taken before the type is read, so that each has an owner even if
    // read_schema refuses the type.
    in.schema = ar::ImportedSchema::take(*schema);
    ar::ImportedArray owned = ar::ImportedArray::take(*array);
    auto read = read_schema(in, type);
    if (!read) return read;
    return add_chunk(in, std::move(owned), type);
  }
  auto raw = capsule_pointer<ArrowArrayStream>(source, "arrow_array_stream");
  if (!raw) return raw.error();
  // Owns the stream until this function returns. The arrays drawn from it live on in `in`, as
  // Arrow gives them a lifetime independent of their stream's.
  ar::ImportedStream stream = ar::ImportedStream::take(*raw);
  ArrowArrayStream* s = stream.get();
  int code;
  {
    const GilReleased released;  // a producer may need the GIL on a thread of its own
    code = s->get_schema(s, in.schema.fill());
  }
  // Outside the block above because raising the error needs the GIL. The same goes for get_next
  // below.
  if (code != 0) return stream_error(s, code);
  auto read = read_schema(in, type);
  if (!read) return read;
  for (;;) {
    // A fresh array for each round, as the last one was moved into `in`. A stream of two chunks
    // takes three calls of get_next: the third succeeds but leaves the array released, which ends
    // the loop.
    ar::ImportedArray array;
    {
      const GilReleased released;
      code = s->get_next(s, array.fill());
    }
    if (code != 0) return stream_error(s, code);
    if (array.released()) break;  // the end of the stream
    auto added = add_chunk(in, std::move(array), type);
    if (!added) return added;
  }
  return Done{};
}

namespace {

// The module functions

PyObject* arrow_run(PyObject*, PyObject* args) noexcept {
  return frame([&]() -> Outcome<Ref> {
    int operation = 0;
    PyObject* source = nullptr;
    PyObject* field_names = nullptr;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "iOOI:arrow_run", &operation, &source, &field_names, &threads)) {
      return Error::fetch();
    }
    // The number is cast to ar::Operation below without another check, so this range must keep
    // step with that enum.
    if (operation < 0 || operation > 2) return Error::raise(PyExc_ValueError, "unknown operation");
    // Filled for parse only, in the order of the list, and a name given twice is entered twice;
    // for the other operations field_names is not looked at. All names are resolved before the
    // source is imported, so an unknown one leaves the capsules unconsumed.
    std::vector<const ar::ParseField*> fields;
    if (operation == 2) {
      if (!PyList_Check(field_names)) return Error::raise(PyExc_TypeError, "fields must be a list");
      for (Py_ssize_t i = 0; i < PyList_Size(field_names); ++i) {
        auto name = utf8_of(PyList_GetItem(field_names, i));
        if (!name) return name.error();
        const ar::ParseField* found = nullptr;
        for (const ar::ParseField& f : ar::parse_fields()) {
          // Keeps the address of the entry beyond this loop, so parse_fields() must refer to
          // storage that outlives the call.
          if (f.name == *name) found = &f;
        }
        if (found == nullptr) return Error::raise(PyExc_ValueError, "unknown field " + *name);
        fields.push_back(found);
      }
      // A struct of no fields would have no length to carry.
      if (fields.empty()) return Error::raise(PyExc_ValueError, "parse needs at least one field");
    }
    Imported in;
    auto imported = import_source(source, in);
    if (!imported) return imported.error();
    // The module's workers, for a column worth splitting (looked up with the GIL held).
    std::int64_t cells = 0;
    for (const ar::Column& chunk : in.chunks) cells += chunk.length;
    Workers* workers = nullptr;
    // Splitting needs at least two threads' worth of cells. Below that, or with threads == 1, run
    // gets a null pool and the thread count just as the caller gave it, which may be 0. A 0 passes
    // this test and is turned into a real count by threads_for.
    if (cells >= 2 * ar::min_cells_per_thread && threads != 1) {
      workers = &shared_workers();
      threads = threads_for(threads);
    }
    // Carries the fault out of the block below, where no Python exception can be raised without
    // the GIL; empty means none was found.
    std::string malformed;
    ar::Output output;
    {
      const GilReleased released;
      output = ar::run(static_cast<ar::Operation>(operation), fields, in.type, in.chunks, in.name,
                       workers, threads, malformed);
    }
    if (!malformed.empty()) return Error::raise(PyExc_ValueError, malformed);
    return new_arrow_column(output.field, std::move(output.chunks));
  });
}

PyObject* arrow_parse_fields(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    const auto fields = ar::parse_fields();
    return new_list(fields.size(), [&](std::size_t i) -> Outcome<Ref> {
      auto name = new_str(fields[i].name);
      if (!name) return name.error();
      Ref pair = Ref::steal(PyTuple_New(2));
      if (!pair) return Error::api_failed();
      PyTuple_SetItem(pair.get(), 0, name->release());
      PyTuple_SetItem(pair.get(), 1, new_bool(fields[i].by_default).release());
      return pair;
    });
  });
}

PyObject* arrow_column_type(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto type = column_type();
    if (!type) return type.error();
    // The caller gets a reference of its own, and the one behind column_type_object stays in place
    // for later calls.
    return Ref::borrow(reinterpret_cast<PyObject*>(*type));
  });
}

}  // namespace

// Outside the unnamed namespace, so that other sources of the module can link to the table.
PyMethodDef arrow_functions[] = {
    {"arrow_run", function_cast<PyCFunction>(arrow_run), METH_VARARGS, run_doc},
    {"arrow_parse_fields", function_cast<PyCFunction>(arrow_parse_fields), METH_NOARGS, fields_doc},
    {"arrow_column_type", function_cast<PyCFunction>(arrow_column_type), METH_NOARGS,
     column_type_doc},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

}  // namespace tallio::py::engine
