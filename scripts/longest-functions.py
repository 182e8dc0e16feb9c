#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Lists the longest function bodies of the C++ sources, longest first.

    scripts/longest-functions.py [--top N] [FOLDER...]   (default: src, top 15)

A body is a brace block opened outside any other function whose head ends in a parameter list
(with const, override, noexcept, a trailing return type or a constructor's initialisers after it).
Its length is counted from the line of its opening brace to the line of its closing one, as a
reader scrolls it. Comments, strings and character literals are skipped, so their braces do not
count. A heuristic, not a parser: good enough to watch the long functions shrink.
"""
import argparse
import pathlib
import re

HEAD_END = re.compile(r"\)\s*(?:const|override|final|noexcept|mutable|&|&&|\s|->\s*[\w:<>,\s*&]+)*$")
NOT_A_FUNCTION = re.compile(r"^\s*(?:class|struct|enum|union|namespace|extern)\b|=\s*$")


def strip(source):
    """The source with comments, strings and character literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        elif source.startswith('R"', i) and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', source[i:])
            end = source.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def bodies(path):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    # Preprocessor lines hold no bodies and may hold stray braces.
    text = re.sub(r"(?m)^[ \t]*#.*$", lambda m: " " * len(m.group(0)), text)
    stack = []  # per open brace: (is a body, start offset, name)
    last_stop = 0
    for i, c in enumerate(text):
        if c in ";":
            if not any(s[0] for s in stack):
                last_stop = i + 1
        elif c == "{":
            inside = any(s[0] for s in stack)
            head = text[last_stop:i]
            is_body = False
            name = ""
            if not inside:
                flat = " ".join(head.split())
                # A constructor's initialisers: the head's parameter list comes before the ':'.
                ctor = re.search(r"\)\s*(?:noexcept\s*)?:\s*[\w:]+\s*[({]", flat)
                if ctor:
                    flat_for_name = flat[: ctor.start() + 1]
                    is_body = True
                else:
                    flat_for_name = flat
                    is_body = bool(HEAD_END.search(flat)) and not NOT_A_FUNCTION.search(flat)
                if is_body:
                    m = re.search(r"([~\w:]+(?:operator\s*\S+)?)\s*\((?:[^()]|\([^()]*\))*\)[^()]*$", flat_for_name)
                    name = m.group(1) if m else flat_for_name[-40:]
                    is_body = not re.fullmatch(r"(?:if|for|while|switch|catch|return)", name)
            stack.append((is_body, i, name))
            if not inside:
                last_stop = i + 1
        elif c == "}":
            if not stack:
                continue
            is_body, start, name = stack.pop()
            if is_body:
                first = text.count("\n", 0, start) + 1
                last = text.count("\n", 0, i) + 1
                yield name, last - first + 1, first
            if not any(s[0] for s in stack):
                last_stop = i + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("folders", nargs="*", default=["src"])
    args = parser.parse_args()
    found = []
    for folder in args.folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.is_file():
                found += [(lines, name, f"{path}:{line}") for name, lines, line in bodies(path)]
    found.sort(key=lambda f: (-f[0], f[2]))
    for lines, name, where in found[: args.top]:
        print(f"{lines:5}  {name}  {where}")


if __name__ == "__main__":
    main()
