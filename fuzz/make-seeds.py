#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid archives in each dialect and
compression that extraction reads, and a few command lines of each kind.
Usage: make-seeds.py OUTDIR  (makes OUTDIR/extract and OUTDIR/commandline)."""
import bz2
import gzip
import io
import os
import sys
import tarfile


def tar_bytes(fmt, members, compression=None):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buffer.getvalue()
    if compression == "gz":
        return gzip.compress(raw, mtime=0)
    if compression == "bz2":
        return bz2.compress(raw)
    return raw


def entry(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        return info, data
    return info, None


def main():
    out = sys.argv[1]
    extract = os.path.join(out, "extract")
    commandline = os.path.join(out, "commandline")
    os.makedirs(extract, exist_ok=True)
    os.makedirs(commandline, exist_ok=True)
    tree = [
        entry("dir/", tarfile.DIRTYPE, mode=0o755),
        entry("dir/a.txt", data=b"hello\n"),
        entry("dir/link", tarfile.SYMTYPE, link="a.txt"),
        entry("dir/hard", tarfile.LNKTYPE, link="dir/a.txt"),
        entry("b" * 120, data=b"long name\n"),
        entry("日本語.txt", data=b"x" * 700),
    ]
    seeds = {}
    for fmt, label in ((tarfile.USTAR_FORMAT, "ustar"), (tarfile.GNU_FORMAT, "gnu"),
                       (tarfile.PAX_FORMAT, "pax")):
        members = tree if fmt != tarfile.USTAR_FORMAT else tree[:4]
        for compression in (None, "gz", "bz2"):
            seeds[f"{label}.tar" + (f".{compression}" if compression else "")] = tar_bytes(
                fmt, members, compression)
    seeds["empty.tar"] = b"\0" * 1024
    seeds["single.gz"] = gzip.compress(b"plain text inside a gzip file\n" * 4, mtime=0)
    seeds["single.bz2"] = bz2.compress(b"plain text inside a bzip2 file\n")
    seeds["two-members.tar.gz"] = (gzip.compress(tar_bytes(tarfile.PAX_FORMAT, tree[:2]), mtime=0)
                                   + gzip.compress(b"\0" * 1024, mtime=0))
    for name, data in seeds.items():
        with open(os.path.join(extract, name), "wb") as f:
            f.write(data)
    lines = [
        '-x --display-dialog=0 "a.tar.gz" "Temp/"',
        '-c -z --display-dialog=0 "Temp/Test.tar.gz" "base/" *.*',
        '-c "a ""b"".tar" "-base/" "x y" *',
        '-x -z "日本語.tgz" "dest/"',
    ]
    for index, line in enumerate(lines):
        with open(os.path.join(commandline, f"line{index}"), "w", encoding="utf-8") as f:
            f.write(line)


if __name__ == "__main__":
    main()
