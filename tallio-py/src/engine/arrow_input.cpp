// Arrow arrays in: reading a schema's type, checking an array's shape and cells, and
// the text of cells that are not text.
#include "arrow_input.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "../float_text.hpp"

namespace tallio::arrow {
namespace {

// Turns a producer's schema and array into a Column that points into the producer's own buffers,
// then checks it and renders its cells as text. read_type comes first and fills in the type,
// because read_array picks the expected buffer count from it before storing the pointers.
// check_column and then check_cells are the first to look inside the buffers. number_text and
// cell_text test neither bounds nor validity, so they rely on those checks having passed. Reading
// fails with an InputError, checking with a plain message, and nullopt means success in both.
constexpr std::string_view supported_list =
    "tallio.arrow reads string, large_string, string_view, dictionary, integer, float32, "
    "float64, bool, decimal128, decimal256 and null columns";

// A readable name for an Arrow format string tallio does not read.
std::string type_name(std::string_view format) {
  struct Name {
    std::string_view prefix;
    std::string_view name;
  };
  // Longer prefixes first where one begins another.
  static constexpr std::array<Name, 26> names = {{
      {"vz", "binary_view"},       {"z", "binary"},         {"Z", "large_binary"},
      {"w:", "fixed_size_binary"}, {"e", "float16"},        {"tdD", "date32"},
      {"tdm", "date64"},           {"tt", "time"},          {"ts", "timestamp"},
      {"tD", "duration"},          {"ti", "interval"},      {"+vl", "list_view"},
      {"+vL", "large_list_view"},  {"+l", "list"},          {"+L", "large_list"},
      {"+w:", "fixed_size_list"},  {"+s", "struct"},        {"+m", "map"},
      {"+ud", "dense_union"},      {"+us", "sparse_union"}, {"+r", "run_end_encoded"},
      {"d:", "decimal"},           {"vu", "string_view"},   {"u", "string"},
      {"U", "large_string"},       {"n", "null"},
  }};
  // Prefixes are compared because many formats carry parameters after the type: "w:16" matches
  // "w:" and is named fixed_size_binary. The first match wins, so the order of the table counts.
  for (const Name& n : names) {
    if (format.substr(0, n.prefix.size()) == n.prefix) return std::string(n.name);
  }
  return "unknown";
}

// The detail goes in parentheses after the type's name and is left out when empty. The format
// string itself is quoted too, so that a type named "unknown" can still be identified.
InputError unsupported(std::string_view format, std::string_view detail = {}) {
  std::string message = "unsupported Arrow type " + type_name(format);
  if (!detail.empty()) message += std::string(" (") + std::string(detail) + ")";
  message += " with format '" + std::string(format) + "': " + std::string(supported_list);
  return {InputError::Kind::unsupported_type, std::move(message)};
}

InputError malformed(std::string message) {
  return {InputError::Kind::malformed, "malformed Arrow array: " + std::move(message)};
}

// 2^24: the float32 integers below it are exactly the integers; from it on, neighbours
// are 2 or more apart, so a float32 cell there may hold a rounding of the number written.
constexpr float float32_exact_limit = 16777216.0F;

// Matches the whole format, never a prefix, so "u" is a string while a longer format starting with
// u gives nullopt. Decimals are left to read_decimal.
std::optional<CellType> plain_type(std::string_view format) {
  if (format.size() == 1) {
    switch (format[0]) {
      case 'n': return CellType::null;
      case 'b': return CellType::boolean;
      case 'c': return CellType::int8;
      case 'C': return CellType::uint8;
      case 's': return CellType::int16;
      case 'S': return CellType::uint16;
      case 'i': return CellType::int32;
      case 'I': return CellType::uint32;
      case 'l': return CellType::int64;
      case 'L': return CellType::uint64;
      case 'f': return CellType::float32;
      case 'g': return CellType::float64;
      case 'u': return CellType::string;
      case 'U': return CellType::large_string;
      default: return std::nullopt;
    }
  }
  if (format == "vu") return CellType::string_view;
  return std::nullopt;
}

// Relies on the order of CellType's enumerators: the eight integer types must stay together, from
// int8 to uint64, with no other type between them.
bool is_integer(CellType type) { return type >= CellType::int8 && type <= CellType::uint64; }

// "d:P,S" or "d:P,S,W": precision, scale and width in bits (128 when absent).
std::optional<InputError> read_decimal(std::string_view format, Column& out) {
  // The third number starts at 128 and keeps that value when the format stops after the scale:
  // "d:10,2" ends as 10, 2, 128.
  int numbers[3] = {0, 0, 128};
  std::size_t count = 0;
  // Skips the "d:" that read_value_type has already matched.
  const char* p = format.data() + 2;
  const char* end = format.data() + format.size();
  while (count < 3) {
    const auto [next, error] = std::from_chars(p, end, numbers[count]);
    if (error != std::errc()) return malformed("bad decimal format '" + std::string(format) + "'");
    ++count;
    p = next;
    if (p == end) break;
    if (*p != ',') return malformed("bad decimal format '" + std::string(format) + "'");
    ++p;
  }
  // Refuses a format with too few numbers, such as "d:10" (count is 1), and one with text left
  // over, such as "d:10,2,128,5", where p stops before the 5.
  if (count < 2 || p != end) return malformed("bad decimal format '" + std::string(format) + "'");
  if (numbers[2] == 128) {
    out.type = CellType::decimal128;
  } else if (numbers[2] == 256) {
    out.type = CellType::decimal256;
  } else {
    return unsupported(format, "decimal" + std::to_string(numbers[2]));
  }
  // This bound is what lets decimal_text write without checking for room. A 256-bit value has at
  // most 77 digits, so with a sign and 100 appended zeros it takes 178 characters of the 192 in
  // the scratch buffer. Widening the range means enlarging cell_scratch_capacity as well.
  if (numbers[1] < -100 || numbers[1] > 100) {
    return malformed("decimal scale " + std::to_string(numbers[1]) + " out of range");
  }
  out.decimal_scale = numbers[1];
  return std::nullopt;
}

// Reads the type of a cell that is neither dictionary-encoded nor wrapped in a table, since
// read_type has dealt with both. A struct that still arrives here is refused as unsupported.
std::optional<InputError> read_value_type(std::string_view format, Column& out) {
  if (auto type = plain_type(format)) {
    out.type = *type;
    return std::nullopt;
  }
  if (format.substr(0, 2) == "d:") return read_decimal(format, out);
  if (format == "e") {
    // A float16 holds no integer past 2048 exactly: none of the GTINs it might be read as.
    return unsupported(format, "it cannot hold a GTIN exactly; read the column as text or int64");
  }
  return unsupported(format);
}

// The digits of a decimal's unscaled integer (two's complement, little-endian words),
// written backwards from `end`; returns the first digit's position.
char* decimal_digits(const std::uint64_t* words, std::size_t count, bool& negative,
                     char* end) noexcept {
  // Holds the absolute value as unsigned words. Even the most negative decimal fits, since its
  // magnitude needs only the top bit that the sign used to take.
  std::uint64_t magnitude[4] = {0, 0, 0, 0};
  negative = (words[count - 1] >> 63) != 0;
  // Negating in two's complement flips every bit and adds one. This is that one, and it moves to
  // the next word only when the sum wraps to zero: for -2^64 the low word 0 flips to all ones,
  // wraps to 0 and carries, and the next word becomes 1.
  unsigned carry = 1;
  for (std::size_t w = 0; w < count; ++w) {
    if (negative) {
      const std::uint64_t flipped = ~words[w];
      magnitude[w] = flipped + carry;
      carry = carry != 0 && magnitude[w] == 0 ? 1 : 0;
    } else {
      magnitude[w] = words[w];
    }
  }
  // Long division by 10^9 over 32-bit limbs, most significant first.
  std::uint32_t limbs[8];
  // Each 64-bit word gives two limbs, stored in reverse so that limb 0 is the most significant.
  // With two words, word 0 fills limbs 3 and 2, and word 1 fills limbs 1 and 0.
  const std::size_t limb_count = 2 * count;
  for (std::size_t w = 0; w < count; ++w) {
    limbs[limb_count - 1 - 2 * w] = static_cast<std::uint32_t>(magnitude[w]);
    limbs[limb_count - 2 - 2 * w] = static_cast<std::uint32_t>(magnitude[w] >> 32);
  }
  char* p = end;
  constexpr std::uint64_t chunk = 1'000'000'000;
  // Each pass divides the whole number by 10^9 in place, and the remainder is its lowest nine
  // digits. The remainder carried between limbs is below 10^9, so the 64-bit value cannot overflow
  // and each quotient fits its 32-bit limb again.
  for (;;) {
    std::uint64_t remainder = 0;
    bool zero = true;
    for (std::size_t l = 0; l < limb_count; ++l) {
      const std::uint64_t current = (remainder << 32) | limbs[l];
      limbs[l] = static_cast<std::uint32_t>(current / chunk);
      remainder = current % chunk;
      zero = zero && limbs[l] == 0;
    }
    // Nothing is left above this group, so it is written without leading zeros. The do-while
    // writes one digit even for the value zero, which gives "0".
    if (zero) {
      do {
        *--p = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
      } while (remainder != 0);
      return p;
    }
    // More digits follow to the left, so this group must fill all nine places. For 5000000007 the
    // first pass writes "000000007" and the last one puts "5" before it; without the padding the
    // text would be "57".
    for (int i = 0; i < 9; ++i) {
      *--p = static_cast<char>('0' + remainder % 10);
      remainder /= 10;
    }
  }
}

std::string_view decimal_text(const Column& c, std::int64_t i, char* scratch) noexcept {
  // The number of 64-bit words in a cell: 16 bytes for a decimal128, 32 for a decimal256.
  const std::size_t count = c.type == CellType::decimal128 ? 2 : 4;
  std::uint64_t words[4];
  // Copying the bytes puts no demand on the alignment of the producer's buffer, which a cast to
  // 64-bit words would.
  std::memcpy(
      words,
      static_cast<const char*>(c.values) + 8 * count * static_cast<std::size_t>(c.offset + i),
      8 * count);
  // Room for the 77 digits of the largest 256-bit magnitude. The digits are built here from the
  // right, then copied to the scratch buffer once the place of the point is known.
  char digits_buffer[96];
  bool negative = false;
  char* digits_end = digits_buffer + sizeof digits_buffer;
  char* first = decimal_digits(words, count, negative, digits_end);
  auto digits = std::string_view(first, static_cast<std::size_t>(digits_end - first));

  char* p = scratch;
  if (negative) *p++ = '-';
  const int scale = c.decimal_scale;
  if (scale <= 0) {
    std::memcpy(p, digits.data(), digits.size());
    p += digits.size();
    // A zero keeps its one digit; a negative scale appends zeros ("1E+2" is 100).
    if (!(digits == "0")) {
      // With digits "12" and scale -2 this writes "1200".
      for (int z = 0; z < -scale; ++z) *p++ = '0';
    }
    return {scratch, static_cast<std::size_t>(p - scratch)};
  }
  const auto fraction = static_cast<std::size_t>(scale);
  if (digits.size() <= fraction) {
    *p++ = '0';
    *p++ = '.';
    // Pads between the point and the first digit: "5" with scale 3 becomes "0.005".
    for (std::size_t z = digits.size(); z < fraction; ++z) *p++ = '0';
    std::memcpy(p, digits.data(), digits.size());
    p += digits.size();
  } else {
    // Splits the digits at the point: "12345" with scale 2 becomes "123.45". Zeros at the end of
    // the fraction are kept, so "1200" becomes "12.00".
    const std::size_t whole = digits.size() - fraction;
    std::memcpy(p, digits.data(), whole);
    p += whole;
    *p++ = '.';
    std::memcpy(p, digits.data() + whole, fraction);
    p += fraction;
  }
  return {scratch, static_cast<std::size_t>(p - scratch)};
}

// Formats the integer at its own width and signedness. The text is not null-terminated; its length
// comes from where to_chars stopped.
template <class T>
std::string_view integer_text(const Column& c, std::int64_t i, char* scratch) noexcept {
  const T value = static_cast<const T*>(c.values)[c.offset + i];
  const auto result = std::to_chars(scratch, scratch + cell_scratch_capacity, value);
  return {scratch, static_cast<std::size_t>(result.ptr - scratch)};
}

// Cell i lies between offsets i and i + 1, so a range of cells reads one offset more than it has
// cells. The range must not be empty, because the first offset is read at once; check_cells sees
// to that. Null cells are included, as their offsets take part in the sequence too.
template <class T>
std::optional<std::string> check_offsets(const Column& c, std::int64_t begin, std::int64_t end) {
  const T* offsets = static_cast<const T*>(c.values) + c.offset;
  T previous = offsets[begin];
  if (previous < 0) return "offsets start negative";
  for (std::int64_t i = begin + 1; i <= end; ++i) {
    const T next = offsets[i];
    // The pair just compared bounds the cell before i. With offsets 0, 3, 2 the drop is found at i
    // = 2 and reported for cell 1.
    if (next < previous) return "offsets decrease at cell " + std::to_string(i - 1);
    previous = next;
  }
  return std::nullopt;
}

template <class T>
std::optional<std::string> check_indices(const Column& c, std::int64_t begin, std::int64_t end) {
  const T* indices = static_cast<const T*>(c.values) + c.offset;
  const auto size = static_cast<std::uint64_t>(c.dictionary->length);
  for (std::int64_t i = begin; i < end; ++i) {
    // The index stored under a null cell may hold anything and is not used, so it must not fail
    // the column.
    if (!c.valid(i)) continue;
    const T index = indices[i];
    // The sign is tested first, since the cast would turn a negative index into a huge one; after
    // it, signed and unsigned index types share one comparison.
    if (index < 0 || static_cast<std::uint64_t>(index) >= size) {
      return "dictionary index " + std::to_string(index) + " at cell " + std::to_string(i) +
             " outside a dictionary of " + std::to_string(size);
    }
  }
  return std::nullopt;
}

}  // namespace

// Recurses at most once, through a table's only column. The caller passes one_field_table as
// false, and it is true on return if a table was unwrapped.
std::optional<InputError> read_type(const ArrowSchema& schema, Column& out, bool& one_field_table) {
  if (schema.release == nullptr || schema.format == nullptr) {
    return malformed("the schema is released or has no format");
  }
  const std::string_view format = schema.format;
  if (schema.dictionary != nullptr) {
    // For dictionary-encoded data the outer format describes the indices and the nested schema
    // describes the values, so only an integer type makes sense here.
    if (auto type = plain_type(format); !type || !is_integer(*type)) {
      return malformed("dictionary index type '" + std::string(format) + "' is not an integer");
    } else {
      out.type = *type;
    }
    if (schema.dictionary->format == nullptr) return malformed("dictionary schema has no format");
    // for_each_cell looks an index up once and reads the value with cell_text, so only a single
    // level of dictionary can be followed.
    if (schema.dictionary->dictionary != nullptr) {
      return unsupported(schema.dictionary->format, "a dictionary of dictionaries");
    }
    // This column carries the values' type only. read_array later replaces it with a copy that has
    // the buffers of the array at hand.
    auto values = std::make_shared<Column>();
    if (auto error = read_value_type(schema.dictionary->format, *values)) return error;
    out.dictionary = std::move(values);
    return std::nullopt;
  }
  if (format == "+s" && !one_field_table) {
    if (schema.n_children != 1) {
      return unsupported(
          format, "a table of " + std::to_string(schema.n_children) + " columns: pass one column");
    }
    if (schema.children == nullptr || schema.children[0] == nullptr) {
      return malformed("struct schema without its child");
    }
    // Set before the recursion so that a struct inside the struct does not enter this branch again
    // and ends up as an unsupported type.
    one_field_table = true;
    return read_type(*schema.children[0], out, one_field_table);
  }
  return read_value_type(format, out);
}

// Walks the array along the same path read_type took through the schema, so it needs the same
// schema and an `out` that read_type has filled. `out` may be partly written when an error is
// returned.
std::optional<InputError> read_array(const ArrowArray& array, const ArrowSchema& schema,
                                     Column& out) {
  if (array.release == nullptr) return malformed("the array is released");
  if (array.length < 0) return malformed("negative length " + std::to_string(array.length));
  if (array.offset < 0) return malformed("negative offset " + std::to_string(array.offset));
  // Keeps offset plus length within 1/64 of the int64 range, so that cell positions can later be
  // multiplied by a cell's size, 32 bytes at most, without overflow. The length is subtracted from
  // the limit because adding the two could itself overflow.
  if (array.offset > std::numeric_limits<std::int64_t>::max() / 64 - array.length) {
    return malformed("offset and length overflow");
  }
  if (array.n_buffers < 0 || array.n_children < 0) return malformed("negative buffer count");
  if (array.n_buffers > 0 && array.buffers == nullptr) return malformed("no buffer list");

  if (std::string_view(schema.format) == "+s" && schema.dictionary == nullptr) {
    // A table of one column: the struct's rows are its child's cells from the
    // struct's offset on.
    if (array.n_children != 1 || array.children == nullptr || array.children[0] == nullptr) {
      return malformed("struct array without its one child");
    }
    // A null count of -1 means that the producer has not counted, so a validity buffer with an
    // unknown count is refused as well. The Column keeps only the child's validity, and null rows
    // of the struct would be lost.
    if (array.n_buffers >= 1 && array.buffers[0] != nullptr && array.null_count != 0) {
      return unsupported(schema.format, "a table whose rows can be null");
    }
    const ArrowArray& child = *array.children[0];
    // The child goes first: it sets its own offset and length in `out`, which the lines below then
    // narrow to the struct's rows.
    if (auto error = read_array(child, *schema.children[0], out)) return error;
    if (child.length - array.offset < array.length) {
      return malformed("struct of length " + std::to_string(array.length) + " at offset " +
                       std::to_string(array.offset) + " over a child of length " +
                       std::to_string(child.length));
    }
    // The offsets add up. A struct at offset 2 with 4 rows, over a child at offset 3, reads from
    // cell 5 of the buffers, and the child must have at least 6 cells.
    out.offset += array.offset;
    out.length = array.length;
    return std::nullopt;
  }

  out.length = array.length;
  out.offset = array.offset;
  const auto buffer = [&](std::int64_t i) { return array.buffers[i]; };
  // Most types have a validity buffer and a values buffer; strings add one for their bytes.
  std::int64_t expected = 2;
  switch (out.type) {
    case CellType::null: expected = 0; break;
    case CellType::string:
    case CellType::large_string: expected = 3; break;
    // A string_view array has validity, views, any number of data buffers and last their sizes, so
    // every count from 3 up is accepted.
    case CellType::string_view: expected = array.n_buffers >= 3 ? array.n_buffers : 3; break;
    default: break;
  }
  // Some producers give the null type a validity buffer slot anyway.
  if (out.type == CellType::null ? array.n_buffers > 1 : array.n_buffers != expected) {
    return malformed("expected " + std::to_string(expected) + " buffers, got " +
                     std::to_string(array.n_buffers));
  }
  if (out.type == CellType::null) return std::nullopt;
  out.validity = static_cast<const std::uint8_t*>(buffer(0));
  out.values = buffer(1);
  if (out.values == nullptr && out.length > 0) return malformed("missing values buffer");
  if (out.type == CellType::string || out.type == CellType::large_string) {
    // This may be null. Whether that is allowed depends on the offsets, which are not read here,
    // so check_column decides it.
    out.data = static_cast<const char*>(buffer(2));
    if (out.values == nullptr) out.length = 0;  // an empty array without offsets
  } else if (out.type == CellType::string_view) {
    // With 5 buffers there are 2 data buffers, at positions 2 and 3, and their sizes are at
    // position 4.
    out.variadic_count = array.n_buffers - 3;
    out.variadic = reinterpret_cast<const char* const*>(array.buffers + 2);
    out.variadic_sizes = static_cast<const std::int64_t*>(buffer(array.n_buffers - 1));
  }
  if (out.dictionary) {
    if (array.dictionary == nullptr) return malformed("dictionary array without its dictionary");
    // Copies the type-only column instead of filling it in, because it is const and may be shared
    // with other Columns made from the same type.
    auto values = std::make_shared<Column>(*out.dictionary);
    if (auto error = read_array(*array.dictionary, *schema.dictionary, *values)) return error;
    out.dictionary = std::move(values);
  }
  return std::nullopt;
}

std::optional<std::string> check_cells(const Column& c, std::int64_t begin, std::int64_t end) {
  // An empty array may come without a values buffer, so nothing may be read before this test.
  if (begin >= end) return std::nullopt;
  if (c.dictionary) {
    switch (c.type) {
      case CellType::int8: return check_indices<std::int8_t>(c, begin, end);
      case CellType::uint8: return check_indices<std::uint8_t>(c, begin, end);
      case CellType::int16: return check_indices<std::int16_t>(c, begin, end);
      case CellType::uint16: return check_indices<std::uint16_t>(c, begin, end);
      case CellType::int32: return check_indices<std::int32_t>(c, begin, end);
      case CellType::uint32: return check_indices<std::uint32_t>(c, begin, end);
      case CellType::int64: return check_indices<std::int64_t>(c, begin, end);
      default: return check_indices<std::uint64_t>(c, begin, end);
    }
  }
  switch (c.type) {
    case CellType::string: return check_offsets<std::int32_t>(c, begin, end);
    case CellType::large_string: return check_offsets<std::int64_t>(c, begin, end);
    case CellType::string_view: {
      const auto* views = static_cast<const std::uint8_t*>(c.values);
      for (std::int64_t i = begin; i < end; ++i) {
        // The view of a null cell is not read later either, so its bytes may hold anything.
        if (!c.valid(i)) continue;
        const std::uint8_t* view = views + 16 * (c.offset + i);
        std::int32_t size, buffer, start;
        std::memcpy(&size, view, 4);
        if (size < 0) return "negative string view size at cell " + std::to_string(i);
        // Texts of up to 12 bytes are stored inside the 16-byte view itself and refer to no data
        // buffer.
        if (size <= 12) continue;
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&start, view + 12, 4);
        // The buffer number is checked before it is used to look up a size. The sum is taken in 64
        // bits, as two large int32 values could overflow: start 10 and size 20 need 30 bytes, so a
        // buffer of 29 is refused. A missing list of sizes is caught by check_column, which
        // therefore has to run first.
        if (buffer < 0 || buffer >= c.variadic_count || start < 0 ||
            static_cast<std::int64_t>(start) + size > c.variadic_sizes[buffer]) {
          return "string view at cell " + std::to_string(i) + " outside its data buffer";
        }
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> check_column(const Column& c) {
  if (c.dictionary) {
    // An index may point at any cell of the dictionary, so all of its cells are checked whatever
    // range of the column is read. Its whole-column parts come first because check_cells uses the
    // view buffer sizes.
    if (auto error = check_column(*c.dictionary)) return "dictionary: " + *error;
    if (auto error = check_cells(*c.dictionary, 0, c.dictionary->length)) {
      return "dictionary: " + *error;
    }
    return std::nullopt;
  }
  if ((c.type == CellType::string || c.type == CellType::large_string) && c.length > 0 &&
      c.data == nullptr) {
    const bool large = c.type == CellType::large_string;
    const std::int64_t first = large ? static_cast<const std::int64_t*>(c.values)[c.offset]
                                     : static_cast<const std::int32_t*>(c.values)[c.offset];
    const std::int64_t last = large
                                  ? static_cast<const std::int64_t*>(c.values)[c.offset + c.length]
                                  : static_cast<const std::int32_t*>(c.values)[c.offset + c.length];
    // A null data buffer is accepted when the first and last offsets are equal, since the column
    // then holds no string bytes at all.
    if (last != first) return std::string("missing data buffer");
  }
  if (c.type == CellType::string_view && c.variadic_count > 0) {
    if (c.variadic_sizes == nullptr) return std::string("missing string view buffer sizes");
    for (std::int64_t b = 0; b < c.variadic_count; ++b) {
      if (c.variadic_sizes[b] < 0) return std::string("negative string view buffer size");
      // A null buffer of size 0 does no harm: check_cells refuses every view that would point into
      // it.
      if (c.variadic[b] == nullptr && c.variadic_sizes[b] > 0) {
        return std::string("missing string view data buffer");
      }
    }
  }
  return std::nullopt;
}

// The result points into `scratch`, except for booleans, which return fixed text. The next call
// with the same scratch overwrites it, so the caller must use or copy the text before then.
std::string_view number_text(const Column& c, std::int64_t i, char* scratch) noexcept {
  switch (c.type) {
    case CellType::boolean: {
      // Booleans are packed eight to a byte, lowest bit first: bit 11 is bit 3 of byte 1.
      const std::int64_t bit = c.offset + i;
      const bool value =
          (static_cast<const std::uint8_t*>(c.values)[bit >> 3] >> (bit & 7) & 1) != 0;
      return value ? std::string_view("True") : std::string_view("False");
    }
    case CellType::int8: return integer_text<std::int8_t>(c, i, scratch);
    case CellType::uint8: return integer_text<std::uint8_t>(c, i, scratch);
    case CellType::int16: return integer_text<std::int16_t>(c, i, scratch);
    case CellType::uint16: return integer_text<std::uint16_t>(c, i, scratch);
    case CellType::int32: return integer_text<std::int32_t>(c, i, scratch);
    case CellType::uint32: return integer_text<std::uint32_t>(c, i, scratch);
    case CellType::int64: return integer_text<std::int64_t>(c, i, scratch);
    case CellType::uint64: return integer_text<std::uint64_t>(c, i, scratch);
    case CellType::float32: {
      const float value = static_cast<const float*>(c.values)[c.offset + i];
      // Past 2^24 a float32 no longer holds every integer: 4012345000016 is stored as
      // 4012345131008. Widening it would read another GTIN than the one written, so such a
      // cell reads as the float32's own shortest text in exponent form ("4.012345e+12"),
      // which no GTIN reading accepts.
      if (std::fabs(value) >= float32_exact_limit) {
        // An infinity also takes this branch. A NaN fails the comparison and goes to float_text.
        const auto written = std::to_chars(scratch, scratch + cell_scratch_capacity, value,
                                           std::chars_format::scientific);
        return {scratch, static_cast<std::size_t>(written.ptr - scratch)};
      }
      return {scratch, py::float_text(static_cast<double>(value), scratch)};
    }
    case CellType::float64: {
      const double value = static_cast<const double*>(c.values)[c.offset + i];
      return {scratch, py::float_text(value, scratch)};
    }
    case CellType::decimal128:
    case CellType::decimal256: return decimal_text(c, i, scratch);
    default: return {};
  }
}

// Text cells are read through for_each_cell, so views and offsets are decoded in one place, and
// the result points into the producer's buffers, not into `scratch`. for_each_cell calls back here
// for dictionary values, but a values column has no dictionary of its own, so the two do not
// recurse further.
std::string_view cell_text(const Column& c, std::int64_t i, char* scratch) noexcept {
  std::string_view text;
  switch (c.type) {
    case CellType::string:
    case CellType::large_string:
    case CellType::string_view:
      // Not a dictionary column, so every cell is read.
      static_cast<void>(
          for_each_cell(c, i, i + 1, [&](std::int64_t, std::string_view t, bool) { text = t; }));
      return text;
    default: return number_text(c, i, scratch);
  }
}

}  // namespace tallio::arrow
