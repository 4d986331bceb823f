// Reading and writing a 10,000-definition catalogue, and the checking scan of one. Throughput
// is in stream MB/s.
//
// The catalogues are those bench/make_catalogue.py writes: "dict" (plain dicts, protocol
// 4) and "yaml" (definitions read by ruamel.yaml's round-trip loader). With
// SITES_PICKLE_CATALOGUE_DIR set they are read from there (files dict.pkl and yaml.pkl, as
// bench/compare_pickle.py writes them, so that CPython reads the same files); otherwise
// the dict catalogue is made with python3 into a temporary directory and the yaml one,
// which takes minutes to make, is skipped.
//
// BM_PeakMemory loads once and reports the growth of the peak resident set; it means
// something only when it runs alone in a fresh process (--benchmark_filter=BM_PeakMemory/dict).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/utils/pickle/pickle.h"
#include "app/utils/pickle/scan_internal.h"

namespace {

namespace fs = std::filesystem;
using siteshelper::utils::Value;
namespace pickle = siteshelper::utils::pickle;

// Read straight into a string of the file's size: no temporary copy whose freed memory a
// later load could reuse, which would hide part of its peak.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string content(fs::file_size(path), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

fs::path catalogue_dir() {
  if (const char* dir = std::getenv("SITES_PICKLE_CATALOGUE_DIR")) return dir;
  fs::path dir = fs::temp_directory_path() / "pickle_bench_catalogues";
  fs::create_directories(dir);
  if (!fs::exists(dir / "dict.pkl")) {
    std::string command = "python3 '" SITES_SOURCE_DIR
                          "/bench/make_catalogue.py' --count 10000 --out '" +
                          (dir / "dict.pkl").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_catalogue.py failed");
  }
  return dir;
}

// Read on first use; nullptr for a catalogue that is not there.
const std::string* catalogue(const std::string& name) {
  static std::map<std::string, std::string> files;
  if (auto it = files.find(name); it != files.end()) return &it->second;
  fs::path path = catalogue_dir() / (name + ".pkl");
  if (!fs::exists(path)) return nullptr;
  return &files.emplace(name, read_file(path)).first->second;
}

void BM_Load(benchmark::State& state, const std::string& name) {
  const std::string* data = catalogue(name);
  if (data == nullptr) {
    state.SkipWithError(("no " + name + " catalogue").c_str());
    return;
  }
  for (auto _ : state) {
    Value v = pickle::loads(*data);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();  // freeing is measured on its own below
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
}

void BM_Free(benchmark::State& state, const std::string& name) {
  const std::string* data = catalogue(name);
  if (data == nullptr) {
    state.SkipWithError(("no " + name + " catalogue").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Value v = pickle::loads(*data);
    state.ResumeTiming();
    v = Value();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
}

// The checking scan that lets the sites helper build definitions on demand: the whole
// stream read once, nothing built. BM_ScanAndBuildAll adds building every definition from
// its stretch, what a host that asks for all of them pays in all.
void BM_Scan(benchmark::State& state, const std::string& name, bool build) {
  const std::string* data = catalogue(name);
  if (data == nullptr) {
    state.SkipWithError(("no " + name + " catalogue").c_str());
    return;
  }
  for (auto _ : state) {
    std::optional<pickle::DictOfDictsScan> scan = pickle::scan_dict_of_dicts(*data, "domain");
    if (!scan) {
      state.SkipWithError("the scan leaves this catalogue to the whole load");
      return;
    }
    if (build) {
      pickle::ScannedTexts texts;  // shared between the definitions, as the helper builds them
      const pickle::ScannedBatch batch;  // built together, as one get_indexers() call does
      for (const pickle::ScannedEntry& e : scan->entries) {
        benchmark::DoNotOptimize(pickle::build_scanned(*data, *scan, e, &texts));
      }
    }
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
}

void BM_Dump(benchmark::State& state, const std::string& name) {
  const std::string* data = catalogue(name);
  if (data == nullptr) {
    state.SkipWithError(("no " + name + " catalogue").c_str());
    return;
  }
  Value v = pickle::loads(*data);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = pickle::dumps(v, 4);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The peak resident set of this process image (VmHWM). getrusage's ru_maxrss would also
// count the parent's peak, which it inherits across fork and exec.
long max_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_PeakMemory(benchmark::State& state, const std::string& name) {
  const std::string* data = catalogue(name);
  if (data == nullptr) {
    state.SkipWithError(("no " + name + " catalogue").c_str());
    return;
  }
  long before = max_rss_kb();
  long grown = 0;
  for (auto _ : state) {
    Value v = pickle::loads(*data);
    grown = max_rss_kb() - before;
    benchmark::DoNotOptimize(v);
  }
  state.counters["peak_rss_growth_kb"] = static_cast<double>(grown);
  state.counters["stream_kb"] = static_cast<double>(data->size() / 1024);
}

// Protocols 0 and 1 add to a list one APPEND, and to a dict one SETITEM, at a time:
// [0, 1, ..., n - 1] and {0: 0, 1: 1, ...} as protocol 0 writes them.
std::string protocol0_stream(bool dict, int n) {
  std::string s = dict ? "(dp0\n" : "(lp0\n";
  for (int i = 0; i < n; ++i) {
    std::string number = std::to_string(i);
    number.insert(number.begin(), 'I');
    number += '\n';
    s += number;
    if (dict) s += number;
    s += dict ? 's' : 'a';
  }
  return s + ".";
}

void BM_LoadOneByOne(benchmark::State& state, bool dict) {
  const std::string data = protocol0_stream(dict, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Value v = pickle::loads(data);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(BM_Load, dict, std::string("dict"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, yaml, std::string("yaml"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Free, dict, std::string("dict"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, dict, std::string("dict"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, dict_build_all, std::string("dict"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadOneByOne, list, false)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadOneByOne, dict, true)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Dump, dict, std::string("dict"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, dict, std::string("dict"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, yaml, std::string("yaml"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
