#!/usr/bin/env python3
"""Holds a man page against the --help of its program, run at test time.

    help_in_man_page.py [--commands] PAGE.1 -- PROGRAM [EMULATOR ARGS...]

Every option the help names (-x, --name, --name=word) and every word that
starts an item line (two spaces, then a word: a command or argument) must
appear in the page, as rendered by groff. With --commands, the program is
qvctl-like: each command listed in its help must have a subsection of its
own in the page's COMMANDS section, which names the command's words (the
lowercase words of its usage line, such as `get` and `set`) and the options
that only its `COMMAND --help` shows; the options that the program's own
help shows may be anywhere in the page.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*(?:=[a-z][a-z0-9]*)?)")
ITEM = re.compile(r"^  ([^\s-][^\s,]*)")
SUBSECTION = re.compile(r"^   (\S.*)$")


def run_help(program, *args):
    result = subprocess.run(program + list(args) + ["--help"], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        sys.exit(f"{' '.join(program + list(args))} --help: status {result.returncode}, "
                 f"stdout {result.stdout!r}, stderr {result.stderr!r}")
    return result.stdout


def render(page):
    # ASCII keeps every dash a '-'; no hyphenation and long lines keep each
    # word whole.
    result = subprocess.run(["groff", "-man", "-Tascii", "-rHY=0", "-rLL=1000n", "-P-cbou", page],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"groff {page}: status {result.returncode}: {result.stderr}")
    return result.stdout


def options(text):
    return set(OPTION.findall(text))


def items(text):
    """Commands and arguments; "name:" lines head a group of options."""
    return {
        m.group(1)
        for line in text.splitlines()
        if (m := ITEM.match(line)) and not m.group(1).endswith(":")
    }


def mentions(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def command_sections(page_text):
    """The COMMANDS section's subsections, by the first word of their heading."""
    sections = {}
    inside = False
    current = None
    for line in page_text.splitlines():
        if line and not line[0].isspace():
            inside = line.strip() == "COMMANDS"
            current = None
            continue
        if not inside:
            continue
        heading = SUBSECTION.match(line)
        if heading:
            current = heading.group(1).split()[0]
            sections[current] = ""
        if current:
            sections[current] += line + "\n"
    return sections


def usage_words(command_help, command):
    usage = command_help.splitlines()[0]
    after = usage.split(f" {command}", 1)[1]
    return [w for w in re.split(r"[\s\[\]|]+", after) if re.fullmatch(r"[a-z][a-z0-9-]*", w)]


def main(argv):
    with_commands = argv[:1] == ["--commands"]
    if with_commands:
        argv = argv[1:]
    if len(argv) < 3 or argv[1] != "--":
        sys.exit(__doc__)
    page, program = argv[0], argv[2:]
    page_text = render(page)
    name = page.rsplit("/", 1)[-1]
    missing = []

    top_help = run_help(program)
    for word in sorted(options(top_help) | items(top_help)):
        if not mentions(page_text, word):
            missing.append(f"{word} (from --help) is not in the page")

    if with_commands:
        sections = command_sections(page_text)
        shared = options(top_help)
        for command in sorted(items(top_help)):
            if command not in sections:
                missing.append(f"no subsection for the command {command} under COMMANDS")
                continue
            command_help = run_help(program, command)
            for word in usage_words(command_help, command) + sorted(options(command_help) - shared):
                if not mentions(sections[command], word):
                    missing.append(f"{word} (from {command} --help) is not in the {command} subsection")

    for line in missing:
        print(f"{name}: {line}")
    print(f"{name}: {len(missing)} missing")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
