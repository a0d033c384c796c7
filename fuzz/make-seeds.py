#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid archives in each dialect and
compression that extraction reads, and a few command lines of each kind.
Usage: make-seeds.py OUTDIR  (makes OUTDIR/extract and OUTDIR/commandline)."""
import bz2
import gzip
import io
import lzma
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile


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
    seeds.update(zip_seeds())
    seeds["plain.tar.xz"] = lzma.compress(tar_bytes(tarfile.PAX_FORMAT, tree))
    for name, data in seeds.items():
        with open(os.path.join(extract, name), "wb") as f:
            f.write(data)
    tool_seeds(extract, tar_bytes(tarfile.PAX_FORMAT, tree))
    lines = [
        '-x --display-dialog=0 "a.tar.gz" "Temp/"',
        '-c -z --display-dialog=0 "Temp/Test.tar.gz" "base/" *.*',
        '-c "a ""b"".tar" "-base/" "x y" *',
        '-x -z "日本語.tgz" "dest/"',
    ]
    for index, line in enumerate(lines):
        with open(os.path.join(commandline, f"line{index}"), "w", encoding="utf-8") as f:
            f.write(line)


def zip_seeds():
    """Zips of each method the library's own reader decodes, with a folder, a link, an empty
    member and a name in Unicode."""
    seeds = {}
    for method, label in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflate"),
                          (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", method) as z:
            z.writestr("dir/", b"")
            z.writestr("dir/a.txt", b"hello\n" * 20)
            z.writestr("empty", b"")
            z.writestr("A\u030a.txt", b"decomposed\n")
            link = zipfile.ZipInfo("dir/link")
            link.create_system = 3
            link.external_attr = 0o120777 << 16
            z.writestr(link, b"a.txt")
        seeds[f"{label}.zip"] = buffer.getvalue()
    return seeds


def tool_seeds(extract, tar):
    """Seeds made by the formats' own tools where they are installed: 7z, cpio, lz4 (a frame
    and a legacy stream), lzip and zstd."""
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        os.makedirs(os.path.join(src, "dir"))
        with open(os.path.join(src, "dir", "a.txt"), "wb") as f:
            f.write(b"hello\n" * 50)
        os.symlink("a.txt", os.path.join(src, "dir", "link"))
        with open(os.path.join(work, "t.tar"), "wb") as f:
            f.write(tar)
        commands = {
            "a.7z": ["7z", "a", "-bd", "-bso0", "{out}", "."],
            "plain-header.7z": ["7z", "a", "-bd", "-bso0", "-mhc=off", "{out}", "."],
            "a.cpio": ["bsdtar", "--format", "newc", "-cf", "{out}", "."],
            "frame.tar.lz4": ["lz4", "-q", "-c", "../t.tar"],
            "legacy.tar.lz4": ["lz4", "-q", "-l", "-c", "../t.tar"],
            "a.tar.lz": ["lzip", "-c", "../t.tar"],
            "a.tar.zst": ["zstd", "-q", "-c", "../t.tar"],
        }
        for name, command in commands.items():
            if shutil.which(command[0]) is None:
                continue
            out = os.path.join(extract, name)
            if "{out}" in command:
                subprocess.run([out if w == "{out}" else w for w in command], cwd=src,
                               check=False)
            else:
                with open(out, "wb") as f:
                    subprocess.run(command, cwd=src, stdout=f, check=False)


if __name__ == "__main__":
    main()
