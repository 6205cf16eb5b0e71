"""Generates the case-mapping tables of core/common from the Unicode data files.

Usage: gen_unicode_tables.py CaseFolding.txt UnicodeData.txt OUTPUT
"""
import sys


def main():
    folding_path, data_path, out_path = sys.argv[1:4]
    fold = {}
    with open(folding_path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [p.strip() for p in line.split(";")[:3]]
            if status in ("C", "F"):
                fold[int(code, 16)] = [int(x, 16) for x in mapping.split()]
    lower = {}
    with open(data_path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) > 13 and fields[13]:
                lower[int(fields[0], 16)] = int(fields[13], 16)
    with open(out_path, "w", encoding="ascii") as out:
        out.write("// Generated from the Unicode data files; do not edit.\n")
        out.write("static constexpr FoldEntry kFoldTable[] = {\n")
        for code in sorted(fold):
            m = fold[code] + [0] * (3 - len(fold[code]))
            out.write("  {0x%X, %d, {0x%X, 0x%X, 0x%X}},\n" % (code, len(fold[code]), *m))
        out.write("};\n")
        out.write("static constexpr LowerEntry kLowerTable[] = {\n")
        for code in sorted(lower):
            out.write("  {0x%X, 0x%X},\n" % (code, lower[code]))
        out.write("};\n")


if __name__ == "__main__":
    main()
