// The fields of arrow.parse: one row each, with its name, its Arrow storage and how a
// cell gives its value. A cell that is not a GTIN gives null for every GTIN-only field;
// a null cell reads as the empty cell, with raw and store_form null.
//
// To add a field, add a row: fields with by_default false are computed only when
// asked for by name (fields=[...]), and the default set keeps its order.
#include <array>

#include "gs1_fields.hpp"
#include "kernels.hpp"
#include "tallio/gtin14.hpp"
#include "tallio/heuristics.hpp"
#include "tallio/key.hpp"

namespace tallio::arrow {
namespace {

// The getter is a template argument, so each table row gets a plain function of the one signature
// that a row's fill entry takes. An empty optional from the getter becomes null.
template <std::optional<bool> (*get)(const Cell&)>
void fill_bool(std::span<const Cell> cells, FieldWriter& writer) {
  // Writes go to `out`, the writer that run_local hands in, and not to the outer `writer`. One put
  // for each cell, in order, keeps the column in step with the others.
  writer.run_local([&](FieldWriter& out) {
    for (const Cell& c : cells) out.put_bool(get(c));
  });
}
// Serves both small integers and dictionary codes: for a code field the number put is a position
// in that field's list of texts.
template <std::optional<int> (*get)(const Cell&)>
void fill_small(std::span<const Cell> cells, FieldWriter& writer) {
  writer.run_local([&](FieldWriter& out) {
    for (const Cell& c : cells) {
      const std::optional<int> v = get(c);
      // The narrowing to 8 bits is unchecked, so a getter must stay within -128 to 127; a 200
      // would be stored as -56. The largest allocation index, 15, fits easily.
      out.put_small(v ? std::optional<std::int8_t>(static_cast<std::int8_t>(*v)) : std::nullopt);
    }
  });
}
// The getter's view must still be valid when put_text copies it, so it may point into the cell but
// not into a local of the getter.
template <std::optional<std::string_view> (*get)(const Cell&)>
void fill_text(std::span<const Cell> cells, FieldWriter& writer) {
  writer.run_local([&](FieldWriter& out) {
    for (const Cell& c : cells) out.put_text(get(c));
  });
}

// Code fields: the index of the cell's text in the field's dictionary.
constexpr std::array<std::string_view, 4> reason_codes = {"empty", "non_numeric", "too_short",
                                                          "too_long"};
// Same order as reason_codes, because the "reason" and "message" rows share reason_index: index 2
// picks "too_short" in one and message(Reason::too_short) in the other.
const std::array<std::string_view, 4> reason_messages = {
    message(Reason::empty), message(Reason::non_numeric), message(Reason::too_short),
    message(Reason::too_long)};
// encoding_index uses the enum's numeric value as the position here, so the order must follow that
// enum.
constexpr std::array<std::string_view, 4> encoding_names = {"GTIN-8", "GTIN-12", "GTIN-13",
                                                            "GTIN-14"};
// The order is tied to the literals in indicator_index: 0 is grouping, 1 is variable_measure.
constexpr std::array<std::string_view, 2> indicator_names = {"grouping", "variable_measure"};
constexpr std::size_t allocation_count = 16;
// Stops the build when an enumerator is added before reserved_future_use: its value would become
// 16, and 16 + 1 is not 16. The check relies on that enumerator staying the last one.
static_assert(static_cast<std::size_t>(Allocation::reserved_future_use) + 1 == allocation_count);
// Filled by enum value, so position i holds the name of enumerator i with no handwritten order to
// maintain. It must stay defined above `table`, which uses it, since objects in one file are
// initialised in order of definition.
const auto allocation_names = [] {
  std::array<std::string_view, allocation_count> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = name(static_cast<Allocation>(i));
  return names;
}();
// Indexed the same way as allocation_names, which lets one allocation_index serve both the name
// and the description.
const auto allocation_descriptions = [] {
  std::array<std::string_view, allocation_count> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    texts[i] = description(static_cast<Allocation>(i));
  }
  return texts;
}();

std::optional<int> reason_index(const Cell& c) {
  const auto reason = c.parsed.reason();
  if (!reason) return std::nullopt;
  return static_cast<int>(*reason);
}

std::optional<int> encoding_index(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return static_cast<int>(c.gtin->encoding());
}

// Null has two causes: the cell is no GTIN, or the GTIN has no indicator. Any kind other than
// variable_measure falls to 0, so a new kind would read as "grouping" until it gets a case and a
// name.
std::optional<int> indicator_index(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  const auto indicator = c.gtin->indicator();
  if (!indicator) return std::nullopt;
  return indicator->kind() == Indicator::Kind::variable_measure ? 1 : 0;
}

std::optional<int> allocation_index(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return static_cast<int>(c.allocation());
}

// Lifts a function on a Gtin14 to a getter on a cell, with the null check done once. T must match
// the function's return type exactly, as in of_gtin<int, check_digit>.
template <class T, T (*get)(const Gtin14&)>
std::optional<T> of_gtin(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return get(*c.gtin);
}

// Tells a null cell from an empty one: the first gives null, the second an empty string.
std::optional<std::string_view> raw(const Cell& c) {
  if (!c.valid) return std::nullopt;
  return c.text;
}
// Not null even for a null cell, which gives the answer for empty text.
std::optional<bool> is_gtin(const Cell& c) { return c.parsed.is_gtin(); }
// Has its own loop because the number needs put_big's 64 bits. Null follows parsed.digits(), not
// c.gtin.
void fill_digits(std::span<const Cell> cells, FieldWriter& writer) {
  writer.run_local([&](FieldWriter& out) {
    for (const Cell& c : cells) {
      const auto digits = c.parsed.digits();
      out.put_big(digits ? std::optional<std::int64_t>(static_cast<std::int64_t>(*digits))
                         : std::nullopt);
    }
  });
}
// Without the test of `valid`, a null cell would show the store form of empty text.
std::optional<std::string_view> store_form(const Cell& c) {
  if (!c.valid) return std::nullopt;
  return c.parsed.store_form();
}
// This flag and the three after it come from the parse alone, so they have a value for cells that
// are not GTINs too.
std::optional<bool> was_cleaned(const Cell& c) { return c.parsed.was_cleaned(); }
std::optional<bool> removed_whitespace(const Cell& c) { return c.parsed.removed_whitespace(); }
std::optional<bool> removed_separators(const Cell& c) { return c.parsed.removed_separators(); }
std::optional<bool> dropped_fraction(const Cell& c) { return c.parsed.dropped_fraction(); }
std::optional<std::string_view> value(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return c.gtin->as_str();
}
std::optional<std::string_view> shortest(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return c.gtin->shortest();
}

// These wrappers exist because of_gtin takes a pointer to a free function, which a member function
// of Gtin14 is not.
int significant_digits(const Gtin14& g) { return g.significant_digits(); }
int check_digit(const Gtin14& g) { return g.check_digit(); }
int expected_check_digit(const Gtin14& g) { return g.expected_check_digit(); }
bool check_digit_is_valid(const Gtin14& g) { return g.check_digit_is_valid(); }
std::optional<int> indicator_digit(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return c.gtin->indicator_digit();
}
// Null, not false, for a cell that is no GTIN: the question does not apply there.
std::optional<bool> restricted(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return is_restricted_circulation(c.allocation());
}
std::optional<bool> publication(const Cell& c) {
  if (!c.gtin) return std::nullopt;
  return is_publication_or_coupon(c.allocation());
}
bool internal_code(const Gtin14& g) { return looks_like_internal_code(g); }
bool zeroed(const Gtin14& g) { return measure_field_looks_zeroed(g); }

// Cannot go through fill_text: a getter would return a view into a key already destroyed on
// return.
void fill_key(std::span<const Cell> cells, FieldWriter& writer) {
  writer.run_local([&](FieldWriter& out) {
    for (const Cell& c : cells) {
      if (!c.gtin) {
        // The null must be put before moving on; skipping the cell would shift every later key up
        // a row.
        out.put_text(std::nullopt);
        continue;
      }
      const GtinKey key(*c.gtin);  // put_text copies the characters before the key dies
      out.put_text(key.as_key_str());
    }
  });
}

// Each row gives the name, the storage kind, the texts for code fields (empty for the rest), the
// fill function and by_default. A code field's texts and its index getter must agree, since the
// column holds only positions.
const ParseField table[] = {
    {"raw", FieldKind::text, {}, fill_text<raw>, true},
    {"is_gtin", FieldKind::boolean, {}, fill_bool<is_gtin>, true},
    {"reason", FieldKind::code, reason_codes, fill_small<reason_index>, true},
    {"message", FieldKind::code, reason_messages, fill_small<reason_index>, true},
    {"digits", FieldKind::big_int, {}, fill_digits, true},
    {"store_form", FieldKind::text, {}, fill_text<store_form>, true},
    {"was_cleaned", FieldKind::boolean, {}, fill_bool<was_cleaned>, true},
    {"removed_whitespace", FieldKind::boolean, {}, fill_bool<removed_whitespace>, true},
    {"removed_separators", FieldKind::boolean, {}, fill_bool<removed_separators>, true},
    {"dropped_fraction", FieldKind::boolean, {}, fill_bool<dropped_fraction>, true},
    {"value", FieldKind::text, {}, fill_text<value>, true},
    {"shortest", FieldKind::text, {}, fill_text<shortest>, true},
    {"encoding", FieldKind::code, encoding_names, fill_small<encoding_index>, true},
    {"significant_digits",
     FieldKind::small_int,
     {},
     fill_small<of_gtin<int, significant_digits>>,
     true},
    {"check_digit", FieldKind::small_int, {}, fill_small<of_gtin<int, check_digit>>, true},
    {"expected_check_digit",
     FieldKind::small_int,
     {},
     fill_small<of_gtin<int, expected_check_digit>>,
     true},
    {"check_digit_is_valid",
     FieldKind::boolean,
     {},
     fill_bool<of_gtin<bool, check_digit_is_valid>>,
     true},
    {"indicator", FieldKind::code, indicator_names, fill_small<indicator_index>, true},
    {"indicator_digit", FieldKind::small_int, {}, fill_small<indicator_digit>, true},
    {"allocation", FieldKind::code, allocation_names, fill_small<allocation_index>, true},
    {"allocation_description", FieldKind::code, allocation_descriptions,
     fill_small<allocation_index>, true},
    {"is_restricted_circulation", FieldKind::boolean, {}, fill_bool<restricted>, true},
    {"is_publication_or_coupon", FieldKind::boolean, {}, fill_bool<publication>, true},
    {"looks_like_internal_code",
     FieldKind::boolean,
     {},
     fill_bool<of_gtin<bool, internal_code>>,
     true},
    {"measure_field_looks_zeroed", FieldKind::boolean, {}, fill_bool<of_gtin<bool, zeroed>>, true},
    {"key", FieldKind::text, {}, fill_key, true},
    // Fields computed only when asked for by name go here, after the default set.
    {"issuer", FieldKind::text, {}, gs1::fill_issuer, false},
    {"issuer_country", FieldKind::text, {}, gs1::fill_issuer_country, false},
    {"upce", FieldKind::text, {}, gs1::fill_code<tallio::upce>, false},
    {"isbn10", FieldKind::text, {}, gs1::fill_code<tallio::isbn10>, false},
    {"issn", FieldKind::text, {}, gs1::fill_code<tallio::issn>, false},
    {"ismn", FieldKind::text, {}, gs1::fill_code<tallio::ismn>, false},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run and callers need not copy it.
std::span<const ParseField> parse_fields() noexcept { return table; }

}  // namespace tallio::arrow
