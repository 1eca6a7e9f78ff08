#!/usr/bin/env python3
"""Writes sfxpack's manual page and bash completion from its own help texts.

    make_docs.py SFXPACK OUTPUT_DIR

Runs the built tool (`sfxpack help`, `sfxpack help COMMAND` for every command
that list names, `sfxpack --version`) and writes OUTPUT_DIR/sfxpack.1 (roff,
man(7) macros) and OUTPUT_DIR/sfxpack.bash (a completion for plain bash, no
helper library needed). Both are rebuilt with the tool, so they say what the
tool says. The main help's "Exit codes:" and "Environment:" lists become the
page's EXIT STATUS and ENVIRONMENT sections; a help text without them, or one
this script cannot read, stops the build with a one-line message and exit
status 1. SOURCE_DATE_EPOCH, when set, dates the page; otherwise it has no
date. Each file appears only when complete.

Only the Python standard library is used.
"""

import datetime
import os
import re
import subprocess
import sys

# The width of the option column in the tool's help (HelpFormatter).
OPTION_COLUMN = 28

# Option values (the help's type names) that are no paths: the completion
# offers nothing for them. DIR takes folders; a type with '|' lists its
# choices; every other value is a file.
NO_COMPLETION = {"N", "BYTES", "SFXN", "CMDL", "NAME", "COMMAND"}
FOLDER_VALUES = {"DIR"}


class HelpProblem(Exception):
    """A help text that does not read as this script expects."""


class Option:
    def __init__(self, names, value, text):
        self.names = names  # e.g. ["-o", "--output"]
        self.value = value  # the type name ("OUTPUT", "zlib|lzma") or None for a flag
        self.text = text


class Help:
    """One help text: usage, description, options, commands and notes."""

    def __init__(self, text, what):
        lines = text.rstrip("\n").split("\n")
        if not lines[0].startswith("usage: "):
            raise HelpProblem(f"{what}: no usage line")
        self.usage = lines[0][len("usage: "):]
        self.options = []
        self.commands = []  # (name, summary)
        self.description = []  # lines
        self.notes = []  # lines after the lists
        part = "description"
        for line in lines[1:]:
            if line in ("Options:", "commands:"):
                part = line
            elif part == "Options:" and line.startswith("  -"):
                head, text = line[:OPTION_COLUMN], line[OPTION_COLUMN:].strip()
                if not head.endswith(" "):  # names too long for the column
                    head, text = line, ""
                names, _, value = head.strip().partition(" ")
                self.options.append(Option(names.split(","), value or None, text))
            elif part == "Options:" and line.startswith(" " * OPTION_COLUMN) and self.options:
                option = self.options[-1]
                option.text = (option.text + " " + line.strip()).strip()
            elif part == "commands:" and line.startswith("  ") and line.strip():
                name, _, summary = line.strip().partition(" ")
                self.commands.append((name, summary.strip()))
            elif part in ("Options:", "commands:") and not line:
                part = "notes"
            elif part in ("Options:", "commands:"):
                raise HelpProblem(f"{what}: cannot read the line {line!r}")
            elif part == "description":
                self.description.append(line)
            else:
                self.notes.append(line)
        self.description = trim_blank(self.description)
        self.notes = trim_blank(self.notes)

    def operands(self):
        """The usage line's operands: upper-case words that are no option's value."""
        words = re.sub(r"[\[\]|]", " ", self.usage).split()[2:]
        operands = []
        taking = {name for option in self.options if option.value for name in option.names}
        skip = False
        for word in words:
            if skip:
                skip = False
            elif word.startswith("-"):
                skip = word in taking
            elif word.isupper():
                operands.append(word)
        return operands


def trim_blank(lines):
    while lines and not lines[0]:
        lines = lines[1:]
    while lines and not lines[-1]:
        lines = lines[:-1]
    return lines


def blocks(lines):
    """Lines split into blocks at blank lines."""
    block = []
    for line in lines + [""]:
        if line:
            block.append(line)
        elif block:
            yield block
            block = []


def definition_list(lines):
    """Indented "  TERM  text" lines, text continued on deeper lines: [(term, text)]."""
    entries = []
    for line in lines:
        match = re.match(r"^  (\S+)  +(\S.*)$", line)
        if match:
            entries.append([match.group(1), match.group(2)])
        elif line.startswith("   ") and entries:
            entries[-1][1] += " " + line.strip()
        else:
            return None
    return [tuple(entry) for entry in entries]


