/*
 * Implements the option helpers every command uses on top of CLI11. Each value option gets an
 * empty CLI11 callback and handles its values itself through each(), triggered as each occurrence
 * is parsed, in command-line order. Values are converted from UTF-8 to UTF-16 and any problem goes
 * to the shared ParseState, where only the first one is kept. Because repeats are allowed at the
 * CLI11 level, AddSingle enforces "given once" itself through ParseState::seen.
 */
#include "sfxpack/cli/options.h"

#include "common/u16.h"

namespace sfx::pack {

std::string U8(const std::u16string& text) { return ToUtf8(text); }

CLI::Option* AddSingle(CLI::App* app, ParseState& state, const std::string& names,
                       const std::string& typeName, const std::string& help,
                       std::function<std::string(const std::u16string&)> apply) {
  auto* option = app->add_option_function<std::string>(
      names, [](const std::string&) {}, help);
  // CLI11's name for the option, so its short and long spellings share one entry in seen.
  const std::string name = option->get_name();
  option->each([&state, name, apply](const std::string& value) {
    const std::u16string text = FromUtf8(value);
    // A second occurrence is recorded as the problem, and apply is not called, so the first value
    // stays.
    if (!state.seen.insert(name).second) return state.Fail(name + " is given more than once", text);
    // Fail ignores an empty reason, so a value that apply accepts records nothing.
    state.Fail(apply(text), text);
  });
  // TakeAll keeps CLI11 from refusing repeats itself, leaving the check to the callback.
  option->type_name(typeName)->trigger_on_parse()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  return option;
}

CLI::Option* AddText(CLI::App* app, ParseState& state, const std::string& names,
                     const std::string& typeName, const std::string& help, std::u16string& target) {
  return AddSingle(app, state, names, typeName, help, [&target](const std::u16string& value) {
    target = value;
    return std::string();
  });
}

CLI::Option* AddRepeated(CLI::App* app, ParseState& state, const std::string& names,
                         const std::string& typeName, const std::string& help,
                         std::function<std::string(const std::u16string&)> apply) {
  auto* option = app->add_option_function<std::string>(
      names, [](const std::string&) {}, help);
  option->each([&state, apply](const std::string& value) {
    const std::u16string text = FromUtf8(value);
    state.Fail(apply(text), text);
  });
  option->type_name(typeName)->trigger_on_parse()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  return option;
}

CLI::Option* AddFlag(CLI::App* app, const std::string& names, const std::string& help,
                     bool& target) {
  // Refusing a flag override makes "--json=x" a parse error, which the dispatcher words as "takes
  // no value".
  return app->add_flag(names, target, help)->disable_flag_override();
}

void AddOperand(CLI::App* app, const char* name, std::u16string& target) {
  // One value per operand; a second one is left among the extras.
  app->add_option_function<std::string>(
         name, [&target](const std::string& value) { target = FromUtf8(value); })
      ->expected(1);
}

void AddPassphraseOptions(CLI::App* app, ParseState& state, PassphraseSource& source) {
  // The terminal stays the fallback; the two options only add sources ahead of it.
  source.terminal = true;
  AddText(app, state, "--passphrase-file", "FILE",
          "the pass phrase of an encrypted key: the first line of FILE", source.file);
  AddSingle(app, state, "--passphrase-env", "NAME",
            "the pass phrase of an encrypted key: the environment variable NAME (when no "
            "--passphrase-file is given)",
            [&source](const std::u16string& value) {
              // An empty name or one holding '=' cannot name an environment variable, so it is
              // refused.
              if (value.empty() || value.find(u'=') != std::u16string::npos)
                return "--passphrase-env needs the name of an environment variable, not '" +
                       U8(value) + "'";
              source.environment = value;
              return std::string();
            });
}

bool ParseNumber(const std::u16string& text, int64_t& value) {
  // Eighteen digits at most keeps the result below 10^18, well inside int64_t; "042" gives 42.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

std::string SetMethod(PackMethod& method, const std::string& name, const std::u16string& value) {
  if (value == u"zlib")
    method = PackMethod::kZlib;
  else if (value == u"lzma")
    method = PackMethod::kLzma;
  else
    return name + " must be zlib or lzma, not '" + U8(value) + "'";
  // An empty reason means the value was accepted.
  return {};
}

}  // namespace sfx::pack
