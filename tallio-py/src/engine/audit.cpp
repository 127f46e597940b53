// The Audit type of tallio._engine (the native state that tallio.cli.audit.Audit holds) and
// its report as plain data keyed by the core's names; the audit_functions table beside it:
// what clean says of each cell, and how many workers a call uses.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../class_support.hpp"
#include "../convert.hpp"
#include "../frame.hpp"
#include "audit_run.hpp"
#include "engine.hpp"
#include "tallio/clean_fields.hpp"
#include "tallio/parse.hpp"

namespace tallio::py::engine {

// Makes one AuditState per worker, so that workers can count without sharing counts, and a single
// memory budget that all of them draw on. A `memory` of 0 picks the default budget.
AuditRun::AuditRun(std::size_t limit, unsigned threads, std::size_t memory)
    : limit_(limit), threads_(threads_for(threads)) {
  auto budget =
      std::make_shared<MemoryBudget>(memory == 0 ? MemoryBudget::default_bytes() : memory);
  parts_.reserve(threads_);
  for (unsigned w = 0; w < threads_; ++w) parts_.emplace_back(limit, budget);
  // Part 0 is the one whose head_keys() start_watch later hands to the other parts.
  parts_[0].keep_head();
}

// Takes effect once. After settle() it must do nothing, since parts_ is empty by then and
// parts_[0] would not exist.
void AuditRun::start_watch() {
  if (watching_ || merged_) return;
  watching_ = true;
  const std::shared_ptr<const WatchedKeys> keys = parts_[0].head_keys();
  // Starts at 1 because part 0 supplied the keys; with a single worker there is nobody to tell.
  for (std::size_t w = 1; w < parts_.size(); ++w) parts_[w].watch(keys);
}

// Ends one feed, in either phase. While counting it flushes every worker's part; after settle() it
// gathers what each worker's second reading found into found_.
void AuditRun::end_feed() {
  if (!merged_) {
    for (AuditState& part : parts_) part.flush();
    return;
  }
  for (ExampleReading& reading : readings_) {
    found_->merge(std::move(reading));
    // The reading was just moved from, so it is replaced by a copy of the empty one before the
    // next feed uses it.
    reading = *blank_;
  }
  taken_ = false;  // rows found since the report was last read out go in at the next
}

// Turns the run from counting to the second reading. The parts are merged into the first, which
// then becomes merged_. A later call changes nothing and only answers whether rows are still
// wanted.
bool AuditRun::settle(Workers& workers) {
  if (merged_) return wants_examples();
  merge_states(parts_, workers, threads_);
  parts_[0].settle();
  // Moved out before parts_ is cleared, which would otherwise destroy the merged counts along with
  // the rest.
  merged_.emplace(std::move(parts_[0]));
  parts_.clear();
  found_.emplace(*merged_);
  // Copied while found_ has seen no cells, so it can serve as the empty reading for every worker
  // and every later feed.
  blank_.emplace(*found_);
  for (unsigned w = 0; w < threads_; ++w) readings_.emplace_back(*blank_);
  return wants_examples();
}

// False before settle(), when merged_ is still empty, and false again once found_ has every row it
// was looking for.
bool AuditRun::wants_examples() const noexcept {
  return merged_ && merged_->wants_examples() && found_ && !found_->complete();
}

// Needs a settled run, as it dereferences merged_ without a test. The rows found so far are taken
// in at most once, until end_feed clears taken_ after another feed.
const AuditState& AuditRun::result() {
  if (!taken_ && found_) {
    merged_->take(std::move(*found_));
    taken_ = true;
  }
  return *merged_;
}

namespace {
PyTypeObject* audit_type_object = nullptr;  // made by add_audit_type
}  // namespace

// The way from a Python object to its run: it checks the type and state and returns a lease that
// the caller keeps for the whole call.
Outcome<AuditLease> audit_run_of(PyObject* object) {
  // The exact type is compared before payload_of treats the memory as an AuditObject. The null
  // test covers calls made before add_audit_type has run.
  if (audit_type_object == nullptr || Py_TYPE(object) != audit_type_object) {
    return Error::raise(PyExc_TypeError, "the audit must be a tallio._engine.Audit");
  }
  AuditObject& audit = payload_of<AuditObject>(object);
  // Methods such as add and settle release the GIL while they work, so another Python thread can
  // arrive here with the same object.
  if (audit.busy) return Error::raise(PyExc_RuntimeError, "the audit is in use by another call");
  // report, wants_examples and the settled attribute come through here as well, so a failed audit
  // can neither be fed nor read out.
  if (audit.failed) {
    return Error::raise(PyExc_ValueError,
                        "a read into the audit failed part way: its counts are not whole");
  }
  return AuditLease(audit);
}

// Accepts 0 up to the largest 64-bit unsigned value. The signed conversion comes first because it
// tells the sign even of numbers too large for it.
Outcome<std::uint64_t> whole_number_of(PyObject* value, const char* what) {
  if (!PyLong_Check(value)) {
    return Error::raise(PyExc_TypeError, std::string(what) + " must be an int");
  }
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (PyErr_Occurred()) return Error::fetch();
  // -5 arrives as small = -5 with no overflow, and a huge negative number as overflow -1; both get
  // the same ValueError.
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    return Error::raise(PyExc_ValueError, std::string(what) + " must not be negative");
  }
  if (overflow == 0) return static_cast<std::uint64_t>(small);
  // Reached only above the signed range: 2^63 converts here, while 2^64 sets Python's
  // OverflowError, which is passed on.
  const unsigned long long large = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred()) return Error::fetch();
  return static_cast<std::uint64_t>(large);
}

