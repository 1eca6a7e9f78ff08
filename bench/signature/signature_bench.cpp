// Speed of the signature check, each figure beside its outside reference:
//   DigestFilePrefix over a 100 MB file  vs  md5sum of the same file
//   VerifyDsaSignature                   vs  openssl speed -seconds 1 dsa1024 (verify)
// Targets: the digest within 1.3x of md5sum (despite 2048-byte reads), one
// DSA verification within 2x of OpenSSL's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/u16.h"
#include "signature/pem_keys.h"
#include "signature/sign.h"
#include "signature/verify.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size is 10^8 bytes, so the MB/s figures below divide by the same 1e6. MakeFile reuses an
// existing file only when its size matches this exactly.
constexpr uint32_t kFileSize = 100u * 1000 * 1000;
// Fixed mt19937 seed: the file's bytes are the same on every run and machine, so timings compare
// like with like.
constexpr uint32_t kSeed = 1;
// Used both as the number of timed runs in BestOf and as the number of half-second DSA windows.
constexpr int kRuns = 3;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Returns the value after the first matching flag, or an empty string when the flag is absent. A
// flag in the last position has no value, so the i + 1 < argc bound skips it.
std::string Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

// A file of pseudo-random bytes (fixed seed), made once and kept.
bool MakeFile(const std::filesystem::path& path) {
  std::error_code ec;
  // On error the error_code overload returns the maximum uintmax_t, which never equals kFileSize,
  // so a missing file is rewritten.
  if (std::filesystem::file_size(path, ec) == kFileSize) return true;
  // Errors here are ignored. A failed open still shows up in the stream state returned at the end.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(kSeed);
  std::vector<uint32_t> chunk(1 << 16);
  for (uint32_t done = 0; done < kFileSize;) {
    for (auto& word : chunk) word = rng();
    // Each chunk is 65536 words, or 262144 bytes. 381 full chunks make 99876864 bytes, so the last
    // write is clamped to the remaining 123136.
    const uint32_t n =
        std::min<uint32_t>(kFileSize - done, static_cast<uint32_t>(chunk.size() * 4));
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    done += n;
  }
  return static_cast<bool>(out);
}

// Keeps the fastest of kRuns wall-clock times. It returns -1 as soon as a run fails, and callers
// print a figure only when it is above zero.
double BestOf(const std::function<bool()>& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, Seconds(start));
  }
  return best;
}

// The verify time per operation from `openssl speed`'s "dsa 1024 bits" line.
double OpenSslVerifySeconds(const std::string& openssl) {
  // The path is quoted so that it may contain spaces. stderr is dropped, so only stdout's result
  // lines are scanned.
  const std::string command = "\"" + openssl + "\" speed -seconds 1 dsa1024 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[512];
  double sign = -1, verify = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // Both numbers must parse. The second is the verify time. If no line matches, verify stays -1
    // and the caller prints no reference.
    if (std::sscanf(line, "dsa 1024 bits %lfs %lfs", &sign, &verify) == 2) break;
  }
  pclose(pipe);
  return verify;
}