def take_list(notes, title, what):
    """Removes the block headed `title` from `notes` and returns its entries."""
    for block in blocks(notes):
        if block[0] == title:
            entries = definition_list(block[1:])
            if not entries:
                raise HelpProblem(f"{what}: the list under {title!r} cannot be read")
            start = notes.index(block[0])
            del notes[start:start + len(block)]
            notes[:] = trim_blank(notes)
            return entries
    raise HelpProblem(f"{what}: no {title!r} list")


# ---- roff ------------------------------------------------------------------

def roff(text):
    """Text for a roff text line: backslashes escaped, the dashes of options as
    \\- (so that they copy as typed), other hyphens as they are."""
    text = text.replace("\\", "\\e").replace("'-'", "'\\-'")
    return re.sub(r"(?<![\w-])--?[A-Za-z][\w-]*", lambda m: m.group(0).replace("-", "\\-"), text)


def option_words(text):
    """roff() for words that are all options or values: every dash a \\-."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def text_line(text):
    """A roff text line; one that would start with a control character is guarded."""
    line = roff(text)
    return "\\&" + line if line[:1] in (".", "'") else line


def paragraphs(lines):
    """Prose blocks as .PP paragraphs; indented runs as tagged lists."""
    out = []
    for block in blocks(lines):
        prose = []
        i = 0
        while i < len(block):
            if block[i].startswith("  "):
                j = i
                while j < len(block) and block[j].startswith("  "):
                    j += 1
                entries = definition_list(block[i:j])
                if prose:
                    out += [".PP", text_line(" ".join(prose))]
                    prose = []
                if entries:
                    out.append(".RS")
                    for term, text in entries:
                        out += [".TP", "\\fB" + option_words(term) + "\\fR", text_line(text)]
                    out.append(".RE")
                else:
                    out += [".PP", ".nf"] + [text_line(line.strip()) for line in block[i:j]] + [".fi"]
                i = j
            else:
                prose.append(block[i].strip())
                i += 1
        if prose:
            out += [".PP", text_line(" ".join(prose))]
    return out


def usage_line(usage):
    """The usage line with the program and command in bold, the rest as given."""
    words = usage.split()
    bold = []
    while words and not words[0].startswith(("-", "[", "<")) and not words[0].isupper():
        bold.append(words.pop(0))
    return "\\fB" + option_words(" ".join(bold)) + "\\fR " + option_words(" ".join(words))


def option_entry(option):
    names = ", ".join("\\fB" + option_words(name) + "\\fR" for name in option.names)
    value = " \\fI" + option_words(option.value) + "\\fR" if option.value else ""
    return [".TP", names + value, text_line(option.text)]


def manual_page(main, commands, version, date):
    what = "sfxpack --help"
    notes = list(main.notes)
    exit_codes = take_list(notes, "Exit codes:", what)
    environment = take_list(notes, "Environment:", what)
    summary = " ".join(main.description).strip().rstrip(".")
    summary = summary[:1].lower() + summary[1:]
    out = [
        '.\\" Generated from the help texts of ' + version + " by make_docs.py; do not edit.",
        '.TH SFXPACK 1 "' + date + '" "' + version + '" "User Commands"',
        ".nh",
        ".SH NAME",
        "sfxpack \\- " + roff(summary),
        ".SH SYNOPSIS",
        ".nf",
    ]
    out += [usage_line(help.usage) for _, help in commands]
    out += [".fi", ".SH DESCRIPTION"]
    out += paragraphs(main.description)
    out += paragraphs(notes)
    out += [".SH OPTIONS"]
    for option in main.options:
        out += option_entry(option)
    out.append(".SH COMMANDS")
    for name, help in commands:
        out += [".SS " + name, ".PP", usage_line(help.usage)]
        out += paragraphs(help.description)
        out += [".PP", "Options:"]
        for option in help.options:
            out += option_entry(option)
        out += paragraphs(help.notes)
    out.append(".SH EXIT STATUS")
    for code, text in exit_codes:
        out += [".TP", "\\fB" + code + "\\fR", text_line(text)]
    out.append(".SH ENVIRONMENT")
    for name, text in environment:
        out += [".TP", "\\fB" + option_words(name) + "\\fR", text_line(text)]
    return "\n".join(out) + "\n"


# ---- bash completion ---------------------------------------------------------

def completion_action(value):
    """The shell code that completes an option's value; empty for none."""
    if "|" in value:
        return '_sfxpack_words "' + " ".join(value.split("|")) + '" "$cur"'
    if value in NO_COMPLETION:
        return ""
    if value in FOLDER_VALUES:
        return '_sfxpack_paths -d "$cur"'
    return '_sfxpack_paths -f "$cur"'


