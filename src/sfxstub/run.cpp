#include "sfxstub/run.h"

#include <memory>
#include <utility>

#include "archive/sfx_archive.h"
#include "common/join_path.h"
#include "common/stub_files.h"
#include "sfxstub/command_line.h"
#include "sfxstub/launcher.h"
#include "sfxstub/product_check.h"
#include "sfxstub/work_dir.h"
#include "ui/progress_window.h"
#include "win32/win32.h"

namespace sfx {
namespace {

constexpr char16_t kAllEntries[] = u"*.*";
constexpr int kLaunchBudget = 3;

// Fills the own path, the source directory and the own file name. Returns
// false when the module path does not fit the fixed path buffer; a cut
// path is never used.
bool ReadOwnPaths(RunState& run) {
  wchar_t buffer[kMaxPath] = {};
  const DWORD n = GetModuleFileNameW(nullptr, buffer, kMaxPath);
  if (n == 0 || n >= kMaxPath) return false;
  run.ownPath = U(buffer);
  run.sourceDir = run.ownPath;
  const size_t slash = run.sourceDir.rfind(u'\\');
  if (slash != std::u16string::npos) {
    run.ownFileName = run.sourceDir.substr(slash + 1);
    run.sourceDir.resize(slash);
  }
  wchar_t shortPath[kMaxPath] = {};
  const DWORD s = GetShortPathNameW(W(run.sourceDir), shortPath, kMaxPath);
  if (s != 0 && s < kMaxPath) run.sourceDir = U(shortPath);
  return true;
}

// The "/Autorun" hand-off. Returns false when the copy could not be
// written; the run then goes on as a normal run.
bool HandOffToCopy(RunState& run, uint32_t& exitCode) {
  const std::u16string copyPath = JoinPath(run.workDir, run.ownFileName.c_str());
  if (!CopyFileW(W(run.ownPath), W(copyPath), FALSE)) {
    DeleteFileW(W(copyPath));
    return false;
  }
  const std::u16string arguments = AutorunArguments(run.argumentText);
  uint32_t copyExitCode = 0;
  exitCode = LaunchAndWait(copyPath, &arguments, &copyExitCode);
  SetFileAttributesW(W(copyPath), FILE_ATTRIBUTE_NORMAL);
  RemoveDirTree(run.workDir, kAllEntries, false);
  return true;
}

// Steps 0 to 3 of the run; fills run.result, run.step and run.exitCode.
void ExtractAndLaunch(RunState& run, CSfxArchive& archive) {
  run.result = archive.Open(run.ownPath.c_str());
  if (run.result != 0) return;

  run.setupOvrPath = JoinPath(run.workDir, kSetupOvrName);
  run.mainProgramPath = JoinPath(run.workDir, kMainProgramName);

  run.step = RunStep::kExtractMain;
  {
    // The copy at the main program path is written from the unpacked
    // program still in memory, in one call, rather than by copying
    // setup.ovr back through the file system.
    std::unique_ptr<uint8_t[]> image;
    uint32_t imageSize = 0;
    run.result = archive.ExtractMainProgram(run.setupOvrPath.c_str(), image, imageSize);
    if (run.result != 0) return;
    // The copy is the program that will be started: a copy cut short (a
    // full disk) must never run. It fails the step instead, and goes.
    run.result = WriteWholeFileRetry(run.mainProgramPath, image.get(), imageSize);
    if (run.result != 0) return;
  }

  run.step = RunStep::kExtractFiles;
  run.result = archive.ExtractFiles(run.workDir.c_str());
  if (run.result != 0) return;
  // The own file was opened once, by Open, with writers shut out, and every
  // byte checked and extracted came through it. Nothing more is read from
  // it: let it go before any setup program runs.
  archive.CloseModuleFile();

  run.setupCommandLine =
      BuildSetupCommandLine(archive.directory, run.sourceDir, run.workDir, run.argumentText);

  run.step = RunStep::kSpawn;
  for (const auto& [id, name] : {std::pair{kSetupGuiResource, kSetupGuiName},
                                 std::pair{kOfferToolResource, kOfferToolName}}) {
    run.result = DropResourceFile(run.workDir, id, name);
    if (run.result != 0) {
      run.reportResult = true;  // the system's code, not the exit-code variable
      return;
    }
  }

  run.exitCode = 0;
  run.stopFlag = false;
  CheckInstalledProduct(run);
  if (run.stopFlag && run.result != 0) return;
  ApplyEditionQuery(run.setupCommandLine);

  // The setup program runs at most kLaunchBudget times, again only when it
  // ends asking for it. The file at the main program path is deleted after
  // every run, whether the launch worked or not, so that no setup program
  // outlives the stub, in the working directory or in an installed
  // product's folder. A setup program that wants another run keeps its
  // file there itself (it holds it open past the delete attempts, or puts
  // it back); the next launch starts the same path again.
  for (int launch = 1; launch <= kLaunchBudget && !run.stopFlag; ++launch) {
    run.result = LaunchAndWait(run.mainProgramPath, &run.setupCommandLine, &run.exitCode);
    run.reportResult = run.result != 0;
    DeleteFileRetry(run.mainProgramPath);
    const bool asksForAnotherRun = run.result == 0 && run.exitCode == kSfxRestartSetup;
    if (!asksForAnotherRun) run.stopFlag = true;
  }
}

// Shows the error box unless the run is silent. Without the memory for the
// message there is no box; the exit code is the same.
void ReportFailure(const RunState& run, uint32_t code) noexcept {
  if (run.modes.silentMode) return;
  try {
    const std::u16string message = FormatErrorMessage(code, run.step);
    MessageBoxW(nullptr, W(message), W(kMessageCaption), MB_ICONERROR);
  } catch (...) {
  }
}

// The common controls, which bring the animation control's class, come from
// the system folder: the stub does not import them, because a library
// imported at start is searched for in the program's folder first, and so
// would be every library it imports in turn. Stays loaded for the process.
void InitCommonControlsFromSystem() {
  using InitFn = void(WINAPI*)();
  if (auto init = SystemFunction<InitFn>(L"comctl32.dll", "InitCommonControls")) init();
}

}  // namespace

Result DropResourceFile(const std::u16string& directory, int id, const char16_t* fileName) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), L"FILE");
  if (found == nullptr) return GetLastError();
  HGLOBAL loaded = LoadResource(self, found);
  if (loaded == nullptr) return GetLastError();
  const void* bytes = LockResource(loaded);
  const DWORD size = SizeofResource(self, found);
  const Result result = bytes == nullptr
                            ? kErrorInvalidHandle
                            : WriteWholeFile(JoinPath(directory, fileName), bytes, size);
  FreeResource(loaded);
  return result;
}

