#!/usr/bin/env python3
"""Makes a program's manual page and its --help texts from one source.

    manhelp.py SOURCE VERSION NAMESPACE MANPAGE.gz HEADER

The source is plain text:
  % NAME SECTION "TITLE"        first line: the page's name, section and manual title
  # HEADING / ## Sub-heading    sections of the page (page only)
  @help kName ... @end          lines shown by --help as they are, and rendered on the page;
                                blocks of one name are joined with a blank line
  @h text                       a line of --help only (inside a block)
  blank line                    a new paragraph
  "  TERM  description"         an item of a list: two spaces, the term, two or more
                                spaces, the description; lines indented deeper continue it
  "usage: ..."                  a synopsis line (lines indented deeper continue it)
  "    command"                 four spaces: an example, shown as it is (page only)
  other lines                   running text

The header holds one `inline constexpr char kName[]` per block in NAMESPACE;
the page is troff (man macros), gzip-compressed without a time stamp.
"""

import gzip
import re
import sys

ITEM = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
METAVAR = re.compile(r"\b([A-Z][A-Z0-9_]*)\b")


def esc(text):
    """Text as troff shows it literally."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def term(text):
    """An option or command: words bold, upper-case place-holders italic."""
    return "\\fB" + METAVAR.sub(lambda m: "\\fI" + m.group(1) + "\\fB", esc(text)) + "\\fR"


def render(lines):
    """The page's body from the source lines (help markers already resolved)."""
    out, mode = [], None  # mode: None (running text), "item", "usage", "example"
    closing = {"usage": [".fi"], "example": [".fi", ".RE"]}

    def enter(new):
        nonlocal mode
        if mode != new:
            out.extend(closing.get(mode, []))
            out.extend({"usage": [".nf"], "example": [".RS 4", ".nf"]}.get(new, []))
        mode = new

    for line in lines:
        if not line.strip():
            enter(None)
            out.append(".PP")
        elif line.startswith("#"):
            enter(None)
            level, title = line.split(" ", 1)
            out.append((".SH " if level == "#" else ".SS ") + '"' + title.strip() + '"')
        elif line.startswith("usage: "):
            enter("usage")
            out.append(term(line[len("usage: "):]))
        elif mode == "usage" and line.startswith("   "):
            out.append("    " + term(line.strip()))
        elif mode == "item" and line.startswith("   "):
            out.append(esc(line.strip()))
        elif line.startswith("    "):
            enter("example")
            out.append(esc(line[4:]))
        elif ITEM.match(line):
            enter("item")
            t, desc = ITEM.match(line).groups()
            out += [".TP", term(t)] + ([esc(desc)] if desc else [])
        else:
            if mode == "item":
                out.append(".PP")
            enter(None)
            out.append(esc(line.strip()))
    enter(None)
    return out


def c_string(text):
    body = "".join('\n    "' + line.replace("\\", "\\\\").replace('"', '\\"') + '\\n"'
                   for line in text.split("\n")[:-1])
    return body or ' ""'


def main(source, version, namespace, manpage, header):
    with open(source, encoding="utf-8") as f:
        lines = f.read().split("\n")
    title = re.match(r'^% (\S+) (\S+) "(.*)"$', lines[0])
    if not title:
        sys.exit(f"{source}:1: expected % NAME SECTION \"TITLE\"")
    name, section, manual = title.groups()

    page, helps, block = [], {}, None
    for n, line in enumerate(lines[1:], 2):
        if line.startswith("@help "):
            block = line.split()[1]
            if block in helps:
                helps[block].append("")
            else:
                helps[block] = []
        elif line == "@end":
            block = None
        elif line.startswith("@h ") or line == "@h":
            if block is None:
                sys.exit(f"{source}:{n}: @h outside a help block")
            helps[block].append(line[3:])
        else:
            if block is not None:
                helps[block].append(line)
            page.append(line)
    if block is not None:
        sys.exit(f"{source}: help block {block} has no @end")

    troff = [f'.TH {name.upper()} {section} "" "{name} {version}" "{manual}"',
             '.\\" Made from ' + source.rsplit("/", 1)[-1] + "; edit that file instead."]
    troff += render(page)
    with open(manpage, "wb") as f:
        f.write(gzip.compress(("\n".join(troff) + "\n").encode(), 9, mtime=0))

    decls = "".join(f"inline constexpr char {k}[] ={c_string(chr(10).join(v).strip(chr(10)) + chr(10))};\n"
                    for k, v in helps.items())
    with open(header, "w", encoding="utf-8") as f:
        f.write(f"// Made from {source.rsplit('/', 1)[-1]} by cmake/manhelp.py; edit that file instead.\n"
                f"#pragma once\n\nnamespace {namespace} {{\n\n{decls}\n}}  // namespace {namespace}\n")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
