// Google Benchmark of the core over whole columns of cell texts, beside a floor
// that only checks that every byte is a digit.
//
//   core_bench CLEAN_CELLS MESSY_CELLS [CSV_FILE] [--benchmark_...]
//
// Each cells file holds one UTF-8 cell text a line (bench/workloads.py writes them); the CSV
// file, when given, is scanned whole at each vector width of the CSV scanner (the catalogue
// of bench/files.py, its GTIN column the target).
// One iteration reads every cell of a column once; the counters give the time
// per cell and the bytes of cell text read per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallio/csv_scan.hpp"
#include "tallio/issuers.hpp"
#include "tallio/key.hpp"
#include "tallio/parse.hpp"
#include "tallio/publications.hpp"
#include "tallio/upce.hpp"
#include "tallio/variable_measure.hpp"

namespace {

// A column: one arena of bytes and a view of each cell in it.
struct Column {
  std::string bytes;
  std::vector<std::string_view> cells;
};

Column read_column(const char* path) {
  Column column;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "core_bench: cannot read " << path << "\n";
    std::exit(2);
  }
  column.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < column.bytes.size(); ++i) {
    if (column.bytes[i] == '\n') {
      column.cells.emplace_back(column.bytes.data() + begin, i - begin);
      begin = i + 1;
    }
  }
  return column;
}