// To be called before result(), which assumes that settle() has run.
Outcome<Done> check_settled(const AuditRun& run) {
  if (!run.settled()) {
    return Error::raise(PyExc_ValueError, "the audit is still counting: settle it first");
  }
  return Done{};
}

// The row of each cell: `rows` is the first one's (the others follow) or a list of them.
Outcome<std::vector<std::uint64_t>> rows_of(PyObject* rows, std::size_t count) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(count);
  // With rows = 10 and three cells the numbers are 10, 11 and 12.
  if (PyLong_Check(rows)) {
    const unsigned long long first = PyLong_AsUnsignedLongLong(rows);
    if (PyErr_Occurred()) return Error::fetch();
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
  }
  // The lengths must agree, since audit_add reads one row number for each cell by the same index.
  if (!PyList_Check(rows) || static_cast<std::size_t>(PyList_Size(rows)) != count) {
    return Error::raise(PyExc_ValueError, "rows is a first row number or one number per cell");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long long row =
        PyLong_AsUnsignedLongLong(PyList_GetItem(rows, static_cast<Py_ssize_t>(i)));
    // The value alone cannot show a failure, so the error state is asked after each item. A
    // negative or non-int row ends the call here.
    if (PyErr_Occurred()) return Error::fetch();
    numbers.push_back(row);
  }
  return numbers;
}

