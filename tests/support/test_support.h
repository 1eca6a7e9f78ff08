// Helpers shared by the tests of both builds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sfx::test {

// A fresh, empty folder for one test case below SFX_TEST_WORK (or the
// system's temp folder), named after the running test and `tag`. Left in
// place afterwards so that a failing case can be inspected.
std::filesystem::path CaseDir(const std::string& tag = "");

// The same folder as a UTF-16 path for the code under test.
std::u16string U16(const std::filesystem::path& path);

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

// Deterministic pseudo-random bytes; `compressible` mixes in runs and text
// so that packers have something to find.
std::vector<uint8_t> TestBytes(size_t size, uint32_t seed, bool compressible);

// Folders named by the build: the source tree and the build tree.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace sfx::test