void set_counters(benchmark::State& state, const Column& column) {
  const auto cells = static_cast<std::int64_t>(column.cells.size());
  const auto text_bytes = static_cast<std::int64_t>(column.bytes.size()) - cells;  // no line breaks
  state.SetItemsProcessed(state.iterations() * cells);
  state.SetBytesProcessed(state.iterations() * text_bytes);
  state.counters["ns_per_cell"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// The floor: every byte of every cell looked at once, and nothing made.
void BM_digits_floor(benchmark::State& state, const Column* column) {
  for (auto _ : state) {
    std::size_t all_digits = 0;
    for (const std::string_view cell : column->cells) {
      bool digits = true;
      for (const char c : cell) digits &= c >= '0' && c <= '9';
      all_digits += digits ? 1 : 0;
    }
    benchmark::DoNotOptimize(all_digits);
  }
  set_counters(state, *column);
}

void BM_parse(benchmark::State& state, const Column* column) {
  for (auto _ : state) {
    for (const std::string_view cell : column->cells) {
      tallio::Parsed parsed = tallio::parse(cell);
      benchmark::DoNotOptimize(parsed);
    }
  }
  set_counters(state, *column);
}

void BM_store_form(benchmark::State& state, const Column* column) {
  for (auto _ : state) {
    for (const std::string_view cell : column->cells) {
      tallio::StoreForm form = tallio::store_form(cell);
      benchmark::DoNotOptimize(form);
    }
  }
  set_counters(state, *column);
}

void BM_key(benchmark::State& state, const Column* column) {
  for (auto _ : state) {
    for (const std::string_view cell : column->cells) {
      std::optional<tallio::GtinKey> key = tallio::key(cell);
      benchmark::DoNotOptimize(key);
    }
  }
  set_counters(state, *column);
}

// A GS1 question over a column as tallio.gs1's list functions run it: each cell read as
// parse reads it, then `answer` of its GTIN.
template <class Answer>
void gs1_column(benchmark::State& state, const Column* column, Answer answer) {
  for (auto _ : state) {
    for (const std::string_view cell : column->cells) {
      const std::optional<tallio::Gtin14> gtin = tallio::parse(cell).gtin();
      if (gtin) {
        auto result = answer(*gtin);
        benchmark::DoNotOptimize(result);
      }
    }
  }
  set_counters(state, *column);
}

void BM_gs1_issuer(benchmark::State& state, const Column* column) {
  gs1_column(state, column, [](const tallio::Gtin14& g) { return tallio::issuer(g); });
}

void BM_gs1_upce(benchmark::State& state, const Column* column) {
  gs1_column(state, column, [](const tallio::Gtin14& g) { return tallio::upce(g); });
}

void BM_gs1_isbn10(benchmark::State& state, const Column* column) {
  gs1_column(state, column, [](const tallio::Gtin14& g) { return tallio::isbn10(g); });
}

void BM_gs1_variable_measure_se(benchmark::State& state, const Column* column) {
  gs1_column(state, column, [](const tallio::Gtin14& g) {
    return tallio::variable_measure(g, tallio::Region::se);
  });
}

void BM_gs1_without_measure_se(benchmark::State& state, const Column* column) {
  gs1_column(state, column, [](const tallio::Gtin14& g) {
    return tallio::without_measure(g, tallio::Region::se);
  });
}

// UPC-E cells are read as they are, not through parse.
void BM_gs1_upce_to_gtin12(benchmark::State& state, const Column* column) {
  for (auto _ : state) {
    for (const std::string_view cell : column->cells) {
      std::optional<tallio::Gtin14> expanded = tallio::expand_upce(cell);
      benchmark::DoNotOptimize(expanded);
    }
  }
  set_counters(state, *column);
}

// A sink that keeps only what the compiler cannot drop: the scanner's own cost.
struct CountingSink {
  std::size_t cells = 0, records = 0;
  void cell(std::string_view bytes, bool) noexcept {
    benchmark::DoNotOptimize(bytes.data());
    ++cells;
  }
  void record(std::uint64_t, std::size_t, std::size_t, std::size_t, bool) noexcept { ++records; }
};

void BM_csv_scan(benchmark::State& state, const std::string* text, tallio::ScanWidth width) {
  if (!tallio::supports(width)) {
    state.SkipWithError("this CPU does not run the width");
    return;
  }
  for (auto _ : state) {
    tallio::CsvScanner scanner(',', 1, 2, width);
    CountingSink sink;
    const tallio::CsvFault fault = scanner.scan(*text, true, sink);
    benchmark::DoNotOptimize(fault);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // What Google Benchmark did not take is ours: the two column files, and a CSV file.
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: core_bench CLEAN_CELLS MESSY_CELLS [CSV_FILE] [--benchmark_...]\n";
    return 2;
  }
  if (argc == 4) {
    static const Column csv = read_column(argv[3]);
    for (std::size_t w = 0; w < tallio::scan_width_names.size(); ++w) {
      const std::string name = "BM_csv_scan/" + std::string(tallio::scan_width_names[w]);
      benchmark::RegisterBenchmark(name.c_str(), BM_csv_scan, &csv.bytes,
                                   static_cast<tallio::ScanWidth>(w));
    }
  }
  static const Column clean = read_column(argv[1]);
  static const Column messy = read_column(argv[2]);
  for (const auto& [name, column] : {std::pair{"clean", &clean}, std::pair{"messy", &messy}}) {
    const std::string suffix = std::string("/") + name;
    benchmark::RegisterBenchmark(("BM_digits_floor" + suffix).c_str(), BM_digits_floor, column);
    benchmark::RegisterBenchmark(("BM_parse" + suffix).c_str(), BM_parse, column);
    benchmark::RegisterBenchmark(("BM_store_form" + suffix).c_str(), BM_store_form, column);
    benchmark::RegisterBenchmark(("BM_key" + suffix).c_str(), BM_key, column);
    using Function = void (*)(benchmark::State&, const Column*);
    constexpr std::pair<const char*, Function> gs1_benchmarks[] = {
        {"BM_gs1_issuer", BM_gs1_issuer},
        {"BM_gs1_upce", BM_gs1_upce},
        {"BM_gs1_upce_to_gtin12", BM_gs1_upce_to_gtin12},
        {"BM_gs1_variable_measure_se", BM_gs1_variable_measure_se},
        {"BM_gs1_without_measure_se", BM_gs1_without_measure_se},
        {"BM_gs1_isbn10", BM_gs1_isbn10},
    };
    for (const auto& [gs1_name, gs1_function] : gs1_benchmarks) {
      benchmark::RegisterBenchmark((gs1_name + suffix).c_str(), gs1_function, column);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