namespace {

// worker_threads() -> how many workers a call uses (TALLIO_THREADS, else every CPU allowed)
PyObject* worker_threads(PyObject*, PyObject*) noexcept {
  // 0 asks for the default number, the same request audit_new makes for its run.
  return frame([&]() -> Outcome<Ref> { return new_int(threads_for(0)); });
}

Outcome<Ref> text(std::string_view utf8) noexcept { return new_str_replacing(utf8); }

// The fourteen digits of a GTIN's number.
std::array<char, 14> gtin_digits(std::uint64_t value) noexcept {
  std::array<char, 14> digits{};
  // Fills from the last digit back, so short numbers get leading zeros: 5012345678900 becomes
  // 05012345678900. The test comes before the decrement, so i runs from 13 to 0 without wrapping
  // below zero.
  for (std::size_t i = digits.size(); i-- > 0;) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

Outcome<Ref> gtin_text(std::uint64_t value) noexcept {
  const std::array<char, 14> digits = gtin_digits(value);
  return text(std::string_view(digits.data(), digits.size()));
}

// [(row, raw), ...], or with GTINs [(row, raw, gtin), ...].
Outcome<Ref> examples_of(const std::vector<Example>& examples,
                         const std::vector<std::uint64_t>* gtins) noexcept {
  // `gtins`, when given, runs parallel to `examples`: entry i of one belongs to entry i of the
  // other.
  return new_list(examples.size(), [&](std::size_t i) -> Outcome<Ref> {
    auto raw = text(examples[i].raw);
    if (!raw) return raw.error();
    const auto row = static_cast<unsigned long long>(examples[i].row);
    if (gtins == nullptr) {
      // "O" takes a reference of its own, so `raw` can drop its reference at the end of the call.
      Ref pair = Ref::steal(Py_BuildValue("(KO)", row, raw->get()));
      if (!pair) return Error::fetch();
      return pair;
    }
    auto gtin = gtin_text((*gtins)[i]);
    if (!gtin) return gtin.error();
    Ref triple = Ref::steal(Py_BuildValue("(KOO)", row, raw->get(), gtin->get()));
    if (!triple) return Error::fetch();
    return triple;
  });
}

// (count, examples) for a tally.
Outcome<Ref> tally_of(const Tally& tally, bool with_gtin) noexcept {
  // The count covers every cell of the kind, while the list holds only the examples kept, so the
  // two may differ.
  auto examples = examples_of(tally.examples(), with_gtin ? &tally.gtins() : nullptr);
  if (!examples) return examples.error();
  Ref pair = Ref::steal(
      Py_BuildValue("(KO)", static_cast<unsigned long long>(tally.count()), examples->get()));
  if (!pair) return Error::fetch();
  return pair;
}

// (count, [(row, raw, gtin, check digit, expected check digit), ...]) for the wrong check
// digits: the GTIN read again from its digits by the cell parser, as every GTIN is made.
Outcome<Ref> wrong_check_digits_of(const Tally& tally) {
  auto examples = new_list(tally.examples().size(), [&](std::size_t i) -> Outcome<Ref> {
    const Example& example = tally.examples()[i];
    const std::array<char, 14> digits = gtin_digits(tally.gtins()[i]);
    // The tally stores only the number, so both the digit found and the one expected are worked
    // out from the fourteen digits again.
    const std::optional<Gtin14> gtin = parse(std::string_view(digits.data(), digits.size())).gtin();
    // Every number in this tally came from a parsed GTIN, so a failure here is reported as an
    // internal error and not as bad input.
    if (!gtin) return Error::internal("a wrong check digit's GTIN does not read as one");
    auto raw = text(example.raw);
    if (!raw) return raw.error();
    auto shown = text(gtin->as_str());
    if (!shown) return shown.error();
    Ref entry = Ref::steal(Py_BuildValue("(KOOii)", static_cast<unsigned long long>(example.row),
                                         raw->get(), shown->get(), gtin->check_digit(),
                                         gtin->expected_check_digit()));
    if (!entry) return Error::fetch();
    return entry;
  });
  if (!examples) return examples.error();
  Ref pair = Ref::steal(
      Py_BuildValue("(KO)", static_cast<unsigned long long>(tally.count()), examples->get()));
  if (!pair) return Error::fetch();
  return pair;
}

// (gtin, count, examples) for a GTIN shown.
Outcome<Ref> shown_of(const Shown& shown) noexcept {
  auto gtin = gtin_text(shown.value);
  if (!gtin) return gtin.error();
  // No GTINs are passed along, since all these rows belong to the one GTIN in front.
  auto examples = examples_of(shown.examples, nullptr);
  if (!examples) return examples.error();
  Ref triple = Ref::steal(Py_BuildValue(
      "(OKO)", gtin->get(), static_cast<unsigned long long>(shown.count), examples->get()));
  if (!triple) return Error::fetch();
  return triple;
}

// A dict under construction that reports failures as Outcome values. It owns the dict until
// take(), so a report given up half way frees what it had built.
class Dict {
 public:
  // A constructor cannot return an error, so callers test made() before the first set().
  Dict() noexcept : dict_(Ref::steal(PyDict_New())) {}
  [[nodiscard]] bool made() const noexcept { return static_cast<bool>(dict_); }
  // Takes the value as an Outcome, so a failed conversion can be passed straight in and comes back
  // as this call's error.
  Outcome<Done> set(std::string_view key, Outcome<Ref> value) noexcept {
    if (!value) return value.error();
    auto name = text(key);
    if (!name) return name.error();
    // PyDict_SetItem takes its own references, so `name` and `value` still release theirs.
    if (PyDict_SetItem(dict_.get(), name->get(), value->get()) != 0) return Error::fetch();
    return Done{};
  }
  // Leaves this object without a dict, so it must be the last use.
  Ref take() noexcept { return std::move(dict_); }

 private:
  Ref dict_;
};

// Returns from the enclosing function at the first failure, so it fits only where an Outcome is
// returned. Commas in `value` must stand inside parentheses, or the preprocessor splits the
// argument.
#define TALLIO_SET(dict, key, value)         \
  do {                                       \
    auto done_ = (dict).set((key), (value)); \
    if (!done_) return done_.error();        \
  } while (false)

// {name: tally} over the names of an enumeration, in their order.
template <class Enum, std::size_t N, class Get>
Outcome<Ref> tallies_by_name(const std::array<std::string_view, N>& names, Get&& get,
                             bool with_gtin) noexcept {
  Dict out;
  if (!out.made()) return Error::fetch();
  for (std::size_t i = 0; i < N; ++i) {
    // The position in `names` is cast to the enumeration, so the names must stand in the order of
    // its values. Entries with a count of zero are kept as well.
    TALLIO_SET(out, names[i], tally_of(get(static_cast<Enum>(i)), with_gtin));
  }
  return out.take();
}

// Takes the list as an Outcome, so callers can nest the call that builds it. The result is (items,
// rows, shown), with the totals from `spread` and not from the list's length.
Outcome<Ref> spread_of(Spread spread, Outcome<Ref> shown) noexcept {
  if (!shown) return shown.error();
  Ref triple =
      Ref::steal(Py_BuildValue("(KKO)", static_cast<unsigned long long>(spread.items),
                               static_cast<unsigned long long>(spread.rows), shown->get()));
  if (!triple) return Error::fetch();
  return triple;
}

// The report of a settled audit as plain data keyed by the core's names: everything the text,
// JSON and HTML renderings show (cli/audit.py shapes it).
Outcome<Ref> report_of(const AuditState& state) {
  // Built with the GIL held, from a state that must be settled. The first failing entry ends the
  // work, and no partial report is returned.
  Dict out;
  if (!out.made()) return Error::fetch();
  TALLIO_SET(out, "rows", new_int(state.rows()));
  TALLIO_SET(out, "gtins", new_int(state.gtins()));
  Dict refused;
  if (!refused.made()) return Error::fetch();
  // Each code maps to (message, (count, examples)). Reasons that never occurred stay in with a
  // count of zero, so the set of keys is always the same.
  for (std::size_t i = 0; i < reason_codes.size(); ++i) {
    const auto reason = static_cast<Reason>(i);
    auto message = text(tallio::message(reason));
    if (!message) return message.error();
    auto tally = tally_of(state.refused(reason), false);
    if (!tally) return tally.error();
    Ref entry = Ref::steal(Py_BuildValue("(OO)", message->get(), tally->get()));
    if (!entry) return Error::fetch();
    TALLIO_SET(refused, reason_codes[i], std::move(entry));
  }
  TALLIO_SET(out, "refused", refused.take());
  TALLIO_SET(out, "cleaned", tally_of(state.cleaned(), false));
  TALLIO_SET(
      out, "cleaning",
      tallies_by_name<Cleaning>(
          cleaning_names, [&](Cleaning c) -> const Tally& { return state.cleaning(c); }, false));
  Dict encodings;
  if (!encodings.made()) return Error::fetch();
  for (std::size_t i = 0; i < encoding_names.size(); ++i) {
    // A bare count for each encoding, without examples.
    TALLIO_SET(encodings, encoding_names[i], new_int(state.encoding(static_cast<Encoding>(i))));
  }
  TALLIO_SET(out, "encodings", encodings.take());
  // Kept in a local so that the size and the indexed reads below refer to the same list.
  const auto allocations = state.allocations();
  TALLIO_SET(out, "allocations", new_list(allocations.size(), [&](std::size_t i) -> Outcome<Ref> {
               const auto [allocation, count] = allocations[i];
               auto n = text(name(allocation));
               if (!n) return n.error();
               auto d = text(description(allocation));
               if (!d) return d.error();
               Ref t = Ref::steal(Py_BuildValue("(OOK)", n->get(), d->get(),
                                                static_cast<unsigned long long>(count)));
               if (!t) return Error::fetch();
               return t;
             }));
  TALLIO_SET(out, "wrong_check_digits", wrong_check_digits_of(state.wrong_check_digits()));
  // Guesses and losses carry the GTIN that was read beside each row, hence the `true`; hints,
  // refusals and cleanings have only the row and the raw text.
  TALLIO_SET(out, "guesses",
             tallies_by_name<Guess>(
                 guess_names, [&](Guess g) -> const Tally& { return state.guess(g); }, true));
  TALLIO_SET(out, "lost",
             tallies_by_name<Loss>(
                 loss_codes, [&](Loss l) -> const Tally& { return state.lost(l); }, true));
  TALLIO_SET(out, "hints",
             tallies_by_name<Hint>(
                 hint_codes, [&](Hint h) -> const Tally& { return state.hinted(h); }, false));
  // The totals come from repeated() and the entries from repeats(), each entry being (gtin, count,
  // examples).
  TALLIO_SET(out, "repeats",
             spread_of(state.repeated(), new_list(state.repeats().size(), [&](std::size_t i) {
                         return shown_of(state.repeats()[i]);
                       })));
  TALLIO_SET(out, "collisions",
             spread_of(state.colliding(),
                       new_list(state.groups().size(), [&](std::size_t i) -> Outcome<Ref> {
                         // A group becomes (key, members), where the key is written as fourteen
                         // digits too and each member has the same shape as a repeat.
                         const KeyGroup& group = state.groups()[i];
                         auto key = gtin_text(group.key);
                         if (!key) return key.error();
                         auto members = new_list(group.members.size(), [&](std::size_t j) {
                           return shown_of(group.members[j]);
                         });
                         if (!members) return members.error();
                         Ref pair = Ref::steal(Py_BuildValue("(OO)", key->get(), members->get()));
                         if (!pair) return Error::fetch();
                         return pair;
                       })));
  TALLIO_SET(out, "distinct_gtins", new_int(state.distinct_gtins()));
  return out.take();
}

#undef TALLIO_SET

// cell_verdicts(cells) -> [None or (reason text, keep)], what clean says of each cell beside
// its store form: None for a GTIN read whole; else "code" or "code:hint", and whether the
// cell is written as it was (its reading lost information).
PyObject* cell_verdicts(PyObject*, PyObject* cells) noexcept {
  return frame([&]() -> Outcome<Ref> {
    // Registered as METH_O, so `cells` is the bare argument and its type has to be tested here.
    if (!PyList_Check(cells)) return Error::raise(PyExc_TypeError, "cells must be a list");
    auto column = collect(cells);
    if (!column) return column.error();
    // Declared outside the callback so that its memory is reused from cell to cell; assign() below
    // drops the previous text.
    std::string said;
    return new_list(column->size(), [&](std::size_t i) -> Outcome<Ref> {
      const CellVerdict v = verdict(parse((*column)[i]));
      if (v.code.empty()) return new_none();
      said.assign(v.code);
      // The colon appears only with a hint: code "a" and hint "b" give "a:b".
      if (!v.hint.empty()) said.append(":").append(v.hint);
      auto reason = text(said);
      if (!reason) return reason.error();
      // Py_True and Py_False are borrowed here, and "O" adds the reference the tuple needs.
      Ref pair = Ref::steal(Py_BuildValue("(OO)", reason->get(), v.keep ? Py_True : Py_False));
      if (!pair) return Error::fetch();
      return pair;
    });
  });
}

// cell_fields(cells, fields) -> one list per added field asked (bit f of `fields` for
// AddedField f, in that order), each the field's text for every cell, None where empty.
PyObject* cell_fields(PyObject*, PyObject* args) noexcept {
  // The outer list runs over the fields and the inner ones over the cells, so each cell is parsed
  // once per field asked: 3 fields over 1,000 cells take 3,000 parses.
  return frame([&]() -> Outcome<Ref> {
    PyObject* cells = nullptr;
    unsigned int fields = 0;
    if (!PyArg_ParseTuple(args, "O!I:cell_fields", &PyList_Type, &cells, &fields)) {
      return Error::fetch();
    }
    auto column = collect(cells);
    if (!column) return column.error();
    std::vector<AddedField> asked;
    for (std::size_t f = 0; f < added_field_names.size(); ++f) {
      // A `fields` of 5 has bits 0 and 2 set and asks for the first and third field. Bits past the
      // last field are ignored.
      if ((fields >> f & 1) != 0) asked.push_back(static_cast<AddedField>(f));
    }
    std::string said;
    return new_list(asked.size(), [&](std::size_t a) -> Outcome<Ref> {
      return new_list(column->size(), [&](std::size_t i) -> Outcome<Ref> {
        // append_field adds to the string, so without this each cell would also carry the text of
        // the cells before it.
        said.clear();
        append_field(asked[a], parse((*column)[i]), said);
        if (said.empty()) return new_none();
        return text(said);
      });
    });
  });
}

// added_field_names() -> the names of the fields clean adds, in AddedField order
PyObject* added_fields(PyObject*, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    // The position in this list is the bit number that cell_fields expects.
    return new_list(added_field_names.size(),
                    [&](std::size_t i) -> Outcome<Ref> { return text(added_field_names[i]); });
  });
}

