// Reading CSV text in windows and pieces on workers, as the command does, into one text of
// what it gave (report, cleaned bytes, counts, problem): shared by the differential test of
// the pieces and its fuzz target, which compare it with one reading from start to end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_text.hpp"
#include "tallio/csv_read.hpp"

namespace tallio::fuzz {

using tallio::AuditState;
using tallio::CsvCounts;
using tallio::CsvCursor;
using tallio::CsvLayout;
using tallio::CsvProblem;

// What a reading gave: the audit report, the cleaned bytes, the counts and the problem.
struct Outcome {
  std::string report;
  std::string cleaned;
  CsvCounts counts;
  CsvProblem problem;
  bool clean_disagrees = false;  // clean stopped on another problem than the audit
};

// The outcome as one text, equal for equal outcomes.
inline std::string describe(const Outcome& o) {
  return o.report + "counts " + std::to_string(o.counts.rows) + " " +
         std::to_string(o.counts.blank_lines) + " " + std::to_string(o.counts.rewritten) +
         "\nproblem " +
         std::string(tallio::csv_problem_names[static_cast<std::size_t>(o.problem.kind)]) +
         " row " + std::to_string(o.problem.row) + " at " + std::to_string(o.problem.start()) +
         " detail " + std::to_string(o.problem.detail) + " " + o.problem.context.substr(0, 1) +
         (o.clean_disagrees ? " (clean disagrees)" : "") + "\n" + o.cleaned;
}

// Reads `text` in windows of `window` bytes, each cut into pieces of `piece` bytes, on
// `workers`: once to audit (the first piece the head whose keys the workers watch), once
// more for the examples when they are wanted, once to clean.
inline Outcome read(const CsvLayout& layout, std::string_view text, std::size_t window,
                    std::size_t piece, tallio::Workers& workers) {
  Outcome out;
  std::vector<AuditState> states;
  for (unsigned w = 0; w < workers.size(); ++w) states.emplace_back(2);
  states[0].keep_head();
  bool watching = false;
  auto watch = [&] {
    const auto keys = states[0].head_keys();
    for (std::size_t w = 1; w < states.size(); ++w) states[w].watch(keys);
    watching = true;
  };
  CsvCursor cursor(layout, 2);
  CsvCursor clean_cursor(layout, 2);
  std::uint64_t done = 0;
  for (std::size_t from = 0;; from += window) {
    const bool last = from + window >= text.size();
    const std::string_view bytes = text.substr(from, last ? std::string_view::npos : window);
    const auto pieces =
        tallio::plan_pieces(layout, cursor.scanner(), bytes, last, piece, workers, 0, !watching);
    std::vector<CsvCounts> seen(pieces.size());
    std::size_t stop = 0;
    CsvProblem problem = tallio::read_window(
        layout, cursor, bytes, last, pieces, workers, 0,
        [&](unsigned w, std::size_t p, CsvCursor& at, std::string_view b, bool end) {
          return tallio::audit_bytes(layout, at, b, end, states[w], seen[p]);
        },
        stop, watching ? std::function<void()>() : std::function<void()>(watch));
    std::vector<std::string> cleaned(pieces.size());
    std::vector<CsvCounts> ignored(pieces.size());
    std::size_t clean_stop = 0;
    const auto clean_pieces =
        tallio::plan_pieces(layout, clean_cursor.scanner(), bytes, last, piece, workers, 0);
    const CsvProblem clean_problem = tallio::read_window(
        layout, clean_cursor, bytes, last, clean_pieces, workers, 0,
        [&](unsigned, std::size_t p, CsvCursor& at, std::string_view b, bool end) {
          return tallio::clean_bytes(layout, at, b, end, {true, true}, cleaned[p], ignored[p]);
        },
        clean_stop);
    if (clean_problem.kind != problem.kind) out.clean_disagrees = true;
    for (std::size_t p = 0; p < pieces.size() && p <= stop; ++p) out.counts += seen[p];
    for (std::size_t p = 0; p < clean_pieces.size() && p <= clean_stop; ++p) {
      if (!clean_problem) out.cleaned += cleaned[p];
    }
    if (problem) {
      out.cleaned.clear();  // a reading that stops writes nothing
      problem.at += done;
      out.problem = problem;
      break;
    }
    done += bytes.size();
    if (last) break;
  }
  AuditState all(2);
  for (AuditState& s : states) all.merge(std::move(s));
  all.settle();
  if (!out.problem && all.wants_examples()) {
    tallio::ExampleReading reading(all);
    CsvCursor again(layout, 2);
    CsvCounts ignored;
    (void)tallio::audit_bytes(layout, again, text, true, reading, ignored);
    all.take(std::move(reading));
  }
  if (!out.problem) out.report = tallio::fuzz::audit_text(all);
  return out;
}

}  // namespace tallio::fuzz
