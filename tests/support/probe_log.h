// Reads the records that the probe setup program (probe_child.exe) writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sfx::test {

struct ProbeFile {
  uint64_t size = 0;
  int64_t lastWrite = 0;
  int64_t lastAccess = 0;
};

struct ProbeRun {
  std::string commandLine;
  std::string exe;
  bool progressWindow = false;             // the stub still showed its progress window
  std::map<std::string, ProbeFile> files;  // the files beside the program
};

inline std::vector<ProbeRun> ReadProbeLog(const std::filesystem::path& log) {
  std::vector<ProbeRun> runs;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("run ", 0) == 0) {
      runs.emplace_back();
    } else if (runs.empty()) {
      continue;
    } else if (line.rfind("cmdline ", 0) == 0) {
      runs.back().commandLine = line.substr(8);
    } else if (line.rfind("exe ", 0) == 0) {
      runs.back().exe = line.substr(4);
    } else if (line.rfind("progresswindow ", 0) == 0) {
      runs.back().progressWindow = line.substr(15) == "yes";
    } else if (line.rfind("file ", 0) == 0) {
      // file <name> <size> <write> <access>; names have no blanks in tests.
      char name[1024] = {};
      unsigned long long size = 0;
      long long write = 0, access = 0;
      if (std::sscanf(line.c_str(), "file %1023s %llu %lld %lld", name, &size, &write, &access) ==
          4) {
        runs.back().files[name] = ProbeFile{size, write, access};
      }
    }
  }
  return runs;
}

}  // namespace sfx::test
