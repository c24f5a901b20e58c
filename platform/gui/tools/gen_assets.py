#!/usr/bin/env python3
"""Builds the GUI's embedded assets into a build directory.

Steps: check the pinned SHA-256 of the icon package tarball, unpack its woff2 font and
name table, convert the font to TrueType, draw the window icon as a 256x256 palette PNG,
and write one C++ source holding every asset as a byte array plus a header that maps
icon names to code points.
"""
import argparse
import hashlib
import io
import json
import re
import struct
import sys
import tarfile
import zlib


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def woff_to_ttf(data):
    from fontTools.ttLib import TTFont
    font = TTFont(io.BytesIO(data))
    font.flavor = None
    out = io.BytesIO()
    font.save(out)
    return out.getvalue(), len(font.getGlyphOrder())


def png_chunk(kind, body):
    c = struct.pack(">I", len(body)) + kind + body
    return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def window_icon_png():
    """A rounded indigo square holding a white speech bubble, 8-bit palette colour."""
    n = 256
    palette = [(0, 0, 0), (99, 102, 241), (255, 255, 255), (67, 56, 202)]
    rows = []
    for y in range(n):
        row = bytearray([0])  # filter: none
        for x in range(n):
            idx = 0
            # rounded square, corner radius 56, 8 px margin
            m, r = 8, 56
            cx = min(max(x, m + r), n - 1 - m - r)
            cy = min(max(y, m + r), n - 1 - m - r)
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                idx = 1
                # bubble: ellipse plus a tail at the lower left
                ex, ey = (x - 128) / 84.0, (y - 116) / 62.0
                if ex * ex + ey * ey <= 1.0:
                    idx = 2
                elif 60 <= x <= 100 and 150 <= y <= 200 and (x - 60) >= (y - 150) * 0.8 - 0 and x - 60 <= 40 - (y - 150) * 0.8:
                    idx = 2
                # three dots inside the bubble
                for dx in (92, 128, 164):
                    if (x - dx) ** 2 + (y - 116) ** 2 <= 12 * 12:
                        idx = 3
            row.append(idx)
        rows.append(bytes(row))
    raw = b"".join(rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += png_chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 3, 0, 0, 0))
    png += png_chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    png += png_chunk(b"tRNS", bytes([0, 255, 255, 255]))  # index 0 is the transparent outside
    png += png_chunk(b"IDAT", zlib.compress(raw, 9))
    png += png_chunk(b"IEND", b"")
    return png


def c_array(name, data):
    lines = []
    for i in range(0, len(data), 32):
        lines.append(",".join(str(b) for b in data[i:i + 32]))
    body = ",\n".join(lines)
    return (f"extern const unsigned char {name}[];\nextern const std::size_t {name}_size;\n"
            f"alignas(16) const unsigned char {name}[] = {{\n{body}\n}};\n"
            f"const std::size_t {name}_size = {len(data)};\n")


CPP_RESERVED = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false",
    "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "not",
    "operator", "or", "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "union", "unsigned",
    "using", "virtual", "void", "volatile", "while", "xor", "by_name", "detail",
}


def ident(name):
    s = re.sub(r"[^0-9a-zA-Z]", "_", name)
    if s[0].isdigit():
        s = "i" + s
    if s in CPP_RESERVED:
        s += "_"
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarball", required=True)
    ap.add_argument("--sha256", required=True)
    ap.add_argument("--text-font", required=True)
    ap.add_argument("--out-cpp", required=True)
    ap.add_argument("--out-header", required=True)
    a = ap.parse_args()

    got = sha256(a.tarball)
    if got != a.sha256:
        sys.exit(f"icon package checksum mismatch: expected {a.sha256}, got {got}")
    with tarfile.open(a.tarball, "r:gz") as tar:
        woff2 = tar.extractfile("package/font/fonts/bootstrap-icons.woff2").read()
        names = json.loads(tar.extractfile("package/font/bootstrap-icons.json").read())
    icon_ttf, glyphs = woff_to_ttf(woff2)
    with open(a.text_font, "rb") as f:
        text_font = f.read()
    icon_png = window_icon_png()

    with open(a.out_cpp, "w") as f:
        f.write("// Generated at build time. Embedded fonts and the window icon.\n")
        f.write("#include <cstddef>\nnamespace gui::assets {\n")
        f.write(c_array("icon_font", icon_ttf))
        f.write(c_array("text_font", text_font))
        f.write(c_array("window_icon", icon_png))
        f.write(f"extern const std::size_t icon_font_glyphs;\nconst std::size_t icon_font_glyphs = {glyphs};\n")
        f.write("}  // namespace gui::assets\n")

    with open(a.out_header, "w") as f:
        f.write("// Generated at build time from the icon package's name table.\n#pragma once\n")
        f.write("#include <cstdint>\n#include <string_view>\n\nnamespace gui::icons {\n\n")
        entries = sorted(names.items())
        for name, cp in entries:
            f.write(f"inline constexpr char32_t {ident(name)} = 0x{cp:X};\n")
        f.write("\nnamespace detail {\nstruct Entry { std::string_view name; char32_t code; };\n")
        f.write(f"inline constexpr Entry table[{len(entries)}] = {{\n")
        for name, cp in entries:
            f.write(f'  {{"{name}", 0x{cp:X}}},\n')
        f.write("};\n}  // namespace detail\n\n// The code point of an icon by its name, or 0 when the family has no such icon.\n")
        f.write("constexpr char32_t by_name(std::string_view name) {\n"
                "  using detail::table;\n"
                "  std::size_t lo = 0, hi = sizeof(table) / sizeof(table[0]);\n"
                "  while (lo < hi) {\n    std::size_t mid = (lo + hi) / 2;\n"
                "    if (table[mid].name < name) lo = mid + 1; else hi = mid;\n  }\n"
                "  return lo < sizeof(table) / sizeof(table[0]) && table[lo].name == name ? table[lo].code : 0;\n}\n")
        f.write("\n}  // namespace gui::icons\n")


if __name__ == "__main__":
    main()
