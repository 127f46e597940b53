// Everything an audit report shows of a settled AuditState, as one text: two states report
// alike when their texts are equal. Shared by the audit's tests and its fuzz target.
#pragma once

#include <string>

#include "tallio/audit.hpp"

namespace tallio::fuzz {

// Appends one line: the label, the count, then each kept example as row=raw/gtin. A count of 2
// with one example, raw text "x" in row 7 with number 0, gives "label 2: 7=x/0". The count is
// written apart from the examples, so tallies that keep the same examples but differ in total
// still give different texts.
inline void append_tally(std::string& out, const char* label, const Tally& tally) {
  out += label;
  out += ' ' + std::to_string(tally.count()) + ':';
  // One index reads both lists, so gtins() must hold an entry for each example, in the same order.
  for (std::size_t i = 0; i < tally.examples().size(); ++i) {
    out += ' ' + std::to_string(tally.examples()[i].row) + '=' + tally.examples()[i].raw + '/' +
           std::to_string(tally.gtins()[i]);
  }
  out += '\n';
}

// Used for repeated values and for the members of a key group alike; a value 12 counted 3 times,
// with one example "12" in row 5, becomes "  12 x3: 5=12".
inline void append_shown(std::string& out, const Shown& shown) {
  out += "  " + std::to_string(shown.value) + " x" + std::to_string(shown.count) + ':';
  for (const Example& e : shown.examples) out += ' ' + std::to_string(e.row) + '=' + e.raw;
  out += '\n';
}

// Nothing is sorted here: examples, repeats and groups go out in the order the state gives them,
// so a difference in order alone makes two texts unequal.
[[nodiscard]] inline std::string audit_text(const AuditState& state) {
  std::string out = "rows " + std::to_string(state.rows()) + " gtins " +
                    std::to_string(state.gtins()) + " distinct " +
                    std::to_string(state.distinct_gtins()) + '\n';
  // The index is cast to the enum, so the table of codes must follow the order of the enumerators;
  // the loops below rely on the same.
  for (std::size_t i = 0; i < reason_codes.size(); ++i) {
    append_tally(out, reason_codes[i].data(), state.refused(static_cast<Reason>(i)));
  }
  append_tally(out, "cleaned", state.cleaned());
  for (std::size_t i = 0; i < cleaning_names.size(); ++i) {
    append_tally(out, cleaning_names[i].data(), state.cleaning(static_cast<Cleaning>(i)));
  }
  for (std::size_t i = 0; i < encoding_names.size(); ++i) {
    out += std::string(encoding_names[i]) + ' ' +
           std::to_string(state.encoding(static_cast<Encoding>(i))) + '\n';
  }
  for (const auto& [allocation, count] : state.allocations()) {
    out += std::string(name(allocation)) + ' ' + std::to_string(count) + '\n';
  }
  append_tally(out, "wrong", state.wrong_check_digits());
  for (std::size_t i = 0; i < guess_names.size(); ++i) {
    append_tally(out, guess_names[i].data(), state.guess(static_cast<Guess>(i)));
  }
  for (std::size_t i = 0; i < loss_codes.size(); ++i) {
    append_tally(out, loss_codes[i].data(), state.lost(static_cast<Loss>(i)));
  }
  for (std::size_t i = 0; i < hint_codes.size(); ++i) {
    append_tally(out, hint_codes[i].data(), state.hinted(static_cast<Hint>(i)));
  }
  out += "repeated " + std::to_string(state.repeated().items) + " on " +
         std::to_string(state.repeated().rows) + '\n';
  for (const Shown& shown : state.repeats()) append_shown(out, shown);
  out += "colliding " + std::to_string(state.colliding().items) + " on " +
         std::to_string(state.colliding().rows) + '\n';
  // The key comes before its members, so the same members grouped under another key read
  // differently.
  for (const KeyGroup& group : state.groups()) {
    out += " key " + std::to_string(group.key) + '\n';
    for (const Shown& shown : group.members) append_shown(out, shown);
  }
  return out;
}

}  // namespace tallio::fuzz
