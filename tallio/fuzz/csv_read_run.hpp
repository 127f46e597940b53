// Reading CSV text in windows and pieces on workers, as the command does, into one text of
// what it gave (report, cleaned bytes, counts, problem): shared by the differential test of
// the pieces and its fuzz target, which compare it with one reading from start to end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_text.hpp"
#include "tallio/csv_file.hpp"
#include "tallio/csv_read.hpp"
#include "tallio/file_reader.hpp"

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

// An unlinked temporary file holding `bytes`, closed at the end (-1 when none could be made).
struct TempFile {
  explicit TempFile(std::string_view bytes) {
    char name[] = "/tmp/tallio-csv-XXXXXX";
    fd = mkstemp(name);
    if (fd < 0) return;
    unlink(name);
    while (!bytes.empty()) {
      const ssize_t done = write(fd, bytes.data(), bytes.size());
      if (done <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

// The bytes of the file open on `fd`, from its start.
inline std::string read_back(int fd) {
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// `text` in a file, read as the command reads one: audited by read_csv_file over a
// FileReader in windows of `window` bytes, each cut into pieces of `piece` bytes on
// `workers` (the examples found by one reading of `text`), then cleaned through the ordered
// writer into a file of its own. A failed read or write, or a file seen as changed, is a
// problem of its own kind that no reading of bytes gives (`CsvProblemKind::none` with a
// `detail` of -1), so that it differs from every outcome of `read`.
inline Outcome read_file(const CsvLayout& layout, std::string_view text, std::size_t window,
                         std::size_t piece, tallio::Workers& workers) {
  Outcome out;
  const TempFile file(text);
  std::vector<AuditState> states;
  for (unsigned w = 0; w < workers.size(); ++w) states.emplace_back(2);
  states[0].keep_head();
  auto watch = [&] {
    const auto keys = states[0].head_keys();
    for (std::size_t w = 1; w < states.size(); ++w) states[w].watch(keys);
  };
  auto failed = [&](const tallio::CsvFileResult& result) {
    if (result.read_error == 0 && !result.changed) return false;
    out = Outcome{};
    out.problem.detail = -1;
    return true;
  };
  CsvCursor cursor(layout, 2);
  const tallio::CsvFileRun run{
      layout, cursor, workers, 0, piece, file.fd, tallio::identity_of(file.fd), true};
  tallio::FileReader reader({file.fd, 0, false, -1, window, 1 + window / 3, {}});
  const tallio::CsvFileResult audit = tallio::read_csv_file(
      run, reader,
      [&](unsigned w, std::size_t, CsvCursor& at, std::string_view bytes, bool end,
          CsvCounts& seen) { return tallio::audit_bytes(layout, at, bytes, end, states[w], seen); },
      [](std::size_t) {}, [](std::string_view, std::size_t, bool) { return true; }, watch, nullptr);
  if (failed(audit)) return out;
  out.counts = audit.counts;
  out.problem = audit.problem;
  if (out.problem) return out;
  AuditState all(2);
  for (AuditState& s : states) all.merge(std::move(s));
  all.settle();
  if (all.wants_examples()) {
    tallio::ExampleReading reading(all);
    CsvCursor again(layout, 2);
    CsvCounts ignored;
    (void)tallio::audit_bytes(layout, again, text, true, reading, ignored);
    all.take(std::move(reading));
  }
  out.report = tallio::fuzz::audit_text(all);

  const TempFile cleaned("");
  CsvCursor clean_cursor(layout, 2);
  const tallio::CsvFileRun clean_run{
      layout, clean_cursor, workers, 0, piece, file.fd, tallio::identity_of(file.fd), false};
  tallio::FileReader again({file.fd, 0, false, -1, window, window, {}});
  std::vector<std::string> pieces;
  tallio::OrderedWriter writer(cleaned.fd);
  const tallio::CsvFileResult clean = tallio::read_csv_file(
      clean_run, again,
      [&](unsigned, std::size_t p, CsvCursor& at, std::string_view bytes, bool end,
          CsvCounts& seen) {
        return tallio::clean_bytes(layout, at, bytes, end, {true, true}, pieces[p], seen);
      },
      [&](std::size_t n) {
        if (pieces.size() < n) pieces.resize(n);
      },
      [&](std::string_view, std::size_t n, bool problem) {
        return !problem && writer.write(pieces, n) == 0;
      },
      nullptr, nullptr);
  if (writer.finish() != 0 || failed(clean)) return out;
  if (clean.problem.kind != out.problem.kind) out.clean_disagrees = true;
  out.cleaned = read_back(cleaned.fd);
  return out;
}

}  // namespace tallio::fuzz
