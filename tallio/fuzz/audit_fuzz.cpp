// Fuzz target: the audit counts over arbitrary cells. Properties: the cells fed to two
// states, cut anywhere (the second watching the first one's head or not), and merged report
// exactly as one state fed them all; a second reading always completes; the counts add up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit_text.hpp"
#include "check.hpp"
#include "tallio/audit.hpp"

namespace {

// With `watch`, the first part is the head and the second watches its keys.
std::string report(const std::vector<std::string_view>& cells, std::size_t limit, std::size_t cut,
                   bool watch) {
  tallio::AuditState first(limit), second(limit);
  if (watch) first.keep_head();
  for (std::size_t i = 0; i < cut; ++i) first.add(cells[i], i + 1);
  first.flush();
  if (watch) second.watch(first.head_keys());
  for (std::size_t i = cut; i < cells.size(); ++i) second.add(cells[i], i + 1);
  second.flush();
  for (std::size_t part = 0; part < tallio::AuditState::table_parts; part += 2) {
    second.merge_table_part(first, part);  // half the parts apart, the rest by merge
  }
  second.merge(std::move(first));
  second.settle();
  TALLIO_FUZZ_CHECK(second.rows() == cells.size());
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < tallio::reason_codes.size(); ++i) {
    refused += second.refused(static_cast<tallio::Reason>(i)).count();
  }
  TALLIO_FUZZ_CHECK(refused + second.gtins() == second.rows());
  TALLIO_FUZZ_CHECK(second.distinct_gtins() <= second.gtins());
  tallio::ExampleReading early(second), late(second);
  for (std::size_t i = 0; i < cells.size(); ++i) (i < cut ? early : late).add(cells[i], i + 1);
  late.merge(std::move(early));
  TALLIO_FUZZ_CHECK(late.complete());
  second.take(std::move(late));
  TALLIO_FUZZ_CHECK(!second.wants_examples());
  return tallio::fuzz::audit_text(second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string_view> cells;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      cells.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  const std::size_t cut = cells.empty() ? 0 : data[1] % (cells.size() + 1);
  const std::string whole = report(cells, limit, cells.size(), false);
  TALLIO_FUZZ_CHECK(report(cells, limit, cut, false) == whole);
  TALLIO_FUZZ_CHECK(report(cells, limit, cut, true) == whole);
  return 0;
}