// ---- Audit ---------------------------------------------------------------------------------

constexpr const char* audit_doc =
    "Audit(examples, memory=0, /)\n--\n\n"
    "The counts of one audit, showing `examples` rows of each kind of cell, its distinct\n"
    "GTINs held in `memory` bytes (0: a quarter of the memory available) and spilled to\n"
    "temporary files past it. Fed cells, Arrow columns, CSV or counts as bytes until settle()\n"
    "ends the counting; fed the same input again after it for the rows the report shows,\n"
    "while wants_examples(); read out by report() and to_bytes().";

PyObject* audit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return frame([&]() -> Outcome<Ref> {
    // Python may pass no keyword dict at all or an empty one; both are accepted.
    if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
      return Error::raise(PyExc_TypeError, "Audit takes no keywords");
    }
    // `memory` stays null when it is left out, and the budget then stays 0, which AuditRun reads
    // as the default.
    PyObject *examples = nullptr, *memory = nullptr;
    if (!PyArg_UnpackTuple(args, "Audit", 1, 2, &examples, &memory)) return Error::fetch();
    auto limit = whole_number_of(examples, "examples");
    if (!limit) return limit.error();
    std::uint64_t budget = 0;
    if (memory != nullptr) {
      auto bytes = whole_number_of(memory, "memory");
      if (!bytes) return bytes.error();
      budget = *bytes;
    }
    shared_workers();
    AuditObject audit;
    audit.run = std::make_unique<AuditRun>(static_cast<std::size_t>(*limit), 0,
                                           static_cast<std::size_t>(budget));
    return new_instance<AuditObject>(type, std::move(audit));
  });
}

