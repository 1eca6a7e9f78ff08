// UnpackPackage over a memory file, for both packing methods, beside the
// library's bare one-call decode (uncompress, LzmaDecode) of the same packed
// bytes into a fresh buffer of the same size. Both sides allocate their
// output each time, as a caller of the one-call decoders must. Reported per
// method: the output rate of each side (MB/s, 10^6 bytes, from the median
// time) and UnpackPackage's overhead over the bare call.
//
// The input is the first 8 MiB of a large program from /usr/bin when one is
// there (the path is printed), else generated code-like and data-like bytes
// from a fixed seed.
#include <LzmaDec.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fileobj/file_objects.h"
#include "package/package.h"

namespace {

using sfx::PackMethod;

constexpr size_t kInputSize = size_t{8} << 20;
constexpr uint32_t kSeed = 8388617;

struct Input {
  std::string source;
  std::vector<uint8_t> data;
  std::vector<uint8_t> zlibPackage;
  std::vector<uint8_t> lzmaPackage;
};

std::vector<uint8_t> ProgramBytes(std::string& source) {
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/ctest", "/usr/bin/cpack", "/usr/bin/gdb"}) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(kInputSize);
    if (in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kInputSize))) {
      source = path;
      return bytes;
    }
  }
  return {};
}

// Stretches that look like machine code (a small set of opcodes, short
// immediates, repeated prologues), tables of small integers, text and
// zero padding, in the proportions of a typical program.
std::vector<uint8_t> GeneratedBytes(std::string& source) {
  source = "generated, seed " + std::to_string(kSeed);
  std::mt19937 rng(kSeed);
  static const uint8_t kOpcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0xC3, 0x55, 0x5D, 0x83, 0x0F, 0x84,
                                     0x85, 0x74, 0x75, 0xEB, 0x31, 0xC0, 0x8D, 0x44, 0x24, 0x90};
  static const char kText[] = "Setup could not open the file. Error while unpacking data. ";
  std::vector<uint8_t> out;
  out.reserve(kInputSize);
  while (out.size() < kInputSize) {
    const uint32_t kind = rng() % 10;
    const size_t run = 64 + rng() % 4096;
    for (size_t i = 0; i < run && out.size() < kInputSize; ++i) {
      if (kind < 6) {
        out.push_back(rng() % 4 != 0 ? kOpcodes[rng() % sizeof kOpcodes]
                                     : static_cast<uint8_t>(rng()));
      } else if (kind < 8) {
        out.push_back(i % 4 == 0 ? static_cast<uint8_t>(rng() % 64) : 0);
      } else if (kind < 9) {
        out.push_back(static_cast<uint8_t>(kText[i % (sizeof kText - 1)]));
      } else {
        out.push_back(0);
      }
    }
  }
  return out;
}

const Input& TheInput() {
  static const Input input = [] {
    Input in;
    in.data = ProgramBytes(in.source);
    if (in.data.empty()) in.data = GeneratedBytes(in.source);
    const auto n = static_cast<uint32_t>(in.data.size());
    if (sfx::MakePackage(PackMethod::kZlib, in.data.data(), n, in.zlibPackage) != 0 ||
        sfx::MakePackage(PackMethod::kLzma, in.data.data(), n, in.lzmaPackage) != 0) {
      std::fprintf(stderr, "packing the input failed\n");
      std::exit(1);
    }
    return in;
  }();
  return input;
}

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc heapAlloc = {Allocate, Release};

// UnpackPackage over a memory file, as the stub calls it.
bool Ours(std::vector<uint8_t>& package, size_t expected) {
  sfx::CMFile file;
  file.Attach(package.data(), static_cast<uint32_t>(package.size()));
  uint8_t* out = nullptr;
  uint32_t size = 0;
  const bool ok = sfx::UnpackPackage(file, out, size) == 0 && size == expected;
  benchmark::DoNotOptimize(out);
  delete[] out;
  return ok;
}

// The library's one-call decode of the packed bytes behind the header.
bool Bare(const std::vector<uint8_t>& package, PackMethod method, size_t expected) {
  const uint8_t* packed = package.data() + sfx::kPackageHeaderSize;
  const size_t packedSize = package.size() - sfx::kPackageHeaderSize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[expected]);
  bool ok;
  if (method == PackMethod::kZlib) {
    uLongf length = expected;
    ok = uncompress(out.get(), &length, packed, packedSize) == Z_OK && length == expected;
  } else {
    SizeT length = expected;
    SizeT consumed = packedSize - LZMA_PROPS_SIZE;
    ELzmaStatus status;
    ok = LzmaDecode(out.get(), &length, packed + LZMA_PROPS_SIZE, &consumed, packed,
                    LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &heapAlloc) == SZ_OK &&
         length == expected;
  }
  benchmark::DoNotOptimize(out.get());
  return ok;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Each iteration decodes the same package both ways, in alternating order,
// and times each half; the overhead is the median of the per-pair ratios,
// which a busy machine disturbs far less than two separate runs.
void Paired(benchmark::State& state, PackMethod method) {
  const Input& in = TheInput();
  auto package = method == PackMethod::kZlib ? in.zlibPackage : in.lzmaPackage;
  const size_t n = in.data.size();
  std::vector<double> ours, bare, ratios;
  bool oursFirst = false;
  for (auto _ : state) {
    double timeOurs = 0, timeBare = 0;
    bool ok = true;
    for (int half = 0; half < 2; ++half) {
      const auto from = std::chrono::steady_clock::now();
      if ((half == 0) == oursFirst) {
        ok = Ours(package, n) && ok;
        timeOurs = Seconds(from);
      } else {
        ok = Bare(package, method, n) && ok;
        timeBare = Seconds(from);
      }
    }
    oursFirst = !oursFirst;
    if (!ok) {
      state.SkipWithError("decoding failed");
      break;
    }
    state.SetIterationTime(timeOurs + timeBare);
    ours.push_back(timeOurs);
    bare.push_back(timeBare);
    ratios.push_back(timeOurs / timeBare);
  }
  if (ratios.empty()) return;
  const double megabytes = static_cast<double>(n) / 1e6;
  state.counters["UnpackPackage_MB/s"] = megabytes / Median(ours);
  state.counters["library_MB/s"] = megabytes / Median(bare);
  state.counters["overhead_%"] = (Median(ratios) - 1.0) * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Input& in = TheInput();
  benchmark::AddCustomContext("input", in.source);
  benchmark::AddCustomContext("packed sizes", "zlib " + std::to_string(in.zlibPackage.size()) +
                                                  ", lzma " +
                                                  std::to_string(in.lzmaPackage.size()));
  benchmark::RegisterBenchmark("paired/zlib", Paired, PackMethod::kZlib)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(60);
  benchmark::RegisterBenchmark("paired/lzma", Paired, PackMethod::kLzma)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
