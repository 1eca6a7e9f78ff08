/*
 * Defines the texts of sfxpack's help: the main usage and footer, a usage text for each command,
 * and the notes several commands share. Commands() joins the usage texts and notes into the table
 * of commands. HelpFormatter, a CLI11 formatter, lays out one help page: description, operands,
 * option groups, the list of commands and the footer. It wraps option descriptions so that lines
 * end by column 79.
 */
#include "sfxpack/cli/help_texts.h"

namespace sfx::pack {

// The tool's version as a string.
extern const char kToolVersion[] = "1.0";

// The heading of the top-level help.
extern const char kMainUsage[] =
    "usage: sfxpack <command> [options]\n"
    "\n"
    "Builds and inspects self-extracting setup files.\n";

// The lists under "Exit codes:" and "Environment:" are also the manual
// page's sections of those names (make_docs.py): keep their layout.
extern const char kMainFooter[] =
    "'sfxpack help COMMAND' or 'sfxpack COMMAND --help' describes a command.\n"
    "An option given twice that takes one value is an error; an option's value\n"
    "that starts with '-' is given as --option=VALUE; '--' ends the options, so\n"
    "that an operand may start with '-'.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  failure: whatever the inputs decide (a setup refused, a file that cannot\n"
    "     be read or is unfit, a bad stored name, an output that is an input,\n"
    "     SOURCE_DATE_EPOCH, a wrong key or pass phrase)\n"
    "  2  wrong command line: an unknown, missing, repeated or malformed option\n"
    "     or operand, seen before any file is read\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH  build: the time of every stored file, in seconds since\n"
    "                     1970 (default: each file's last-write time), so that the\n"
    "                     same inputs give the same setup byte for byte\n"
    "  SFXPACK_UNSIGNED   codesign: set for the signer, the program to sign\n"
    "  SFXPACK_SIGNED     codesign: set for the signer, where it leaves the result\n"
    "  SFXPACK_DIGEST     build, sign, codesign: set for the --key-signer command,\n"
    "                     the file holding the digest to sign; with it\n"
    "                     SFXPACK_DIGEST_HEX, SFXPACK_SIGNATURE, SFXPACK_PUBLIC_KEY,\n"
    "                     SFXPACK_KEY_FINGERPRINT and SFXPACK_KEY_SLOT (see\n"
    "                     'sfxpack help build')\n";

// build's heading. Commands() pairs it with kBuildFooter and both shared notes.
extern const char kBuildUsage[] =
    "usage: sfxpack build --stub STUB --main PROGRAM --key PRIVATE.pem -o OUTPUT [options]\n"
    "\n"
    "Writes the stub, the stored files (in the order given), the main program's\n"
    "package, the directory and the trailer, and signs the whole file.\n";

// build's footer. Commands() appends kPassphraseNote and kKeySignerNote after it, each joined with
// a newline.
extern const char kBuildFooter[] =
    "NAME is the name the file lands under (default: its own file name). PATH is\n"
    "taken whole when such a file exists; otherwise it is split at its first '='.\n"
    "A folder stores its files, sorted by name (it must hold no sub-folders: the\n"
    "stub creates none). Stored times are the files' last-write times, or\n"
    "SOURCE_DATE_EPOCH when that is set.\n"
    "\n"
    "--method auto packs each file of the --pack before it with lzma and, where\n"
    "its package (with header and signature block) would not save at least 1% of\n"
    "the file, stores the file as it is instead, as --file does: the stub copies\n"
    "it, and the setup program finds the file itself, not a package. -v and\n"
    "'sfxpack list' show which form each file got.\n"
    "\n"
    "--from FILE reads options from a description file: one option a line, its\n"
    "name without the dashes, a blank and its value (the rest of the line, blanks\n"
    "and '=' included), or the name alone for a flag; '#' starts a comment line.\n"
    "Relative paths in it are taken from the file's folder. Lines go where\n"
    "--from stands, so the order of --file, --pack, --text and --method holds.\n";

// codesign's heading. Its footer in Commands() holds only the pass phrase and key signer notes.
extern const char kCodesignUsage[] =
    "usage: sfxpack codesign SETUP --key PRIVATE.pem --signer COMMAND [options]\n"
    "\n"
    "Gives a built setup a code signature (a certificate table at its end, as\n"
    "Windows checks it) that the stub's raw signature survives: the PE header gets\n"
    "the table's final offset and size and a checksum of 0, the raw block is signed\n"
    "anew with the key, the table is aligned behind it with at most 7 zero bytes,\n"
    "and COMMAND signs exactly those bytes. COMMAND runs through the shell with\n"
    "  SFXPACK_UNSIGNED  the program to sign\n"
    "  SFXPACK_SIGNED    where to leave the result: that program with a certificate\n"
    "                    table appended, or the PKCS#7 signature alone (DER)\n"
    "and must exit with 0. It runs twice, the first time to learn the signature's\n"
    "size (once with --table-size). SETUP is replaced only when the result passes\n"
    "the stub's check; a code signature it already carries is replaced.\n";

// list's heading. The command has no footer, since Commands() gives it an empty one.
extern const char kListUsage[] =
    "usage: sfxpack list SETUP\n"
    "\n"
    "Shows the block at the end of SETUP, the setup name, the command-line\n"
    "template, the main program's stretch and every stored file with its offset,\n"
    "length and time (UTC). Checks no signature (see verify).\n";

// verify's heading, with an empty footer in Commands().
extern const char kVerifyUsage[] =
    "usage: sfxpack verify FILE [--keys K0;K1;K2;K3]\n"
    "\n"
    "Checks a setup as the stub checks its own file: the signature or digest, the\n"
    "trailer, the directory, the main program's package and the stored names.\n"
    "Exit 0 when the stub would accept it, 1 when it would refuse it. Also tells\n"
    "whether the setup carries a code signature, where it stands and whether the\n"
    "raw block stands where the stub finds it (the code signature itself is for\n"
    "code-signing tools to check). A code signature that hides the raw block from\n"
    "the stub, or that was added after the raw signature, is refused with why.\n"
    "\n"
    "A FILE that is no setup (no trailer in front of its block) but ends with a\n"
    "raw signature, text signature or text digest block, as 'sfxpack sign' writes\n"
    "them, is checked as a single signed file, the way the stub checks one: the\n"
    "signature against the keys (a raw block: slots 1, 0 and 2; a text block:\n"
    "slots 1, 3, 0 and 2), or the digest against the content. verify names the\n"
    "block, the key slot that signed it (a digest proves no authorship) and the\n"
    "verdict, with exit 0 or 1. A file with neither a setup nor a block is\n"
    "refused (exit 1).\n";

// The pass phrase options of every command that takes --key.
extern const char kPassphraseNote[] =
    "An encrypted key (openssl pkey -aes256, openssl dsa -aes256) is opened with\n"
    "the pass phrase from --passphrase-file, else --passphrase-env, else a prompt\n"
    "on the terminal when there is one; never from the command line itself.\n";

// The key signer options of every command that takes --key.
extern const char kKeySignerNote[] =
    "A key that never leaves a token or a signing service signs through\n"
    "--key-signer COMMAND with --public-key PUBLIC.pem in place of --key. COMMAND\n"
    "runs through the shell once per signature block, one run at a time, with\n"
    "  SFXPACK_DIGEST           a file holding the 16-byte MD5 digest to sign\n"
    "  SFXPACK_DIGEST_HEX       the same digest as 32 hex digits\n"
    "  SFXPACK_SIGNATURE        where to write the DSA signature: DER, or 40 bytes\n"
    "                           of r and s\n"
    "  SFXPACK_PUBLIC_KEY       the --public-key file\n"
    "  SFXPACK_KEY_FINGERPRINT  the public key's SHA256: fingerprint\n"
    "  SFXPACK_KEY_SLOT         its slot in this build's key table (empty: none)\n"
    "and must exit with 0, for example\n"
    "  --key-signer 'openssl pkeyutl -sign -inkey k.pem -pkeyopt digest:md5\n"
    "               -in \"$SFXPACK_DIGEST\" -out \"$SFXPACK_SIGNATURE\"'\n"
    "Every signature is checked with the public key before anything is written.\n"
    "Such signatures carry the signer's own nonces: unless it makes them\n"
    "deterministic (RFC 6979), two builds differ in their signature blocks.\n";

// A description of a --keys option, phrased for checking. extract declares its --keys with its own
// shorter text.
extern const char kKeysHelp[] =
    "check against these public keys (PEM, as 'openssl pkey -pubout' writes them) for key "
    "slots 0 to 3 instead of this build's; an empty or missing entry leaves its slot empty";

// extract's heading, with an empty footer in Commands().
extern const char kExtractUsage[] =
    "usage: sfxpack extract SETUP -d DIR [--main-name NAME]\n"
    "\n"
    "Opens SETUP with the stub's own reader (so it must verify with this build's\n"
    "keys) and writes the unpacked main program as setup.ovr and every stored file,\n"
    "byte for byte with its time, into DIR, which is created when missing.\n"
    "Runs nothing.\n";

// sign's heading. Its footer in Commands() holds the pass phrase and key signer notes.
extern const char kSignUsage[] =
    "usage: sfxpack sign --key PRIVATE.pem [--text | --digest] [-o OUTPUT] FILE\n"
    "\n"
    "Appends a block covering all of FILE: a raw signature block (default), or\n"
    "CR LF and a text signature block (--text; FILE must be plain text), or CR LF\n"
    "and a text digest block (--digest; no key needed). FILE is replaced only\n"
    "when the signed file is complete; with -o the signed file goes to OUTPUT\n"
    "instead (replaced only when complete) and FILE stays as it is. A file that\n"
    "already carries a block is refused.\n";

// The heading of the dispatcher's own help command.
extern const char kHelpUsage[] =
    "usage: sfxpack help [COMMAND]\n"
    "\n"
    "Describes COMMAND, or lists the commands.\n";

namespace {

// `text` broken into lines of at most `width` characters at blanks.
std::string Wrap(const std::string& text, size_t width) {
  // A greedy wrap: words are cut at single spaces, and a word goes to a new line when it would
  // push the line past `width`. With width 5, "aa bb cc" gives "aa bb\ncc". A word longer than
  // `width` stands alone and unbroken, and the result has no trailing newline.
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The + 1 counts the space that would join the word to the line. Because the first word of a
    // line is always taken, a line is never left empty.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    // Stepping past the space ends the loop after the last word, since `at` then exceeds the size.
    at = end + 1;
  }
  return out + line;
}

}  // namespace

// The sections come in the order description, operands, option groups, command list and footer.
// The name argument is unused, and a non-empty footer gets one blank line before it.
std::string HelpFormatter::make_help(const CLI::App* app, std::string,
                                     CLI::AppFormatMode mode) const {
  std::string out = app->get_description();
  out += make_positionals(app);
  out += make_groups(app, mode);
  out += make_subcommands(app, mode);
  const std::string footer = app->get_footer();
  if (!footer.empty()) out += "\n" + footer;
  return out;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
  // Descriptions start after the option column, so their width is 79 minus that column. A column
  // width of 30 wraps at 49 characters.
  return Wrap(option->get_description(), 79 - get_column_width());
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  // The name is padded to the column width with blanks, and resize cuts a longer one. The
  // subcommand's group text fills the second column.
  std::string line = "  " + sub->get_name();
  line.resize(get_column_width(), ' ');
  return line + sub->get_group() + "\n";
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode) const {
  std::string out;
  // An empty filter lists every subcommand. The "commands:" heading appears only when there is at
  // least one.
  for (const CLI::App* sub : app->get_subcommands({})) out += make_subcommand(sub);
  return out.empty() ? out : "\ncommands:\n" + out;
}

}  // namespace sfx::pack
