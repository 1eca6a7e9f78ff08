// The yardstick for the stub's whole run: a plain Windows program that does
// the work a run must do and nothing else, on the same setup file, so that
// what the stub takes beyond it is the stub's own overhead.
//   reference_run.exe LAYOUT SETUP.exe
// LAYOUT is the side file that sfx::pack::WriteSetupLayout writes for the
// setup (the signed length, the main program's stretch, every stored file's
// stretch, time and name), so this program parses nothing of the archive.
// The work, in the stub's order:
//   common controls initialised; a working directory under TEMP;
//   MD5 of the signed range in 1 MiB reads;
//   the main program's package read and unpacked with the stub's unpacking
//   code, written twice (setup.ovr and norvel.setup);
//   every stored file copied in 4 MiB pieces and given its times;
//   norvel.setup started and waited for, deleted;
//   every file and the directory removed.
// Exit code 0 when all of it worked, 1 otherwise (with a line on stderr).
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fileobj/file_objects.h"
#include "package/package.h"
#include "win32/win32.h"

// The system's MD5 (advapi32): a digest that drags in no library of its
// own, so the program starts as a plain C program does.
struct Md5Context {
  ULONG state[4];
  ULONG count[2];
  unsigned char buffer[64];
  unsigned char digest[16];
};
extern "C" {
void WINAPI MD5Init(Md5Context* context);
void WINAPI MD5Update(Md5Context* context, const unsigned char* data, unsigned int length);
void WINAPI MD5Final(Md5Context* context);
}

namespace {

constexpr DWORD kDigestPiece = 1024 * 1024;
constexpr DWORD kCopyPiece = 4 * 1024 * 1024;

struct Entry {
  uint32_t offset = 0;
  uint32_t length = 0;
  int64_t time = 0;
  std::wstring name;
};

struct Layout {
  uint32_t signedLength = 0;
  uint32_t mainOffset = 0;
  uint32_t mainLength = 0;
  std::vector<Entry> files;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "reference_run: %s failed (error %lu)\n", what, GetLastError());
  std::exit(1);
}

// "signed N", "main OFFSET LENGTH", then "file OFFSET LENGTH TIME NAME"
// lines; names are Latin-1 (stored names never go above U+00FF).
bool ReadLayout(const wchar_t* path, Layout& layout) {
  FILE* in = _wfopen(path, L"rb");
  if (in == nullptr) return false;
  char line[1024];
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, in) != nullptr) {
    unsigned long a = 0, b = 0;
    long long t = 0;
    int used = 0;
    if (std::sscanf(line, "signed %lu", &a) == 1) {
      layout.signedLength = a;
    } else if (std::sscanf(line, "main %lu %lu", &a, &b) == 2) {
      layout.mainOffset = a;
      layout.mainLength = b;
    } else if (std::sscanf(line, "file %lu %lu %lld %n", &a, &b, &t, &used) == 3 && used > 0) {
      Entry entry{static_cast<uint32_t>(a), static_cast<uint32_t>(b), t, {}};
      for (const char* c = line + used; *c != 0 && *c != '\n' && *c != '\r'; ++c) {
        entry.name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
      }
      layout.files.push_back(entry);
    } else {
      ok = false;
    }
  }
  std::fclose(in);
  return ok;
}

void ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD count) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, buffer, count, &got, &at) || got != count) Fail("reading the setup");
}

void WriteAll(HANDLE file, const void* data, DWORD count) {
  DWORD put = 0;
  if (!WriteFile(file, data, count, &put, nullptr) || put != count) Fail("writing");
}

sfx::FileHandle CreateOut(const std::wstring& path) {
  sfx::FileHandle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) Fail("creating a file");
  return out;
}

FILETIME FromUnixSeconds(int64_t seconds) {
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  InitCommonControls();
  const int argc = __argc;
  wchar_t** argv = __wargv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: reference_run LAYOUT SETUP.exe\n");
    return 2;
  }
  Layout layout;
  if (!ReadLayout(argv[1], layout)) Fail("reading the layout");

  wchar_t temp[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp) == 0) Fail("GetTempPathW");
  const std::wstring dir =
      std::wstring(temp) + L"_ref_run." + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(dir.c_str(), nullptr)) Fail("creating the working directory");

  sfx::FileHandle setup(CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!setup) Fail("opening the setup");

  // The check: MD5 of the signed range.
  {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDigestPiece]);
    Md5Context md5;
    MD5Init(&md5);
    uint64_t at = 0;
    while (at < layout.signedLength) {
      const DWORD piece =
          static_cast<DWORD>(std::min<uint64_t>(kDigestPiece, layout.signedLength - at));
      ReadAt(setup.get(), at, buffer.get(), piece);
      MD5Update(&md5, buffer.get(), piece);
      at += piece;
    }
    MD5Final(&md5);
  }

  // The main program, unpacked and written twice.
  const std::wstring ovr = dir + L"\\setup.ovr";
  const std::wstring main = dir + L"\\norvel.setup";
  {
    std::unique_ptr<uint8_t[]> package(new uint8_t[layout.mainLength]);
    ReadAt(setup.get(), layout.mainOffset, package.get(), layout.mainLength);
    sfx::CMFile view;
    view.Attach(package.get(), layout.mainLength);
    uint8_t* image = nullptr;
    uint32_t imageSize = 0;
    if (sfx::UnpackPackage(view, image, imageSize) != 0) Fail("unpacking the main program");
    std::unique_ptr<uint8_t[]> owned(image);
    package.reset();
    for (const std::wstring* path : {&ovr, &main}) {
      sfx::FileHandle out = CreateOut(*path);
      WriteAll(out.get(), image, imageSize);
    }
  }

  // The stored files, in pieces, with their times.
  {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyPiece]);
    for (const Entry& entry : layout.files) {
      const std::wstring path = dir + L"\\" + entry.name;
      sfx::FileHandle out = CreateOut(path);
      uint32_t done = 0;
      while (done < entry.length) {
        const DWORD piece = std::min<DWORD>(kCopyPiece, entry.length - done);
        ReadAt(setup.get(), static_cast<uint64_t>(entry.offset) + done, buffer.get(), piece);
        WriteAll(out.get(), buffer.get(), piece);
        done += piece;
      }
      const FILETIME time = FromUnixSeconds(entry.time);
      SetFileTime(out.get(), nullptr, &time, &time);
    }
  }
  setup.reset();

  // The setup program, started and waited for.
  {
    std::wstring line = L"\"" + main + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(main.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(),
                        &startup, &info)) {
      Fail("starting the setup program");
    }
    const sfx::KernelHandle process(info.hProcess);
    const sfx::KernelHandle thread(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DeleteFileW(main.c_str());
  }

  // Everything removed.
  DeleteFileW(ovr.c_str());
  for (const Entry& entry : layout.files) DeleteFileW((dir + L"\\" + entry.name).c_str());
  if (!RemoveDirectoryW(dir.c_str())) Fail("removing the working directory");
  return 0;
}
