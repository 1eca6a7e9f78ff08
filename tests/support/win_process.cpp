#include "support/win_process.h"

#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "win32/win32.h"
#include "window_watch.h"

namespace sfx::test {
namespace {

std::u16string WindowText(HWND window) {
  wchar_t buffer[4096] = {};
  GetWindowTextW(window, buffer, 4096);
  return U(buffer);
}

BOOL CALLBACK CollectStatic(HWND child, LPARAM param) {
  auto* longest = reinterpret_cast<std::u16string*>(param);
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, 64);
  if (lstrcmpiW(cls, L"Static") == 0) {
    std::u16string text = WindowText(child);
    if (text.size() > longest->size()) *longest = text;
  }
  return TRUE;
}

std::u16string ImageOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  wchar_t path[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  std::u16string image;
  if (QueryFullProcessImageNameW(process.get(), 0, path, &size)) image = U(path);
  return image;
}

// Adds to `family` every process whose parent is already in it.
void AddDescendants(std::vector<DWORD>& family) {
  const FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  bool grew = true;
  while (grew) {
    grew = false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
         ok = Process32NextW(snapshot.get(), &entry)) {
      const bool known =
          std::find(family.begin(), family.end(), entry.th32ProcessID) != family.end();
      const bool child =
          std::find(family.begin(), family.end(), entry.th32ParentProcessID) != family.end();
      if (child && !known) {
        family.push_back(entry.th32ProcessID);
        grew = true;
      }
    }
  }
}

struct BoxSearch {
  const wchar_t* caption;
  const std::vector<DWORD>* family;
  HWND found = nullptr;
};

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  if (lstrcmpW(cls, L"#32770") != 0 || WindowText(window) != U(search->caption)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (std::find(search->family->begin(), search->family->end(), pid) == search->family->end()) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

// Closes the boxes shown by the started program or a process it started;
// boxes of other programs (other tests running at the same time) are left.
void CloseBoxes(const wchar_t* caption, std::vector<DWORD>& family,
                std::vector<MessageBoxSeen>& seen) {
  AddDescendants(family);
  for (;;) {
    BoxSearch search{caption, &family};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    HWND box = search.found;
    if (box == nullptr) return;
    MessageBoxSeen record;
    record.caption = WindowText(box);
    EnumChildWindows(box, CollectStatic, reinterpret_cast<LPARAM>(&record.text));
    record.ownerImage = ImageOf(box);
    DWORD owner = 0;
    GetWindowThreadProcessId(box, &owner);
    record.progressWindowShown = watch::FindProcessWindow(owner, L"AniProgressClass") != nullptr;
    seen.push_back(record);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    // Wait until this box is gone before looking for the next one.
    for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(10);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const EnvList& changes) {
  for (const auto& [name, value] : changes) {
    wchar_t old[32768];
    const DWORD n = GetEnvironmentVariableW(W(name), old, 32768);
    saved_.push_back({name, {n != 0, n != 0 ? U(old) : std::u16string()}});
    SetEnvironmentVariableW(W(name), value.empty() ? nullptr : W(value));
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    SetEnvironmentVariableW(W(it->first), it->second.first ? W(it->second.second) : nullptr);
  }
}

RunResult RunProgram(const std::u16string& exe, const std::u16string& args, const EnvList& env,
                     DWORD timeoutMs, const wchar_t* boxCaption) {
  RunResult result;
  std::u16string line = u"\"" + exe + u"\" " + args;
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  {
    ScopedEnv scoped(env);
    if (!CreateProcessW(W(exe), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      result.startError = GetLastError();
      return result;
    }
  }
  result.started = true;
  const KernelHandle process(info.hProcess);
  const KernelHandle thread(info.hThread);
  std::vector<DWORD> family{info.dwProcessId};
  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(info.hProcess, 50) == WAIT_OBJECT_0) {
      result.finished = true;
      break;
    }
    CloseBoxes(boxCaption, family, result.boxes);
    if (GetTickCount() - start > timeoutMs) {
      TerminateProcess(info.hProcess, 0xDEAD);
      WaitForSingleObject(info.hProcess, 5000);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  result.exitCode = code;
  return result;
}

std::vector<std::u16string> ListFolder(const std::u16string& folder) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data;
  const FindHandle find(FindFirstFileW(W(folder + u"\\*"), &data));
  if (!find) return names;
  do {
    const std::u16string name = U(data.cFileName);
    if (name != u"." && name != u"..") names.push_back(name);
  } while (FindNextFileW(find.get(), &data));
  return names;
}

}  // namespace sfx::test
