// Where the stub's time goes: runs the stub's steps one by one on a setup
// file, in-process under Wine, and prints the time of each.
//   stub_phases.exe SETUP.exe
// The working directory is made under TEMP as the stub makes it, and
// removed at the end.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "archive/sfx_archive.h"
#include "common/join_path.h"
#include "common/stub_files.h"
#include "signature/signature_block.h"
#include "signature/verify.h"
#include "sfxstub/command_line.h"
#include "sfxstub/launcher.h"
#include "sfxstub/work_dir.h"
#include "win32/win32.h"

namespace {

// Milliseconds from the performance counter. The frequency is queried on each call, and that cost
// falls inside the laps.
double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace sfx;
  if (argc != 2) {
    std::fprintf(stderr, "usage: stub_phases SETUP.exe\n");
    return 2;
  }
  const std::u16string setup = U(argv[1]);
  double t = Now();
  double total = 0;
  // Charges the time since the previous lap to `what`, then restarts the clock. A nonzero result
  // only marks the line "(failed)". Later steps still run, and the result is returned unchanged.
  auto lap = [&](const char* what, Result result) {
    const double now = Now();
    std::printf("%-34s %8.1f ms%s\n", what, now - t, result ? "  (failed)" : "");
    total += now - t;
    t = now;
    return result;
  };

  uint8_t value[kSignatureValueSize];
  SignatureKind kind;
  uint32_t signedLength = 0;
  lap("find the block", FindSignatureBlock(setup.c_str(), value, kind, signedLength));
  lap("verify (MD5 + DSA)", VerifyFileSignature(VerifyMode::SignatureRequired, setup.c_str()));
  const std::u16string workDir = CreateWorkDir();
  // CreateWorkDir reports failure with an empty path, which is turned into a nonzero Result here.
  lap("create the working directory", workDir.empty() ? 1 : 0);
  CSfxArchive archive;
  // Open repeats the block search and the verification, so those costs appear twice in the total.
  lap("open (block, verify, directory)", archive.Open(setup.c_str()));
  const std::u16string ovr = JoinPath(workDir, kSetupOvrName);
  const std::u16string main = JoinPath(workDir, u"norvel.setup");
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSize = 0;
  // The unpacked image stays in memory so that norvel.setup can be written without unpacking
  // again. It is freed before the stored files are copied.
  lap("unpack the main program", archive.ExtractMainProgram(ovr.c_str(), image, imageSize));
  lap("write it again as norvel.setup", WriteWholeFileRetry(main, image.get(), imageSize));
  image.reset();
  lap("copy the stored files", archive.ExtractFiles(workDir.c_str()));
  const std::u16string args = BuildSetupCommandLine(archive.directory, u"C:\\", workDir, u"");
  uint32_t exitCode = 0;
  lap("launch and wait", LaunchAndWait(main, &args, &exitCode));
  // The result is not checked. The lap below times only the delete and records success.
  DeleteFileRetry(main);
  lap("delete norvel.setup", 0);
  lap("remove the working directory", RemoveDirTree(workDir, u"*.*", false));
  std::printf("%-34s %8.1f ms (open repeats the find and the verify)\n", "total", total);
  return 0;
}