// add(cells, rows): a list of cells, counted before settle(), looked at by the second
// reading after it.
PyObject* audit_add(PyObject* self, PyObject* args) noexcept {
  // Everything that needs Python objects happens first: the lease, the cells and the row numbers.
  // A bad row number therefore fails the call before any cell has been fed.
  return frame([&]() -> Outcome<Ref> {
    PyObject *cells = nullptr, *rows = nullptr;
    if (!PyArg_ParseTuple(args, "O!O:add", &PyList_Type, &cells, &rows)) return Error::fetch();
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto column = collect(cells);
    if (!column) return column.error();
    auto numbers = rows_of(rows, column->size());
    if (!numbers) return numbers.error();
    {
      // The inner scope ends the release, so the GIL is held again when new_none() runs. Nothing
      // inside may touch a Python object.
      const GilReleased released;
      for (std::size_t i = 0; i < column->size(); ++i) {
        (*run)->feed(0, (*column)[i], (*numbers)[i]);
      }
      (*run)->end_feed();
      (*run)->start_watch();  // lists are fed on one worker: the first one is the head
    }
    return new_none();
  });
}

// settle() -> whether a second reading is wanted
PyObject* audit_settle(PyObject* self, PyObject*) noexcept {
  // Merging can take long, so it runs without the GIL; the lease keeps other calls out of this
  // audit meanwhile.
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    // AuditRun::settle would quietly accept a second call, so the error for it is raised here.
    if ((*run)->settled()) {
      return Error::raise(PyExc_ValueError, "the audit has ended its counting already");
    }
    Workers& workers = shared_workers();
    bool wanted = false;
    {
      const GilReleased released;
      wanted = (*run)->settle(workers);
    }
    return new_bool(wanted);
  });
}