def completion(main, commands, version):
    names = [name for name, _ in main.commands]
    top_options = [n for option in main.options for n in option.names]
    out = [
        "# bash completion for sfxpack: its commands, each command's options and the",
        "# values they take (files and folders for paths). Generated from the help",
        "# texts of " + version + " by make_docs.py; do not edit. Works with plain bash.",
        "",
        "# The words of $1 that start with $2.",
        "_sfxpack_words() {",
        '  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")',
        "}",
        "",
        "# Files (-f) or folders (-d) whose names start with $2.",
        "_sfxpack_paths() {",
        "  compopt -o filenames 2>/dev/null",
        '  mapfile -t COMPREPLY < <(compgen "$1" -- "$2")',
        "}",
        "",
        "_sfxpack() {",
        "  local cur=${COMP_WORDS[COMP_CWORD]} option='' command='' i",
        "  ((COMP_CWORD > 0)) && option=${COMP_WORDS[COMP_CWORD - 1]}",
        "  # The shell splits --option=VALUE at the '='.",
        "  if [[ $cur == = ]]; then",
        "    cur=''",
        "  elif [[ $option == = ]] && ((COMP_CWORD > 1)); then",
        "    option=${COMP_WORDS[COMP_CWORD - 2]}",
        "  fi",
        "  for ((i = 1; i < COMP_CWORD; i++)); do",
        "    case ${COMP_WORDS[i]} in",
        "      -*) ;;",
        "      *) command=${COMP_WORDS[i]}; break ;;",
        "    esac",
        "  done",
        "  COMPREPLY=()",
        "  case $command in",
        "    '')",
        '      if [[ $cur == -* ]]; then _sfxpack_words "' + " ".join(top_options) + '" "$cur"',
        '      else _sfxpack_words "' + " ".join(names) + '" "$cur"; fi',
        "      ;;",
    ]
    for name, help in commands:
        out.append("    " + name + ")")
        valued = [option for option in help.options if option.value]
        if valued:
            out.append("      case $option in")
            for option in valued:
                action = completion_action(option.value)
                out.append("        " + "|".join(option.names) + ") " +
                           (action + "; " if action else "") + "return ;;")
            out.append("      esac")
        options = " ".join(n for option in help.options for n in option.names)
        operands = help.operands()
        if not operands:
            out.append('      _sfxpack_words "' + options + '" "$cur"')
        else:
            out.append('      if [[ $cur == -* ]]; then _sfxpack_words "' + options + '" "$cur"')
            if operands[0] == "COMMAND":
                operand = '_sfxpack_words "' + " ".join(names) + '" "$cur"'
            else:
                operand = completion_action(operands[0])
            out.append("      else " + operand + "; fi")
        out.append("      ;;")
    out += [
        "  esac",
        "}",
        "",
        "complete -F _sfxpack sfxpack",
    ]
    return "\n".join(out) + "\n"


# ---- main ----------------------------------------------------------------------

def run(sfxpack, *args):
    done = subprocess.run([sfxpack, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if done.returncode != 0:
        raise HelpProblem(f"'sfxpack {' '.join(args)}' ended with {done.returncode}: "
                          f"{done.stderr.strip()}")
    return done.stdout


def write_whole(path, text):
    """Writes `path` through a temporary file, so it appears only complete."""
    temporary = f"{path}.tmp-{os.getpid()}"
    try:
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def main(argv):
    if len(argv) != 3:
        print("usage: make_docs.py SFXPACK OUTPUT_DIR", file=sys.stderr)
        return 2
    sfxpack, out_dir = argv[1], argv[2]
    try:
        main_help = Help(run(sfxpack, "help"), "sfxpack help")
        if not main_help.commands:
            raise HelpProblem("sfxpack help: no commands listed")
        commands = [(name, Help(run(sfxpack, "help", name), f"sfxpack help {name}"))
                    for name, _ in main_help.commands]
        version = run(sfxpack, "--version").split("\n", 1)[0].strip()
        epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
        date = ""
        if epoch:
            date = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime(
                "%Y-%m-%d")
        page = manual_page(main_help, commands, version, date)
        script = completion(main_help, commands, version)
    except (HelpProblem, OSError, ValueError) as problem:
        print(f"make_docs.py: {problem}", file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    write_whole(os.path.join(out_dir, "sfxpack.1"), page)
    write_whole(os.path.join(out_dir, "sfxpack.bash"), script)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
