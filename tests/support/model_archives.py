#!/usr/bin/python3
"""Writes the model archives the download tests serve.

Usage: model_archives.py <output folder> <outside folder>

<outside folder> is a folder of the test's own, outside the models folder, that the hostile
archives aim at; nothing may ever appear in it.

Layouts (gzip-compressed tar):
  one_folder.tar.gz      model/encoder.onnx, model/tokens.txt and a loose README beside the folder
  files_only.tar.gz      encoder.onnx, tokens.txt
  two_folders.tar.gz     a/one.bin, b/two.bin
Hostile ones:
  corrupt.tar.gz         a gzip header followed by garbage
  dotdot.tar.gz          ok.txt, then ../evil
  absolute.tar.gz        an absolute path into <outside>/absolute_evil
  symlink.tar.gz         l -> <outside>, then l/x
  hardlink.tar.gz        a hard link to <outside>/hard_target
  device.tar.gz          a character device node
  fifo.tar.gz            a FIFO
  bomb.tar.gz            one file of 64 MiB of zeros (far more than 16 x the archive)
"""
import io
import os
import sys
import tarfile


def add_file(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def add_special(tar, name, kind, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o644
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    tar.addfile(info)


class ZeroReader(io.RawIOBase):
    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = b"\0" * n
        self.left -= n
        return n


def write(folder, name, build):
    with tarfile.open(os.path.join(folder, name), "w:gz") as tar:
        build(tar)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, outside = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)

    def one_folder(tar):
        add_dir(tar, "model")
        add_file(tar, "model/encoder.onnx", b"encoder weights")
        add_file(tar, "model/tokens.txt", b"a\nb\n")
        add_file(tar, "README", b"loose file")

    def files_only(tar):
        add_file(tar, "encoder.onnx", b"encoder weights")
        add_file(tar, "tokens.txt", b"a\nb\n")

    def two_folders(tar):
        add_file(tar, "a/one.bin", b"1")
        add_file(tar, "b/two.bin", b"2")

    write(out, "one_folder.tar.gz", one_folder)
    write(out, "files_only.tar.gz", files_only)
    write(out, "two_folders.tar.gz", two_folders)

    with open(os.path.join(out, "corrupt.tar.gz"), "wb") as f:
        f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"this is not deflate data" * 20)

    def dotdot(tar):
        add_file(tar, "ok.txt", b"fine")
        add_file(tar, "../evil", b"escaped")

    def absolute(tar):
        add_file(tar, os.path.join(outside, "absolute_evil"), b"escaped")

    def symlink(tar):
        add_special(tar, "l", tarfile.SYMTYPE, outside)
        add_file(tar, "l/x", b"escaped")

    def hardlink(tar):
        add_special(tar, "h", tarfile.LNKTYPE, os.path.join(outside, "hard_target"))

    def device(tar):
        add_special(tar, "dev", tarfile.CHRTYPE)

    def fifo(tar):
        add_special(tar, "pipe", tarfile.FIFOTYPE)

    def bomb(tar):
        info = tarfile.TarInfo("zeros.bin")
        info.size = 64 * 1024 * 1024
        tar.addfile(info, io.BufferedReader(ZeroReader(info.size)))

    def many_entries(tar):
        # Empty files cost no bytes: only a bound on the entries stops them.
        for i in range(10001):
            add_file(tar, f"e/{i}", b"")

    for name, build in [("dotdot", dotdot), ("absolute", absolute), ("symlink", symlink),
                        ("hardlink", hardlink), ("device", device), ("fifo", fifo), ("bomb", bomb),
                        ("many_entries", many_entries)]:
        write(out, name + ".tar.gz", build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