// wants_examples() -> whether the second reading still wants rows
PyObject* audit_wants_examples(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    // Needs no check_settled: before settle() the answer is simply False.
    return new_bool((*run)->wants_examples());
  });
}

// wanted() -> the GTINs shown without all their rows ([] when none are wanted)
PyObject* audit_wanted(PyObject* self, PyObject*) noexcept {
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto settled = check_settled(**run);
    if (!settled) return settled.error();
    if (!(*run)->wants_examples()) return new_list(0, [](std::size_t) { return new_none(); });
    // Also brings in the rows found so far, as report() does.
    const AuditState& state = (*run)->result();
    std::vector<std::uint64_t> values;
    for (const Shown& shown : state.repeats()) values.push_back(shown.value);
    for (const KeyGroup& group : state.groups()) {
      for (const Shown& shown : group.members) values.push_back(shown.value);
    }
    // One GTIN can be both a repeat and a member of a group. Sorting puts equal values side by
    // side, which std::unique needs: 7, 3, 7 becomes 3, 7.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return new_list(values.size(), [&](std::size_t i) { return gtin_text(values[i]); });
  });
}

// report() -> dict of plain data (report_of)
PyObject* audit_report(PyObject* self, PyObject*) noexcept {
  // May be called before the second reading is complete, and again after more input: result() then
  // adds the rows found in between.
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    auto settled = check_settled(**run);
    if (!settled) return settled.error();
    return report_of((*run)->result());
  });
}

