"""Writes a few valid inputs for each harness into the corpus folders given
on the command line (npy, tiff, raw, unwrap), so that the fuzzers start from
files the readers accept. Plain Python, no NumPy."""
import os
import struct
import sys


def npy(descr, shape, payload, fortran=False):
    header = "{'descr': '%s', 'fortran_order': %s, 'shape': (%s), }" % (
        descr, "True" if fortran else "False", "".join("%d, " % n for n in shape))
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + payload


def tiff(rows, cols, pages, compression=1):
    entries = 10
    ifd = 2 + 12 * entries + 4
    data_at = 8 + ifd * pages
    out = bytearray(b"II*\x00" + struct.pack("<I", 8))
    for p in range(pages):
        at = len(out)
        out += bytes(ifd)
        struct.pack_into("<H", out, at, entries)
        tags = [(256, 4, cols), (257, 4, rows), (258, 3, 32), (259, 3, compression), (262, 3, 1),
                (273, 4, data_at), (277, 3, 1), (278, 4, rows), (279, 4, 4 * rows * cols), (339, 3, 3)]
        for e, (tag, kind, value) in enumerate(tags):
            struct.pack_into("<HHI", out, at + 2 + 12 * e, tag, kind, 1)
            struct.pack_into("<H" if kind == 3 else "<I", out, at + 10 + 12 * e, value)
        struct.pack_into("<I", out, at + 2 + 12 * entries, at + ifd if p + 1 < pages else 0)
    out += struct.pack("<%df" % (rows * cols), *[0.25 * k for k in range(rows * cols)])
    return bytes(out)


def main(npy_dir, tiff_dir, raw_dir, unwrap_dir):
    for d in (npy_dir, tiff_dir, raw_dir, unwrap_dir):
        os.makedirs(d, exist_ok=True)
    floats = struct.pack("<6f", 0.1, -2.0, 3.0, 1.5, -0.5, 2.5)
    seeds = {
        (npy_dir, "f4.npy"): npy("<f4", (2, 3), floats),
        (npy_dir, "f8_fortran.npy"): npy("<f8", (3, 2), struct.pack("<6d", *range(6)), fortran=True),
        (npy_dir, "u1_stack.npy"): npy("|u1", (2, 2, 3), bytes(range(12))),
        (npy_dir, "bool.npy"): npy("|b1", (2, 2), b"\x01\x00\x01\x01"),
        (tiff_dir, "one.tif"): tiff(3, 4, 1),
        (tiff_dir, "pages.tif"): tiff(2, 2, 3),
        (raw_dir, "map.bin"): bytes([1, 2, 1]) + floats,
        (unwrap_dir, "ramp"): bytes([7, 9, 0, 0, 0]) + bytes((k * 37) % 256 for k in range(200)),
        (unwrap_dir, "masked_ls"): bytes([5, 6, 1, 1, 4]) + bytes((k * 11) % 256 for k in range(120)),
        (unwrap_dir, "weighted_mcf"): bytes([6, 6, 3, 0, 8]) + bytes((k * 29) % 256 for k in range(120)),
    }
    for (folder, name), content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main(*sys.argv[1:5])
