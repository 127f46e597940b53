// Replays fuzz inputs without libFuzzer: every file named (or in a folder named) on the
// command line, whole and cut short at every byte, each from an exact-size heap copy. With
// --whole first, each file whole only (the coverage report of a grown corpus: its cuts add
// runs by the square of the inputs' sizes, and little coverage).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Runs the target on data[0, size) from a buffer of exactly `size` bytes, so a
// read past the end lands outside the allocation (and under ASan, is reported).
void run(const std::string& bytes, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);
  std::copy_n(bytes.begin(), size, copy.get());
  LLVMFuzzerTestOneInput(copy.get(), size);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  const bool whole = argc > 1 && std::string_view(argv[1]) == "--whole";
  for (int i = whole ? 2 : 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }

  std::size_t runs = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t size = whole ? bytes.size() : 0; size <= bytes.size(); ++size, ++runs) {
      run(bytes, size);
    }
  }
  std::printf("%zu files, %zu runs\n", files.size(), runs);
  return 0;
}
