#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "common/u16.h"

namespace sfx::test {
namespace {

std::filesystem::path FromEnv(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0) return fallback;
  return std::filesystem::u8path(value);
}

std::string Clean(std::string text) {
  for (char& c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
  }
  return text;
}

}  // namespace

std::filesystem::path CaseDir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "case";
  if (!tag.empty()) name += "." + tag;
  const auto dir =
      FromEnv("SFX_TEST_WORK", std::filesystem::temp_directory_path() / "sfx-test") / Clean(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

std::u16string U16(const std::filesystem::path& path) { return FromUtf8(path.u8string()); }

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<uint8_t> TestBytes(size_t size, uint32_t seed, bool compressible) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  static const char kWords[] = "setup stub archive package signature directory ";
  while (out.size() < size) {
    if (compressible && rng() % 2 == 0) {
      const size_t run = 8 + rng() % 64;
      const size_t start = rng() % (sizeof kWords - 1);
      for (size_t i = 0; i < run && out.size() < size; ++i) {
        out.push_back(static_cast<uint8_t>(kWords[(start + i) % (sizeof kWords - 1)]));
      }
    } else {
      out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  return out;
}

std::filesystem::path SourceDir() { return FromEnv("SFX_SOURCE_DIR", "."); }
std::filesystem::path BinaryDir() { return FromEnv("SFX_BINARY_DIR", "."); }

}  // namespace sfx::test
