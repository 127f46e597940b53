// The GS1 prefix allocation: the names and wordings of the sixteen allocations and
// the two prefix tables, one row per range in GS1's order.
#include "tallio/gtin14.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tallio {
namespace {

using A = Allocation;

// The texts and predicates of each allocation, one row per enumerator in order.
struct AllocationInfo {
  Allocation allocation;
  std::string_view name;
  std::string_view description;
  bool restricted_circulation;
  bool publication_or_coupon;
};

constexpr std::array<AllocationInfo, allocation_names.size()> allocation_info = {{
    {A::restricted_circulation_company, "restricted_circulation_company",
     "Restricted Circulation Numbers within a company", true, false},
    {A::restricted_circulation_region, "restricted_circulation_region",
     "Restricted Circulation Numbers within a geographic region", true, false},
    {A::company_prefix, "company_prefix", "GS1 Company Prefixes", false, false},
    {A::upc_company_prefix, "upc_company_prefix",
     "GS1 Company Prefixes from which U.P.C. Company Prefixes can be derived", false, false},
    {A::reserved_gs1_us, "reserved_gs1_us", "GS1 US reserved for future use", false, false},
    {A::unused_for_gtin8, "unused_for_gtin8", "Unused to avoid collision with GTIN-8", false,
     false},
    {A::gtin8_issuance, "gtin8_issuance", "Used to issue GTIN-8s", false, false},
    {A::epc_general_manager, "epc_general_manager",
     "General Manager Numbers for the EPC General Identifier (GID) scheme", false, false},
    {A::demonstration, "demonstration", "Demonstrations and examples of the GS1 system", false,
     false},
    {A::issn, "issn", "ISSN International Centre, for serial publications", false, true},
    {A::isbn, "isbn", "International ISBN Agency, for books", false, true},
    {A::ismn, "ismn", "International ISMN Agency, for printed music", false, true},
    {A::refund_receipt, "refund_receipt", "GS1 identification of refund receipts", false, true},
    {A::coupon, "coupon", "GS1 coupon identification", false, true},
    {A::reserved_coupon, "reserved_coupon", "Reserved for future GS1 coupon identification", false,
     true},
    {A::reserved_future_use, "reserved_future_use", "Reserved for future use", false, false},
}};

constexpr bool info_follows_enumerators() {
  for (std::size_t i = 0; i < allocation_info.size(); ++i) {
    if (static_cast<std::size_t>(allocation_info[i].allocation) != i) return false;
    if (allocation_info[i].name != allocation_names[i]) return false;
  }
  return allocation_info.back().allocation == A::reserved_future_use;
}
static_assert(info_follows_enumerators(), "one row per Allocation, in enumerator order");

// A test on digits 5 to 8 that a few ranges add to the prefix.
enum class Test : std::uint8_t {
  none,
  digits_5_to_8_are_0000,    // digits 5-6 are 00 and digits 7-8 are 00
  digits_5_6_00_7_8_not_00,  // digits 5-6 are 00 and digits 7-8 are not 00
  digits_5_6_not_00,         // digits 5-6 are not 00
  digit_5_is_0,
  digit_5_is_not_0,
};

// One range of three-digit prefixes, first and last included.
struct Row {
  int first;
  int last;
  Test test;
  Allocation allocation;
};

// A GTIN-8 (digits 1 to 6 all "0"): the prefix is digits 7 to 9.
constexpr std::array<Row, 7> gtin8_prefixes = {{
    {0, 99, Test::none, A::restricted_circulation_company},
    {100, 199, Test::none, A::gtin8_issuance},
    {200, 299, Test::none, A::restricted_circulation_company},
    {300, 951, Test::none, A::gtin8_issuance},
    {952, 952, Test::none, A::demonstration},
    {953, 976, Test::none, A::gtin8_issuance},
    {977, 999, Test::none, A::reserved_future_use},
}};

// Every other value: the prefix is digits 2 to 4, whatever digit 1 holds.
constexpr std::array<Row, 23> prefixes = {{
    {0, 0, Test::digits_5_to_8_are_0000, A::restricted_circulation_company},
    {0, 0, Test::digits_5_6_00_7_8_not_00, A::unused_for_gtin8},
    {0, 0, Test::digits_5_6_not_00, A::upc_company_prefix},
    {1, 19, Test::none, A::upc_company_prefix},
    {20, 29, Test::none, A::restricted_circulation_region},
    {30, 39, Test::none, A::upc_company_prefix},
    {40, 49, Test::none, A::restricted_circulation_company},
    {50, 59, Test::none, A::reserved_gs1_us},
    {60, 99, Test::none, A::upc_company_prefix},
    {100, 199, Test::none, A::company_prefix},
    {200, 299, Test::none, A::restricted_circulation_region},
    {300, 950, Test::none, A::company_prefix},
    {951, 951, Test::none, A::epc_general_manager},
    {952, 952, Test::none, A::demonstration},
    {953, 976, Test::none, A::company_prefix},
    {977, 977, Test::none, A::issn},
    {978, 978, Test::none, A::isbn},
    {979, 979, Test::digit_5_is_0, A::ismn},
    {979, 979, Test::digit_5_is_not_0, A::isbn},
    {980, 980, Test::none, A::refund_receipt},
    {981, 983, Test::none, A::coupon},
    {984, 989, Test::none, A::reserved_coupon},
    {990, 999, Test::none, A::coupon},
}};

// Whether digits 5 to 8 (`d5` .. `d8`, ASCII) pass a row's test.
constexpr bool passes(Test test, char d5, char d6, char d7, char d8) noexcept {
  switch (test) {
    case Test::none: return true;
    case Test::digits_5_to_8_are_0000: return d5 == '0' && d6 == '0' && d7 == '0' && d8 == '0';
    case Test::digits_5_6_00_7_8_not_00: return d5 == '0' && d6 == '0' && !(d7 == '0' && d8 == '0');
    case Test::digits_5_6_not_00: return !(d5 == '0' && d6 == '0');
    case Test::digit_5_is_0: return d5 == '0';
    case Test::digit_5_is_not_0: return d5 != '0';
  }
  return false;
}

// Rows that share a range are alternatives told apart by their tests; otherwise
// each row starts right after the one before, from 000 through 999.
template <std::size_t N>
constexpr bool covers_000_to_999(const std::array<Row, N>& rows) {
  if (rows.front().first != 0 || rows.back().last != 999) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].first > rows[i].last) return false;
    if (i == 0) continue;
    const bool alternative = rows[i].first == rows[i - 1].first && rows[i].last == rows[i - 1].last;
    if (!alternative && rows[i].first != rows[i - 1].last + 1) return false;
  }
  return true;
}