// settled: whether the counting has ended
PyObject* audit_get_settled(PyObject* self, void*) noexcept {
  // Goes through audit_run_of, so reading the attribute raises while another call uses the audit
  // or after a failed read.
  return frame([&]() -> Outcome<Ref> {
    auto run = audit_run_of(self);
    if (!run) return run.error();
    return new_bool((*run)->settled());
  });
}

// The null setter makes the attribute read-only.
PyGetSetDef audit_getset[] = {
    {"settled", audit_get_settled, nullptr, "Whether settle() has ended the counting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// The flag must match how each function reads its arguments: METH_VARARGS passes a tuple,
// METH_NOARGS passes null. The first line of a doc string, up to "--", is what Python shows as the
// signature.
PyMethodDef audit_methods[] = {
    {"add", function_cast<PyCFunction>(audit_add), METH_VARARGS,
     "add($self, cells, rows, /)\n--\n\nFeeds a list of cells (str, int, float or None), the\n"
     "first on row `rows` and the others after it, or each on its row of the list `rows`:\n"
     "counted before settle(), looked at by the second reading after it."},
    {"add_arrow", function_cast<PyCFunction>(audit_add_arrow), METH_VARARGS, audit_add_arrow_doc},
    {"load", function_cast<PyCFunction>(audit_load), METH_VARARGS,
     "load($self, data, row_offset, /)\n--\n\nMerges the counts that to_bytes() wrote into `data`\n"
     "into this audit, still counting, every row moved on by row_offset; ValueError for bytes\n"
     "that are not a whole audit state."},
    {"merge", function_cast<PyCFunction>(audit_merge), METH_VARARGS,
     "merge($self, other, row_offset, /)\n--\n\nMerges the counts of `other`, a settled Audit,\n"
     "into this audit, still counting, every row moved on by row_offset: as "
     "load(other.to_bytes(),\n"
     "row_offset)."},
    {"settle", function_cast<PyCFunction>(audit_settle), METH_NOARGS,
     "settle($self, /)\n--\n\nEnds the counting, once: merges the workers' parts, finds the\n"
     "repeats and collisions. Whether a second reading is wanted for the rows they show."},
    {"wants_examples", function_cast<PyCFunction>(audit_wants_examples), METH_NOARGS,
     "wants_examples($self, /)\n--\n\nWhether the second reading still wants rows (False before\n"
     "settle())."},
    {"wanted", function_cast<PyCFunction>(audit_wanted), METH_NOARGS,
     "wanted($self, /)\n--\n\nThe GTINs shown whose rows a second reading must still find, as\n"
     "fourteen-digit str; only once settled."},
    {"report", function_cast<PyCFunction>(audit_report), METH_NOARGS,
     "report($self, /)\n--\n\nThe counts and examples as plain data, keyed by the core's names;\n"
     "only once settled."},
    {"to_bytes", function_cast<PyCFunction>(audit_to_bytes), METH_NOARGS,
     "to_bytes($self, /)\n--\n\nThe counts as checked bytes that load() reads; only once settled."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// The deallocator must be the one for Instance<AuditObject>, the same type whose size audit_spec
// gives.
PyType_Slot audit_slots[] = {
    {Py_tp_doc, const_cast<char*>(audit_doc)},
    {Py_tp_new, slot_cast(audit_new)},
    {Py_tp_dealloc, slot_cast(dealloc_instance<AuditObject>)},
    {Py_tp_methods, audit_methods},
    {Py_tp_getset, audit_getset},
    {0, nullptr},  // sentinel
};

// Without Py_TPFLAGS_BASETYPE Python cannot subclass Audit, so the exact type test in audit_run_of
// turns no subclass instance away.
PyType_Spec audit_spec = {
    .name = "tallio._engine.Audit",
    .basicsize = static_cast<int>(sizeof(Instance<AuditObject>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = audit_slots,
};

}  // namespace

// The module's plain functions. Python reads the table up to the null entry, so new ones go before
// it.
PyMethodDef audit_functions[] = {
    {"worker_threads", function_cast<PyCFunction>(worker_threads), METH_NOARGS,
     "worker_threads($module, /)\n--\n\nHow many worker threads a call uses."},
    {"cell_fields", function_cast<PyCFunction>(cell_fields), METH_VARARGS,
     "cell_fields($module, cells, fields, /)\n--\n\nThe text of each added field asked (a bit "
     "each, in added_field_names' order) for every cell; None where empty."},
    {"added_field_names", function_cast<PyCFunction>(added_fields), METH_NOARGS,
     "added_field_names($module, /)\n--\n\nThe names of the columns clean adds, in order."},
    {"cell_verdicts", function_cast<PyCFunction>(cell_verdicts), METH_O,
     "cell_verdicts($module, cells, /)\n--\n\nFor each cell None (a GTIN read whole), or its "
     "reason text and whether it is written as it was."},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// Makes the type and publishes it as Audit. Until this has run, audit_run_of rejects every object.
Outcome<Done> add_audit_type(PyObject* module) noexcept {
  auto type = type_from_spec(audit_spec, audit_type_object);
  if (!type) return type.error();
  // PyModule_AddObject takes over a reference only when it succeeds. The extra one is for the
  // module, and on failure it is dropped again by hand.
  Py_INCREF(*type);
  if (PyModule_AddObject(module, "Audit", reinterpret_cast<PyObject*>(*type)) != 0) {
    Py_DECREF(*type);
    return Error::fetch();
  }
  return Done{};
}

}  // namespace tallio::py::engine