const char* Verdict(double ratio, double target) {
  return ratio >= 0 && ratio <= target ? "meets" : "MISSES";
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path work = Arg(argc, argv, "--work");
  const std::string keyPath = Arg(argc, argv, "--key");
  const std::string openssl = Arg(argc, argv, "--openssl");
  const std::string md5sum = Arg(argc, argv, "--md5sum");
  if (work.empty() || keyPath.empty()) {
    std::fprintf(
        stderr,
        "usage: bench_signature --work DIR --key PRIVATE.pem [--openssl PATH] [--md5sum PATH]\n");
    return 2;
  }
  const auto file = work / "100MB.bin";
  if (!MakeFile(file)) {
    std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
    return 1;
  }
  const std::u16string path = sfx::FromUtf8(file.u8string());
  std::printf(
      "signature benchmark: %u-byte file (seed %u) at %s, best of %d runs, warm page cache\n\n",
      kFileSize, kSeed, file.string().c_str(), kRuns);

  // Digest.
  uint8_t digest[sfx::kDigestSize];
  // This untimed pass loads the file into the page cache. It also fills `digest`, which is signed
  // and verified below.
  sfx::DigestFilePrefix(path.c_str(), digest, 0);  // warms the cache
  const double ours =
      BestOf([&] { return sfx::DigestFilePrefix(path.c_str(), digest, 0) == sfx::kSuccess; });
  double reference = -1;
  if (!md5sum.empty()) {
    // Output is discarded and only the exit status counts, so the reference time includes starting
    // the md5sum process.
    const std::string command = "\"" + md5sum + "\" \"" + file.string() + "\" > /dev/null";
    reference = BestOf([&] { return std::system(command.c_str()) == 0; });
  }
  std::printf("%-42s %10.1f ms  (%.0f MB/s)\n", "DigestFilePrefix, 2048-byte reads", ours * 1e3,
              kFileSize / ours / 1e6);
  if (reference > 0) {
    std::printf("%-42s %10.1f ms  (%.0f MB/s)\n", "md5sum", reference * 1e3,
                kFileSize / reference / 1e6);
    std::printf("%-42s %10.2fx  target <= 1.30x: %s\n\n", "ratio", ours / reference,
                Verdict(ours / reference, 1.3));
  } else {
    std::printf("md5sum not found: no reference figure\n\n");
  }

  // DSA verification.
  sfx::DsaPrivateKey key;
  const sfx::SignResult loaded = sfx::ReadDsaPrivateKey(sfx::FromUtf8(keyPath).c_str(), key);
  // VerifyDsaSignature takes a slot index rather than the key, so the key must match one of the
  // build's slots.
  const int slot = loaded.ok() ? sfx::FindKeySlot(key) : -1;
  uint8_t signature[sfx::kSignatureValueSize];
  if (slot < 0 || !sfx::SignDigest(key, digest, sfx::kDigestSize, signature).ok()) {
    std::fprintf(stderr, "cannot sign with %s: %s\n", keyPath.c_str(),
                 loaded.ok() ? "the key is in no slot of this build" : loaded.message.c_str());
    return 1;
  }
  const uint32_t keySlot = static_cast<uint32_t>(slot);
  // Best of three half-second windows: the machine may be busy meanwhile.
  double perVerify = 1e30;
  // Counts every verification across all windows, for the report line.
  long total = 0;
  for (int window = 0; window < kRuns; ++window) {
    long count = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      // The clock is read only once per 100 verifications, which keeps Clock::now out of the
      // per-verification cost.
      for (int i = 0; i < 100; ++i) {
        if (sfx::VerifyDsaSignature(digest, sfx::kDigestSize, signature, keySlot) !=
            sfx::kSuccess) {
          std::fprintf(stderr, "verification failed\n");
          return 1;
        }
      }
      count += 100;
      elapsed = Seconds(start);
    } while (elapsed < 0.5);
    // Time per verification is elapsed over count, e.g. 0.5 s over 5000 gives 100 us. The smallest
    // value across the windows is kept.
    perVerify = std::min(perVerify, elapsed / count);
    total += count;
  }
  std::printf("%-42s %10.1f us  (best of %d windows, %ld verifications)\n",
              "VerifyDsaSignature (Crypto++)", perVerify * 1e6, kRuns, total);
  const double openSslVerify = openssl.empty() ? -1 : OpenSslVerifySeconds(openssl);
  if (openSslVerify > 0) {
    std::printf("%-42s %10.1f us\n", "openssl speed -seconds 1 dsa1024, verify",
                openSslVerify * 1e6);
    std::printf("%-42s %10.2fx  target <= 2.00x: %s\n", "ratio", perVerify / openSslVerify,
                Verdict(perVerify / openSslVerify, 2.0));
  } else {
    std::printf("openssl speed gave no dsa1024 figure: no reference\n");
  }
  return 0;
}