// Among the rows that share a range, exactly one passes for every digits 5 to 8.
template <std::size_t N>
constexpr bool tests_never_overlap_nor_leave_gaps(const std::array<Row, N>& rows) {
  for (std::size_t begin = 0; begin < N;) {
    std::size_t end = begin + 1;
    while (end < N && rows[end].first == rows[begin].first) ++end;
    if (end - begin == 1 && rows[begin].test == Test::none) {
      begin = end;
      continue;
    }
    for (int d = 0; d < 10000; ++d) {
      const char d5 = static_cast<char>('0' + d / 1000);
      const char d6 = static_cast<char>('0' + d / 100 % 10);
      const char d7 = static_cast<char>('0' + d / 10 % 10);
      const char d8 = static_cast<char>('0' + d % 10);
      int passing = 0;
      for (std::size_t i = begin; i < end; ++i) passing += passes(rows[i].test, d5, d6, d7, d8);
      if (passing != 1) return false;
    }
    begin = end;
  }
  return true;
}

static_assert(covers_000_to_999(gtin8_prefixes));
static_assert(covers_000_to_999(prefixes));
static_assert(tests_never_overlap_nor_leave_gaps(gtin8_prefixes));
static_assert(tests_never_overlap_nor_leave_gaps(prefixes));

// For each prefix 000 to 999, the index of the first row whose range holds it.
template <std::size_t N>
constexpr std::array<std::uint8_t, 1000> first_rows(const std::array<Row, N>& rows) {
  static_assert(N <= 255);
  std::array<std::uint8_t, 1000> index{};
  for (std::size_t i = N; i-- > 0;) {
    for (int prefix = rows[i].first; prefix <= rows[i].last; ++prefix) {
      index[static_cast<std::size_t>(prefix)] = static_cast<std::uint8_t>(i);
    }
  }
  return index;
}

constexpr auto gtin8_first_rows = first_rows(gtin8_prefixes);
constexpr auto first_rows_by_prefix = first_rows(prefixes);

// The row of `rows` for `prefix`, trying the alternatives of its range in order.
// The static_asserts above guarantee that one of them passes.
template <std::size_t N>
Allocation look_up(const std::array<Row, N>& rows, const std::array<std::uint8_t, 1000>& first,
                   int prefix, std::string_view digits) noexcept {
  std::size_t i = first[static_cast<std::size_t>(prefix)];
  while (i + 1 < N && rows[i + 1].first == rows[i].first &&
         !passes(rows[i].test, digits[4], digits[5], digits[6], digits[7])) {
    ++i;
  }
  return rows[i].allocation;
}

constexpr int three_digits(std::string_view digits, std::size_t at) noexcept {
  return (digits[at] - '0') * 100 + (digits[at + 1] - '0') * 10 + (digits[at + 2] - '0');
}

}  // namespace

std::string_view name(Allocation allocation) noexcept {
  return allocation_info[static_cast<std::size_t>(allocation)].name;
}

std::string_view description(Allocation allocation) noexcept {
  return allocation_info[static_cast<std::size_t>(allocation)].description;
}

bool is_restricted_circulation(Allocation allocation) noexcept {
  return allocation_info[static_cast<std::size_t>(allocation)].restricted_circulation;
}

bool is_publication_or_coupon(Allocation allocation) noexcept {
  return allocation_info[static_cast<std::size_t>(allocation)].publication_or_coupon;
}

Allocation Gtin14::allocation() const noexcept {
  const std::string_view digits = as_str();
  if (encoding() == Encoding::gtin8) {
    return look_up(gtin8_prefixes, gtin8_first_rows, three_digits(digits, 6), digits);
  }
  return look_up(prefixes, first_rows_by_prefix, three_digits(digits, 1), digits);
}

}  // namespace tallio
