/*
 * Turns build's --from description files into command-line words. ExpandDescriptions walks the
 * arguments and splices in ReadDescription's words where each --from stood, so the order of
 * options holds. ReadDescription checks every line's name against kDescriptionKeys and prefixes
 * relative path values with the file's folder. It also records file and line origins, which
 * Console uses to name the line in later messages. The first bad line or unreadable file stops the
 * expansion with its exit code.
 */
#include "sfxpack/cli/description_file.h"

#include <algorithm>

#include "common/u16.h"
#include "sfxpack/cli/options.h"
#include "sfxpack/host.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

// The options of build a description file may hold, and whether each
// takes a path (taken from the description file's folder when relative).
namespace {

// `flag` options take no value, and every other option needs one. A value of a `path` option that
// is not absolute is prefixed with the description file's folder. Any name missing from this table
// is refused.
const struct {
  const char* name;
  bool flag;
  bool path;
} kDescriptionKeys[] = {
    {"stub", false, true},
    {"main", false, true},
    {"main-method", false, false},
    {"dir-method", false, false},
    {"file", false, true},
    {"pack", false, true},
    {"method", false, false},
    {"text", false, true},
    {"name", false, false},
    {"cmdline", false, false},
    {"key", false, true},
    {"output", false, true},
    {"digest", true, false},
    {"allow-foreign-key", true, false},
    {"passphrase-file", false, true},
    {"passphrase-env", false, false},
    {"key-signer", false, false},
    {"public-key", false, true},
};

// A path is absolute when it starts with a separator, or has the "C:\" form: longer than two
// characters, ':' second and a separator third. "C:app.exe" counts as relative.
bool IsAbsolutePath(const std::u16string& path) {
  if (!path.empty() && host::IsPathSeparator(path[0])) return true;
  return path.size() > 2 && path[1] == u':' && host::IsPathSeparator(path[2]);
}

// The options of the description file at `path`, as command-line words.
// Returns -1 to go on, or an exit code.
int ReadDescription(const Console& console, const std::u16string& path,
                    std::vector<std::u16string>& words, std::vector<Origin>& origins) {
  // 16 << 20 bytes is the 16 MiB that the message below names.
  constexpr uint64_t kMaxDescriptionSize = 16ull << 20;
  host::FileStat stat;
  host::File file;
  std::string why;
  // Stat and open come first, so a folder that cannot be opened reports the host's reason rather
  // than "it is a folder".
  if (!host::Stat(path, stat, why) || !file.OpenRead(path, why))
    return console.Report(CannotRead(path, why));
  if (stat.directory || stat.size > kMaxDescriptionSize) {
    return console.Report(
        CannotRead(path, stat.directory ? "it is a folder" : "larger than 16 MiB"));
  }
  std::string text(static_cast<size_t>(stat.size), '\0');
  if (!file.Read(text.data(), text.size(), why)) return console.Report(CannotRead(path, why));
  // The folder keeps its trailing separator, so `folder + word` needs no joining. A bare file name
  // leaves it empty, and relative values then stay relative to the working directory.
  std::u16string folder = path;
  while (!folder.empty() && !host::IsPathSeparator(folder.back())) folder.pop_back();

  size_t lineNumber = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Stepping past the newline ends the loop after the last line, with or without a final
    // newline.
    at = end + 1;
    ++lineNumber;
    // Stripping trailing CR, blanks and tabs makes CR LF files work and keeps trailing blanks out
    // of values.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is '#' are skipped. A '#' later in a
    // line is part of the value.
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t keyEnd = line.find_first_of(" \t", start);
    const std::string key =
        line.substr(start, keyEnd == std::string::npos ? std::string::npos : keyEnd - start);
    std::string value;
    // Trailing blanks were stripped, so a blank after the key is always followed by a non-blank.
    // The value is the rest of the line, inner blanks and '=' included.
    if (keyEnd != std::string::npos) value = line.substr(line.find_first_not_of(" \t", keyEnd));
    const std::string where = U8(path) + ":" + std::to_string(lineNumber) + ": ";
    const auto* known = std::find_if(std::begin(kDescriptionKeys), std::end(kDescriptionKeys),
                                     [&key](const auto& k) { return key == k.name; });
    if (known == std::end(kDescriptionKeys))
      return console.UsageError("build", where + "unknown option '" + key + "'");
    // Refuses a flag with a value or an option without one: "digest yes" gives "digest takes no
    // value", and a bare "main" gives "main needs a value".
    if (known->flag != value.empty()) {
      return console.UsageError("build",
                                where + key + (known->flag ? " takes no value" : " needs a value"));
    }
    words.push_back(u"--" + FromUtf8(key));
    if (known->flag) continue;
    std::u16string word = FromUtf8(value);
    // For example, "main app.exe" in "conf/setup.desc" becomes "--main=conf/app.exe".
    if (known->path && !IsAbsolutePath(word)) word = folder + word;
    // The value as one word, also when it starts with '-'.
    words.back() += u"=" + word;
    // Origins are kept without the trailing ": " of `where`.
    const std::string origin = U8(path) + ":" + std::to_string(lineNumber);
    origins.push_back({word, origin});
    const size_t equals = word.find(u'=');
    // A value with '=' is also recorded as its part before the first '=' and its part after.
    // Messages that quote only the path or only the name then still find the line.
    if (equals != std::u16string::npos) {
      origins.push_back({word.substr(0, equals), origin});
      origins.push_back({word.substr(equals + 1), origin});
    }
  }
  return -1;
}

}  // namespace

int ExpandDescriptions(const Console& console, const std::vector<std::u16string>& args,
                       std::vector<std::u16string>& expanded, std::vector<Origin>& origins) {
  expanded.clear();
  // --from is expanded only for the build command; other commands keep it as an ordinary word.
  const bool build = !args.empty() && args[0] == u"build";
  for (size_t i = 0; i < args.size(); ++i) {
    std::u16string path;
    if (build && args[i] == u"--from") {
      if (i + 1 >= args.size()) return console.UsageError("build", "--from needs a value");
      path = args[++i];
    } else if (build && args[i].rfind(u"--from=", 0) == 0) {
      // substr(7) drops the seven characters of "--from=".
      path = args[i].substr(7);
    } else {
      expanded.push_back(args[i]);
      continue;
    }
    // Catches both "--from=" and an empty word after --from.
    if (path.empty()) return console.UsageError("build", "--from needs a value");
    const int read = ReadDescription(console, path, expanded, origins);
    if (read >= 0) return read;
  }
  return -1;
}

}  // namespace sfx::pack
