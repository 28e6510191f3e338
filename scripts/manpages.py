#!/usr/bin/env python3
"""Makes the man pages from the README, so that they cannot drift apart:
harbor.ini(5) takes every setting from the README's settings table, and
harbor(8) its FILES and ENVIRONMENT sections from the README's tables of
files and environment variables. The rest of each page is its template in
packaging/man/*.in, where @SETTINGS@, @FILES@ and @ENVIRONMENT@ mark the
generated parts.

    manpages.py OUTDIR            writes OUTDIR/harbor.8 and OUTDIR/harbor.ini.5
    manpages.py --check [OUTDIR]  also renders them with groff and fails when
                                  groff warns or when a row of a table is not
                                  in the rendered page word for word

The build runs the first (so the pages follow every change of the README),
a test the second.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
TEMPLATES = os.path.join(ROOT, "packaging", "man")
PAGES = {"harbor.8": "harbor.8.in", "harbor.ini.5": "harbor.ini.5.in"}

# The README's tables, by their header rows.
SETTINGS = ("Section", "Key", "Default", "Meaning")
FILES = ("Path", "What")
ENVIRONMENT = ("Variable", "Default", "Meaning")


def tables(text):
    """Every Markdown table of the text: (header, rows), each row a tuple of
    cells in Markdown."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.match(r"^\|[\s:|-]+\|$",
                                                                      lines[i + 1]):
            header = split_row(lines[i])
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(split_row(lines[i]))
                i += 1
            found.append((header, rows))
        else:
            i += 1
    return found


def split_row(line):
    cells = re.split(r"(?<!\\)\|", line.strip()[1:-1])
    return tuple(cell.strip().replace("\\|", "|") for cell in cells)


def table(text, header):
    matches = [rows for head, rows in tables(text) if head == header]
    if len(matches) != 1:
        raise SystemExit("manpages.py: the README has %d tables headed %s, not one"
                         % (len(matches), " | ".join(header)))
    for row in matches[0]:
        if len(row) != len(header):
            raise SystemExit("manpages.py: a row of the %s table has %d cells: %r"
                             % (header[0], len(row), row))
    return matches[0]


# ---- Markdown spans to roff -------------------------------------------------

def escape(text):
    """Plain text for roff: backslashes and the characters roff would read
    as something else."""
    return text.replace("\\", "\\e")


def inline(markdown):
    """One cell or line of Markdown as roff: `code` in bold (with its
    hyphens as minus signs, so that a switch reads as typed), **bold**,
    [links](url) as their text."""
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", markdown)):
        if i % 2 == 1:
            out.append("\\fB" + escape(part).replace("-", "\\-") + "\\fR")
            continue
        part = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", part)
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        out.append(part)
    return "".join(out)


def text_line(markdown):
    # \& first: a line that begins with "." or "'" is not read as a request.
    return "\\&" + inline(markdown)


def plain(markdown):
    """What a reader sees of the Markdown: the words without the markup."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    text = text.replace("`", "").replace("**", "")
    return " ".join(text.split())


# ---- the generated parts ------------------------------------------------------

def settings_part(rows):
    out = []
    section = None
    for sect, key, default, meaning in rows:
        if sect != section:
            section = sect
            out += [".SS " + inline(sect)]
        out += [".TP", text_line(key), text_line(meaning), ".br", text_line("Default: " + default)]
    return out


def files_part(rows):
    out = []
    for path, what in rows:
        out += [".TP", text_line(path), text_line(what)]
    return out


def environment_part(rows):
    out = []
    for variable, default, meaning in rows:
        out += [".TP", text_line(variable), text_line(meaning), ".br",
                text_line("Default: " + default)]
    return out


def generate(readme_text):
    parts = {
        "@SETTINGS@": settings_part(table(readme_text, SETTINGS)),
        "@FILES@": files_part(table(readme_text, FILES)),
        "@ENVIRONMENT@": environment_part(table(readme_text, ENVIRONMENT)),
    }
    pages = {}
    for page, template in PAGES.items():
        with open(os.path.join(TEMPLATES, template)) as f:
            lines = []
            for line in f.read().splitlines():
                lines += parts.get(line.strip(), [line])
        pages[page] = "\n".join(lines) + "\n"
    return pages


def write(outdir, pages):
    os.makedirs(outdir, exist_ok=True)
    for page, text in pages.items():
        path = os.path.join(outdir, page)
        # Rewritten only when changed, so a build does nothing more.
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


# ---- the check -----------------------------------------------------------------

def render(path):
    """The page as a reader sees it, and what groff warned about it."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    # -ww: every warning; -rLL: a wide line, so nothing in a row is broken
    # across lines by hyphenation (the templates also turn it off).
    run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=200n", "-P-cbou", path],
                         capture_output=True, env=env, timeout=60)
    return run.stdout.decode("utf-8"), run.stderr.decode("utf-8")


def check(outdir, readme_text):
    failures = []
    rendered = {}
    for page in PAGES:
        text, warnings = render(os.path.join(outdir, page))
        if warnings.strip():
            failures.append("%s: groff warns:\n%s" % (page, warnings))
        # Typographic forms groff gives some characters, back to ASCII.
        text = text.replace("\u2212", "-").replace("\u2010", "-").replace("\u2019", "'")
        text = text.replace("\u2018", "`").replace("\u201c", '"').replace("\u201d", '"')
        text = text.replace("\u02dc", "~").replace("\u02c6", "^")
        rendered[page] = " ".join(text.split())
    wanted = [("harbor.ini.5", row) for row in table(readme_text, SETTINGS)]
    wanted += [("harbor.8", row) for row in table(readme_text, FILES)]
    wanted += [("harbor.8", row) for row in table(readme_text, ENVIRONMENT)]
    for page, row in wanted:
        for cell in row[1:] if page == "harbor.ini.5" else row:
            if plain(cell) not in rendered[page]:
                failures.append("%s lacks %r (README row %r)" % (page, plain(cell), row[:2]))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", nargs="?")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--readme", default=README)
    args = parser.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        readme_text = f.read()
    pages = generate(readme_text)
    if not args.check:
        if not args.outdir:
            parser.error("name the directory for the pages")
        write(args.outdir, pages)
        return 0
    with tempfile.TemporaryDirectory() as scratch:
        outdir = args.outdir or scratch
        write(outdir, pages)
        failures = check(outdir, readme_text)
    for failure in failures:
        print("manpages.py: " + failure, file=sys.stderr)
    if not failures:
        print("manpages.py: harbor.8 and harbor.ini.5 hold every row of the README's tables")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
