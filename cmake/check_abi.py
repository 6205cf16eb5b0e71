#!/usr/bin/env python3
"""Holds the C interface to its promise: compares the built library's exports and kivo.h's
declarations and version with the list kept in the repository (core/capi/exports.txt).

  check_abi.py --list LIST --header kivo.h --library LIBRARY [--nm NM] [--objdump OBJDUMP]

Fails (exit 1, one line per finding) when
  - a listed call is no longer exported by the library, or kivo.h declares it differently, or a
    listed status code has another value;
  - the library exports, or kivo.h declares, a call that is not listed;
  - kivo.h's version is not the newest "version X.Y.Z: reason" line of the list, or a version
    line gives no reason, or the versions do not increase.
Declarations are listed as kivo.h writes them and compare without parameter names and with spacing
normalised, so renaming a parameter or reflowing a line is no change; any change of a type is.
"""
import argparse
import re
import subprocess
import sys

VERSION_LINE = re.compile(r"^version\s+(\d+)\.(\d+)\.(\d+)\s*:\s*(.*)$")
# A value a caller compiles in: a status code.
CONSTANT = re.compile(r"\b(KIVO_[A-Z0-9_]+)\s*=\s*(-?\d+)")
HEADER_VERSION = re.compile(r"^#define\s+KIVO_VERSION_(MAJOR|MINOR|PATCH)\s+(\d+)\s*$", re.M)
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Words, numbers and every other character on its own, so that no part of a declaration escapes.
TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9]+|\S")


def render(tokens):
    text = ""
    for token in tokens:
        word = token[0].isalnum() or token[0] == "_"
        if text and word and not text.endswith(("(", "[", " ")):
            text += " "
        text += token + (" " if token == "," else "")
    return text


def normalise(declaration):
    """(name, `type name(type, ...)`): parameter names dropped, spacing made canonical.

    Both sides of the comparison are written with parameter names, so a parameter's last
    identifier is always its name."""
    tokens = TOKEN.findall(declaration)
    try:
        open_at = next(i for i, token in enumerate(tokens) if token == "(")
    except StopIteration:
        raise ValueError(f"not a function declaration: {declaration.strip()}") from None
    name = tokens[open_at - 1] if open_at > 0 else ""
    if not name.startswith("kivo_") or tokens[-1] != ")":
        raise ValueError(f"not a function declaration: {declaration.strip()}")
    parameters, current = [], []
    for token in tokens[open_at + 1:-1]:
        if token == ",":
            parameters.append(current)
            current = []
        else:
            current.append(token)
    if current:
        parameters.append(current)
    kept = []
    for parameter in parameters:
        if parameter != ["void"] and len(parameter) > 1 and IDENTIFIER.fullmatch(parameter[-1]):
            parameter = parameter[:-1]
        kept.append(parameter)
    out = tokens[:open_at + 1]
    for index, parameter in enumerate(kept):
        if index:
            out.append(",")
        out.extend(parameter)
    out.append(")")
    return name, render(out).strip()


def read_list(path):
    versions, declarations, problems = [], {}, []
    current = None
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            version = VERSION_LINE.match(line)
            if version:
                triple = tuple(int(part) for part in version.groups()[:3])
                if not version.group(4).strip():
                    problems.append(f"{path}:{number}: version {'.'.join(map(str, triple))} gives no reason")
                if versions and triple <= versions[-1]:
                    problems.append(f"{path}:{number}: version {'.'.join(map(str, triple))} does not follow "
                                    f"{'.'.join(map(str, versions[-1]))}")
                versions.append(triple)
                current = triple
                continue
            if current is None:
                problems.append(f"{path}:{number}: a declaration before the first version line")
            constant = CONSTANT.fullmatch(line)
            if constant:
                declarations[constant.group(1)] = f"{constant.group(1)} = {int(constant.group(2))}"
                continue
            try:
                name, declaration = normalise(line)
            except ValueError as error:
                problems.append(f"{path}:{number}: {error}")
                continue
            if name in declarations:
                problems.append(f"{path}:{number}: {name} is listed twice")
            declarations[name] = declaration
    if not versions:
        problems.append(f"{path}: no version line")
    return versions, declarations, problems


def read_header(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    parts = dict(HEADER_VERSION.findall(text))
    version = tuple(int(parts[key]) for key in ("MAJOR", "MINOR", "PATCH")) if len(parts) == 3 else None
    code = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    code = re.sub(r"^\s*#.*$", " ", code, flags=re.M)
    declarations = {}
    for enum in re.finditer(r"\benum\b[^{;]*\{([^}]*)\}", code):
        for constant in CONSTANT.finditer(enum.group(1)):
            declarations[constant.group(1)] = f"{constant.group(1)} = {int(constant.group(2))}"
    for match in re.finditer(r"\bKIVO_API\b([^;]*);", code):
        name, declaration = normalise(match.group(1))
        declarations[name] = declaration
    return version, declarations


def library_exports(library, nm, objdump):
    """Names that the library exports: the dynamic symbols it defines (ELF) or its export table (PE)."""
    with open(library, "rb") as file:
        portable_executable = file.read(2) == b"MZ"
    if not portable_executable:
        listing = subprocess.run([nm, "-D", "--defined-only", library], capture_output=True, text=True, check=True)
        return {line.split()[-1] for line in listing.stdout.splitlines() if len(line.split()) >= 3}
    table = subprocess.run([objdump, "-p", library], capture_output=True, text=True, check=True).stdout
    _, found, rest = table.partition("[Ordinal/Name Pointer] Table")
    names = set()
    for line in rest.splitlines()[1:] if found else []:
        entry = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if not entry:
            break
        names.add(entry.group(1))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--objdump", default="objdump")
    args = parser.parse_args()

    versions, listed, problems = read_list(args.list)
    header_version, declared = read_header(args.header)
    exported = library_exports(args.library, args.nm, args.objdump)

    show = lambda triple: ".".join(map(str, triple)) if triple else "no version"
    if header_version is None:
        problems.append(f"{args.header}: KIVO_VERSION_MAJOR, _MINOR and _PATCH are not all defined")
    elif versions and header_version != versions[-1]:
        problems.append(f"{args.header} says version {show(header_version)} but the newest version in {args.list} is "
                        f"{show(versions[-1])}: add \"version {show(header_version)}: <why>\" above the calls it "
                        f"brings (a new major version when a call was removed or changed)")
    for name, declaration in listed.items():
        if name not in declared:
            problems.append(f"{name}: listed but no longer declared in {args.header}")
        elif declared[name] != declaration:
            problems.append(f"{name}: declared as \"{declared[name]}\" but listed as \"{declaration}\"")
        if name.startswith("kivo_") and name not in exported:
            problems.append(f"{name}: listed but not exported by {args.library}")
    for name in sorted(set(declared) - set(listed)):
        problems.append(f"{name}: declared in {args.header} but not listed in {args.list}")
    for name in sorted(exported - set(listed)):
        problems.append(f"{name}: exported by {args.library} but not listed in {args.list}")

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"kivo interface {show(header_version)}: every call and status code as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
