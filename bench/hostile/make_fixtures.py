# Writes the fixtures of bench/hostile/run into the folder sys.argv[1].
import io, lzma, os, shutil, struct, subprocess, sys, tarfile, tempfile, zipfile, zlib

out = sys.argv[1]
path = lambda name: os.path.join(out, name)
GIB = 1 << 30

# Links: 40 chained through a 600-deep folder, each through the one before; the same with the
# chain's end on nothing; one link whose target is 40 KB long.
deep = '/'.join(['d'] * 600)
for name, end in (('links.tar.xz', ''), ('dangling.tar.xz', '/missing')):
    with tarfile.open(path(name), 'w:xz', format=tarfile.PAX_FORMAT) as t:
        i = tarfile.TarInfo(deep); i.type = tarfile.DIRTYPE; t.addfile(i)
        for n in range(40):
            i = tarfile.TarInfo(deep + '/l%d' % n); i.type = tarfile.SYMTYPE
            i.linkname = '../' * 600 + deep + ('/l%d' % (n - 1) if n else end)
            t.addfile(i)
with tarfile.open(path('long-target.tar'), 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('x'); i.type = tarfile.SYMTYPE; i.linkname = '/'.join(['a'] * 20000)
    t.addfile(i)

# Listings: a zip of 100,000 empty files; a 7z of 1,000,000, made by 7z from real files.
with zipfile.ZipFile(path('many.zip'), 'w') as z:
    for n in range(100000):
        z.writestr('f%06d' % n, b'')
tree = tempfile.mkdtemp(dir=out)
for n in range(1000000):
    open(os.path.join(tree, 'f%07d' % n), 'wb').close()
subprocess.run(['7z', 'a', '-bd', '-bso0', path('many.7z'), '.'], cwd=tree, check=True)
shutil.rmtree(tree)

# Memory: 1 GiB of zeros behind a dictionary declared as 4 GiB, in zip, 7z, .lzma and .xz.
zeros = os.path.join(out, 'zeros')
with open(zeros, 'wb') as f:
    f.truncate(GIB)
with zipfile.ZipFile(path('lzma-dictionary.zip'), 'w', zipfile.ZIP_LZMA) as z:
    with z.open('zeros', 'w') as member, open(zeros, 'rb') as f:
        shutil.copyfileobj(f, member, 1 << 20)
d = bytearray(open(path('lzma-dictionary.zip'), 'rb').read())
at = 30 + sum(struct.unpack('<HH', d[26:30])) + 4
d[at + 1:at + 5] = b'\xff' * 4
open(path('lzma-dictionary.zip'), 'wb').write(d)

subprocess.run(['7z', 'a', '-bd', '-bso0', '-mhc=off', '-m0=LZMA', path('lzma-dictionary.7z'),
                'zeros'], cwd=out, check=True)
d = bytearray(open(path('lzma-dictionary.7z'), 'rb').read())
offset, size = struct.unpack('<QQ', d[12:28])
h = 32 + offset
at = d.index(bytes.fromhex('03010105'), h) + 5
d[at:at + 4] = b'\xff' * 4
d[28:32] = struct.pack('<I', zlib.crc32(d[h:h + size]))
d[8:12] = struct.pack('<I', zlib.crc32(d[12:32]))
open(path('lzma-dictionary.7z'), 'wb').write(d)

with open(zeros, 'rb') as f, open(path('dictionary.lzma'), 'wb') as o:
    subprocess.run(['xz', '--format=lzma', '-c'], stdin=f, stdout=o, check=True)
with open(path('dictionary.lzma'), 'r+b') as f:
    f.seek(1)
    f.write(b'\xff' * 4)
with open(zeros, 'rb') as f, open(path('dictionary.xz'), 'wb') as o:
    subprocess.run(['xz', '-c'], stdin=f, stdout=o, check=True)
d = bytearray(open(path('dictionary.xz'), 'rb').read())
size = (d[12] + 1) * 4
at = d.index(b'\x21\x01', 12, 12 + size)
d[at + 2] = 40
d[12 + size - 4:12 + size] = struct.pack('<I', zlib.crc32(bytes(d[12:12 + size - 4])))
open(path('dictionary.xz'), 'wb').write(d)
os.remove(zeros)
