// A CSV file's records after its header, read from start to end by one loop: the windows of
// a FileReader (the next one read ahead), each cut into pieces that the workers read
// (csv_read.hpp), the counts of each window added up, the first problem placed in the whole
// reading, and the file checked against the one opened before and after. No Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tallio/csv_read.hpp"
#include "tallio/file_reader.hpp"
#include "tallio/workers.hpp"

namespace tallio {

// What one reading works with.
struct CsvFileRun {
  const CsvLayout& layout;
  CsvCursor& cursor;
  Workers& workers;
  unsigned threads = 0;
  std::size_t piece_bytes = std::size_t{1} << 20;
  int fd = -1;                           // the file read, for the identity check
  std::optional<FileIdentity> identity;  // the file as opened; nullopt: not checked
  bool head_alone = false;               // the first piece of the first window read alone
};

// How a reading ended.
struct CsvFileResult {
  CsvProblem problem;  // the first one, `at` counted from the reading's start
  CsvCounts counts;    // of the pieces up to the problem
  std::uint64_t bytes = 0;
  int read_error = 0;    // errno of a failed read
  bool changed = false;  // the file is no longer the one opened
  bool stopped = false;  // `after` or `progress` ended it early
};

// How many bytes a text-after-quote problem shows from the fault on.
inline constexpr std::size_t csv_context_bytes = 40;

// Reads the windows of `reader` to its end: for every piece of a window, on the workers,
// `read(worker, piece, cursor, bytes, last, seen)` returning the piece's problem; then, on the
// calling thread, `before(pieces)` first (the pieces' outputs made ready) and
// `after(window, pieces_read, problem)` once they are read, which says whether to go on; then
// `progress(bytes so far)`, which may stop the reading too. `changed` is set after a problem
// too (a problem may come of the change). With `head_alone`, `after_head()`
// runs once the first piece has been read alone, before the others. Throws what they throw.
template <class Read, class Before, class After>
CsvFileResult read_csv_file(const CsvFileRun& run, FileReader& reader, Read&& read, Before&& before,
                            After&& after, const std::function<void()>& after_head,
                            const std::function<bool(std::uint64_t)>& progress) {
  CsvFileResult result;
  const auto unchanged = [&] { return !run.identity || identity_of(run.fd) == run.identity; };
  if (!unchanged()) {
    result.changed = true;
    return result;
  }
  bool head = run.head_alone;
  std::vector<CsvCounts> seen;
  for (;;) {
    const FileReader::Window window = reader.next();
    if (window.error != 0) {
      result.read_error = window.error;
      return result;
    }
    const std::vector<CsvPiece> pieces =
        plan_pieces(run.layout, run.cursor.scanner(), window.bytes, window.last, run.piece_bytes,
                    run.workers, run.threads, head);
    seen.assign(pieces.size(), CsvCounts{});
    before(pieces.size());
    std::size_t stop = 0;
    CsvProblem problem = read_window(
        run.layout, run.cursor, window.bytes, window.last, pieces, run.workers, run.threads,
        [&](unsigned worker, std::size_t p, CsvCursor& cursor, std::string_view bytes, bool end) {
          // Counted apart from `seen`, whose neighbouring pieces share cache lines with it:
          // a counter bumped every row by two workers at once would bounce between cores.
          CsvCounts counted;
          CsvProblem found = read(worker, p, cursor, bytes, end, counted);
          seen[p] = counted;
          return found;
        },
        stop, head ? after_head : nullptr);
    head = false;
    const std::size_t pieces_read = std::min(stop + 1, pieces.size());
    for (std::size_t p = 0; p < pieces_read; ++p) result.counts += seen[p];
    const bool go_on = after(window.bytes, pieces_read, static_cast<bool>(problem));
    if (problem) {
      result.changed = !unchanged();
      problem.at += result.bytes;
      // The bytes shown after a closing quote, completed from the windows that follow.
      bool last = window.last;
      while (problem.kind == CsvProblemKind::text_after_quote &&
             problem.context.size() < csv_context_bytes && !last) {
        const FileReader::Window more = reader.next();
        if (more.error != 0) break;
        problem.context.append(more.bytes.substr(0, csv_context_bytes - problem.context.size()));
        last = more.last;
      }
      result.problem = std::move(problem);
      return result;
    }
    result.bytes += window.bytes.size();
    if (!go_on || (progress && !progress(result.bytes))) {
      result.stopped = true;
      break;
    }
    if (window.last) break;
  }
  result.changed = !unchanged();
  return result;
}

}  // namespace tallio
