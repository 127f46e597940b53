// The GS1 member organisations by prefix range: one row per range, in the order of GS1's list.
#include "tallio/issuers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tallio {
namespace {

// One range of GS1 Prefixes, first and last included, written as GS1 writes them: three
// digits, or four where GS1 splits a three-digit range. `country` is empty where the
// organisation has no ISO 3166-1 alpha-2 code of its own.
struct Row {
  std::string_view first;
  std::string_view last;
  std::string_view name;
  std::string_view country;
};

constexpr std::string_view global_office = "GS1 Global Office";

// GS1 Prefixes of GTIN-13s, as GS1 Global Office lists them on its GS1 Company Prefix page
// (https://www.gs1.org/standards/id-keys/company-prefix, the list of December 2026, with
// GS1 Kosovo at 381), checked prefix by prefix against the lists of the biip and gs1-prefix
// packages. Prefixes not listed are not assigned. Where GS1 writes "Managed by GS1 Global
// Office for future MO" (610, 614, 623, 758, 894), "Global Office - General Manager Number"
// (951) or "Global Office - GTIN-8" (960-969), GS1 Global Office is the issuer. Prefix 000
// is told apart by digits 5 and 6, in issuer() below.
constexpr Row prefixes[] = {
    {"001", "019", "GS1 US", "US"},
    {"030", "039", "GS1 US", "US"},
    {"050", "059", "GS1 US", "US"},  // "GS1 US reserved for future use"
    {"060", "139", "GS1 US", "US"},
    {"300", "379", "GS1 France", "FR"},
    {"380", "380", "GS1 Bulgaria", "BG"},
    {"381", "381", "GS1 Kosovo", ""},  // XK is a user-assigned code, not ISO 3166-1
    {"383", "383", "GS1 Slovenija", "SI"},
    {"385", "385", "GS1 Croatia", "HR"},
    {"387", "387", "GS1 BIH (Bosnia-Herzegovina)", "BA"},
    {"389", "389", "GS1 Montenegro", "ME"},
    {"400", "440", "GS1 Germany", "DE"},
    {"450", "459", "GS1 Japan", "JP"},
    {"460", "469", "GS1 Russia", "RU"},
    {"470", "470", "GS1 Kyrgyzstan", "KG"},
    {"471", "471", "GS1 Chinese Taipei", "TW"},
    {"474", "474", "GS1 Estonia", "EE"},
    {"475", "475", "GS1 Latvia", "LV"},
    {"476", "476", "GS1 Azerbaijan", "AZ"},
    {"477", "477", "GS1 Lithuania", "LT"},
    {"478", "478", "GS1 Uzbekistan", "UZ"},
    {"479", "479", "GS1 Sri Lanka", "LK"},
    {"480", "480", "GS1 Philippines", "PH"},
    {"481", "481", "GS1 Belarus", "BY"},
    {"482", "482", "GS1 Ukraine", "UA"},
    {"483", "483", "GS1 Turkmenistan", "TM"},
    {"484", "484", "GS1 Moldova", "MD"},
    {"485", "485", "GS1 Armenia", "AM"},
    {"486", "486", "GS1 Georgia", "GE"},
    {"487", "487", "GS1 Kazakstan", "KZ"},
    {"488", "488", "GS1 Tajikistan", "TJ"},
    {"489", "489", "GS1 Hong Kong, China", "HK"},
    {"490", "499", "GS1 Japan", "JP"},
    {"500", "509", "GS1 UK", "GB"},
    {"520", "521", "GS1 Association Greece", "GR"},
    {"528", "528", "GS1 Lebanon", "LB"},
    {"529", "529", "GS1 Cyprus", "CY"},
    {"530", "530", "GS1 Albania", "AL"},
    {"531", "531", "GS1 Macedonia", "MK"},
    {"535", "535", "GS1 Malta", "MT"},
    {"539", "539", "GS1 Ireland", "IE"},
    {"540", "549", "GS1 Belgium & Luxembourg", ""},  // two countries
    {"560", "560", "GS1 Portugal", "PT"},
    {"569", "569", "GS1 Iceland", "IS"},
    {"570", "579", "GS1 Denmark", "DK"},
    {"590", "590", "GS1 Poland", "PL"},
    {"594", "594", "GS1 Romania", "RO"},
    {"599", "599", "GS1 Hungary", "HU"},
    {"600", "601", "GS1 South Africa", "ZA"},
    {"603", "603", "GS1 Ghana", "GH"},
    {"604", "604", "GS1 Senegal", "SN"},
    {"605", "605", "GS1 Uganda", "UG"},
    {"606", "606", "GS1 Angola", "AO"},
    {"607", "607", "GS1 Oman", "OM"},
    {"608", "608", "GS1 Bahrain", "BH"},
    {"609", "609", "GS1 Mauritius", "MU"},
    {"610", "610", global_office, ""},
    {"611", "611", "GS1 Morocco", "MA"},
    {"613", "613", "GS1 Algeria", "DZ"},
    {"614", "614", global_office, ""},
    {"615", "615", "GS1 Nigeria", "NG"},
    {"616", "616", "GS1 Kenya", "KE"},
    {"617", "617", "GS1 Cameroon", "CM"},
    {"618", "618", "GS1 C\xc3\xb4te d'Ivoire", "CI"},  // o with circumflex, UTF-8
    {"619", "619", "GS1 Tunisia", "TN"},
    {"620", "620", "GS1 Tanzania", "TZ"},
    {"621", "621", "GS1 Syria", "SY"},
    {"622", "622", "GS1 Egypt", "EG"},
    {"623", "623", global_office, ""},  // GS1 Brunei until 2021
    {"624", "624", "GS1 Libya", "LY"},
    {"625", "625", "GS1 Jordan", "JO"},
    {"626", "626", "GS1 Iran", "IR"},
    {"627", "627", "GS1 Kuwait", "KW"},
    {"628", "628", "GS1 Saudi Arabia", "SA"},
    {"629", "629", "GS1 Emirates", "AE"},
    {"630", "630", "GS1 Qatar", "QA"},
    {"631", "631", "GS1 Namibia", "NA"},
    {"632", "632", "GS1 Rwanda", "RW"},
    {"640", "649", "GS1 Finland", "FI"},
    {"680", "681", "GS1 China", "CN"},
    {"690", "699", "GS1 China", "CN"},
    {"700", "709", "GS1 Norway", "NO"},
    {"729", "729", "GS1 Israel", "IL"},
    {"730", "739", "GS1 Sweden", "SE"},
    {"740", "740", "GS1 Guatemala", "GT"},
    {"741", "741", "GS1 El Salvador", "SV"},
    {"742", "742", "GS1 Honduras", "HN"},
    {"743", "743", "GS1 Nicaragua", "NI"},
    {"744", "744", "GS1 Costa Rica", "CR"},
    {"745", "745", "GS1 Panama", "PA"},
    {"746", "746", "GS1 Republica Dominicana", "DO"},
    {"750", "750", "GS1 Mexico", "MX"},
    {"754", "755", "GS1 Canada", "CA"},
    {"758", "758", global_office, ""},
    {"759", "759", "GS1 Venezuela", "VE"},
    {"760", "769", "GS1 Switzerland", "CH"},
    {"770", "771", "GS1 Colombia", "CO"},
    {"773", "773", "GS1 Uruguay", "UY"},
    {"775", "775", "GS1 Peru", "PE"},
    {"777", "777", "GS1 Bolivia", "BO"},
    {"778", "779", "GS1 Argentina", "AR"},
    {"780", "780", "GS1 Chile", "CL"},
    {"784", "784", "GS1 Paraguay", "PY"},
    {"786", "786", "GS1 Ecuador", "EC"},
    {"789", "790", "GS1 Brasil", "BR"},
    {"800", "839", "GS1 Italy", "IT"},
    {"840", "849", "GS1 Spain", "ES"},
    {"850", "850", "GS1 Cuba", "CU"},
    {"858", "858", "GS1 Slovakia", "SK"},
    {"859", "859", "GS1 Czech", "CZ"},
    {"860", "860", "GS1 Serbia", "RS"},
    {"865", "865", "GS1 Mongolia", "MN"},
    {"867", "867", "GS1 North Korea", "KP"},
    {"868", "869", "GS1 T\xc3\xbcrkiye", "TR"},  // u with diaeresis, UTF-8
    {"870", "879", "GS1 Netherlands", "NL"},
    {"880", "881", "GS1 South Korea", "KR"},
    {"883", "883", "GS1 Myanmar", "MM"},
    {"884", "884", "GS1 Cambodia", "KH"},
    {"885", "885", "GS1 Thailand", "TH"},
    {"887", "887", "GS1 Laos", "LA"},
    {"888", "888", "GS1 Singapore", "SG"},
    {"890", "890", "GS1 India", "IN"},
    {"893", "893", "GS1 Vietnam", "VN"},
    {"894", "894", global_office, ""},
    {"896", "896", "GS1 Pakistan", "PK"},
    {"899", "899", "GS1 Indonesia", "ID"},
    {"900", "919", "GS1 Austria", "AT"},
    {"930", "939", "GS1 Australia", "AU"},
    {"940", "949", "GS1 New Zealand", "NZ"},
    {"950", "950", global_office, ""},
    {"951", "951", global_office, ""},
    {"955", "955", "GS1 Malaysia", "MY"},
    {"958", "958", "GS1 Macau, China", "MO"},
    {"960", "969", global_office, ""},
};

// GS1-8 Prefixes of GTIN-8s that differ from the GS1 Prefix table: GS1 Global Office hands
// parts of 960-969 to member organisations for GTIN-8s alone (the same GS1 list). In
// 100-139 and 300-959 a GS1-8 Prefix belongs to the organisation of the same GS1 Prefix;
// 000-099 and 200-299 are restricted circulation within a company, 952 demonstrations,
// 970-999 reserved (GS1 General Specifications, the GTIN-8 data structure).
// One range a line, as GS1 lists them.
// clang-format off
constexpr Row gtin8_prefixes[] = {
    {"960", "961", "GS1 UK", "GB"},
    {"9620", "9624", "GS1 UK", "GB"},
    {"9625", "9626", "GS1 Poland", "PL"},
    {"9627", "9629", global_office, ""},
    {"963", "969", global_office, ""},
};
// clang-format on

// A prefix text of three or four digits as a four-digit number, the missing digit being
// `fill` ("0" for the first of a range, "9" for the last).
constexpr int four_digits(std::string_view prefix, int fill) {
  int value = 0;
  for (const char c : prefix) value = value * 10 + (c - '0');
  return prefix.size() == 3 ? value * 10 + fill : value;
}

constexpr bool is_prefix_text(std::string_view text) {
  if (text.size() != 3 && text.size() != 4) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr bool is_country_code(std::string_view code) {
  return code.empty() ||
         (code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z');
}

// Rows in ascending order, none overlapping the next, each a well-formed range.
template <std::size_t N>
constexpr bool rows_are_ordered(const Row (&rows)[N]) {
  int previous_last = -1;
  for (const Row& row : rows) {
    if (!is_prefix_text(row.first) || !is_prefix_text(row.last)) return false;
    if (row.name.empty() || !is_country_code(row.country)) return false;
    const int first = four_digits(row.first, 0);
    const int last = four_digits(row.last, 9);
    if (first > last || first <= previous_last) return false;
    previous_last = last;
  }
  return true;
}
static_assert(rows_are_ordered(prefixes), "one row per range, ascending, no overlaps");
static_assert(rows_are_ordered(gtin8_prefixes), "one row per range, ascending, no overlaps");

constexpr std::uint8_t no_row = 0xff;

// For each four-digit prefix 0000 to 9999, the index of its row, or no_row.
template <std::size_t N>
constexpr std::array<std::uint8_t, 10000> row_index(const Row (&rows)[N]) {
  static_assert(N < no_row);
  std::array<std::uint8_t, 10000> index{};
  for (auto& entry : index) entry = no_row;
  for (std::size_t i = 0; i < N; ++i) {
    for (int p = four_digits(rows[i].first, 0); p <= four_digits(rows[i].last, 9); ++p) {
      index[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(i);
    }
  }
  return index;
}

constexpr auto prefix_rows = row_index(prefixes);
constexpr auto gtin8_prefix_rows = row_index(gtin8_prefixes);

template <std::size_t N>
std::optional<Issuer> look_up(const Row (&rows)[N], const std::array<std::uint8_t, 10000>& index,
                              int prefix) noexcept {
  const std::uint8_t i = index[static_cast<std::size_t>(prefix)];
  if (i == no_row) return std::nullopt;
  return Issuer{rows[i].name, rows[i].country};
}

// Digits at..at+3 of `digits` as a number 0 to 9999.
constexpr int four_digits_at(std::string_view digits, std::size_t at) noexcept {
  return (digits[at] - '0') * 1000 + (digits[at + 1] - '0') * 100 + (digits[at + 2] - '0') * 10 +
         (digits[at + 3] - '0');
}

}  // namespace

std::optional<Issuer> issuer(const Gtin14& gtin) noexcept {
  const std::string_view digits = gtin.as_str();
  if (gtin.encoding() == Encoding::gtin8) {
    const int prefix = four_digits_at(digits, 6);
    if (prefix >= 9600 && prefix <= 9699) return look_up(gtin8_prefixes, gtin8_prefix_rows, prefix);
    const bool shared = (prefix >= 1000 && prefix <= 1399) || (prefix >= 3000 && prefix <= 9599);
    if (!shared) return std::nullopt;
    return look_up(prefixes, prefix_rows, prefix);
  }
  const int prefix = four_digits_at(digits, 1);
  if (prefix < 10) {
    // Digits 2 to 4 are "000": 0001-0009 and 00001-00009 are GS1 US; 0000000 is restricted
    // circulation within a company and 0000001-0000099 is unused, to avoid GTIN-8s.
    if (digits[4] == '0' && digits[5] == '0') return std::nullopt;
    return Issuer{"GS1 US", "US"};
  }
  return look_up(prefixes, prefix_rows, prefix);
}

}  // namespace tallio
