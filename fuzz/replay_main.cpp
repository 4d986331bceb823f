// The main() of a fuzz target built without libFuzzer (a GCC build): runs the target once on
// each input it is given, as libFuzzer does with -runs=0, so that every target's seeds are a
// regression test under ctest in builds that have no fuzzer. A finding fails the run as it
// would under the fuzzer: the target aborts, or a sanitizer of the build reports.
//
//   <target> INPUT...
//
// An INPUT is a file, a directory (its regular files, recursively, in name order), or @LIST: a
// file that names one input a line. No input at all is an error, so that a seed list that
// went empty does not pass unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/file_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as under libFuzzer: a target that sets its process up defines it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

void add_input(const fs::path& input, std::vector<fs::path>& files);

void add_list(const fs::path& list, std::vector<fs::path>& files) {
  const std::string text = siteshelper::utils::read_whole_file(list, "seed list");
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (end > 0) add_input(fs::path(std::string(rest.substr(0, end))), files);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

void add_input(const fs::path& input, std::vector<fs::path>& files) {
  const std::string text = input.string();
  if (text.starts_with('@')) return add_list(fs::path(text.substr(1)), files);
  if (!fs::is_directory(input)) {
    files.push_back(input);
    return;
  }
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(input)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
}

// The input in a buffer of exactly its size, as libFuzzer hands it over, so that a
// sanitizer sees a read past its end.
void run_one(const fs::path& file) {
  const std::string data = siteshelper::utils::read_whole_file(file, "seed");
  const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(data.size(), 1));
  std::copy(data.begin(), data.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), data.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  try {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) add_input(fs::path(argv[i]), files);
    if (files.empty()) {
      std::cerr << argv[0] << ": no inputs to run\n";
      return 2;
    }
    for (const fs::path& file : files) {
      std::cerr << "running " << file.string() << '\n';
      run_one(file);
    }
    std::cerr << "ran " << files.size() << " inputs\n";
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << '\n';
    return 2;
  }
  return 0;
}