uint32_t RunStub(HINSTANCE instance, const std::u16string& argumentText) {
  InitCommonControlsFromSystem();

  RunState run;
  run.argumentText = argumentText;
  if (ParseOptions(run.argumentText, run.modes)) {
    RegisterProgressClass(instance);
    StartProgressWindow();
  }

  std::unique_ptr<CSfxArchive> archive;
  try {
    if (!ReadOwnPaths(run)) {
      run.result = kErrorFilenameExcedRange;
    } else {
      run.workDir = CreateWorkDir();
      if (run.workDir.empty()) {
        // Never fall back to the current directory: nothing is written.
        run.result = kErrorCannotMake;
      } else {
        uint32_t handOffCode = 0;
        if (run.modes.autorunMode && HandOffToCopy(run, handOffCode)) return handOffCode;
        archive = std::make_unique<CSfxArchive>();
        ExtractAndLaunch(run, *archive);
      }
    }
  } catch (...) {
    // The only exceptions of the run are the standard library's when memory
    // runs out (a string or list that cannot grow): the step that was
    // running fails with 8, reported like any other failure.
    run.result = kErrorNotEnoughMemory;
    run.reportResult = true;
  }

  StopProgressWindow();

  uint32_t exitCode = run.exitCode;
  if (run.result != 0) {
    // In step 3 the code is the exit-code variable (the installed product's
    // status), unless the launch itself failed: then the launcher's code,
    // so that a host never reads success from a setup that never ran.
    const bool reportExitCode = run.step == RunStep::kSpawn && !run.reportResult;
    exitCode = reportExitCode ? run.exitCode : run.result;
    ReportFailure(run, exitCode);
  }
  if (run.modes.msiMode) exitCode = MapExitCodeForMsi(exitCode);
  if (!run.workDir.empty()) RemoveDirTree(run.workDir, kAllEntries, false);
  archive.reset();
  return exitCode;
}

}  // namespace sfx
