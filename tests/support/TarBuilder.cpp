/*
 * Puts the caller's statements between a fixed set of Python helpers and the closing calls, then
 * runs the result as a temporary script that writes the archive.
 */
#include "TarBuilder.h"

#include "TempDir.h"

#include <fstream>

namespace test_support {

namespace fs = std::filesystem;

void build_archive(const fs::path& archive, const std::string& statements) {
    // raw writes to the file object directly, past tarfile, so it has to advance t.offset itself
    // for the padding that close() adds to come out right. The checksum is summed while its own
    // field holds blanks, as the format demands. Data is padded with -len % 512 zeros: 5 bytes get
    // 507, and 512 bytes get none.
    std::string script = R"(
import io, sys, tarfile
out = open(sys.argv[1], 'wb')
t = tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT, encoding='utf-8',
                 errors='surrogateescape')
def text(name):
    return name.decode('utf-8', 'surrogateescape') if isinstance(name, bytes) else name
def add(info, data=b''):
    info.size = len(data); info.mtime = 1500000000; t.addfile(info, io.BytesIO(data))
def f(name, data=b'evil', mode=0o644):
    i = tarfile.TarInfo(text(name)); i.mode = mode; add(i, data)
def d(name):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.DIRTYPE; i.mode = 0o755; add(i)
def l(name, target):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.SYMTYPE; i.linkname = text(target); add(i)
def h(name, target):
    i = tarfile.TarInfo(text(name)); i.type = tarfile.LNKTYPE; i.linkname = text(target); add(i)
def special(name, kind):
    i = tarfile.TarInfo(text(name)); i.type = kind; i.devmajor = 1; i.devminor = 3; add(i)
def raw(name, data, size_field=None, type=b'0', linkname=b''):
    name = name.encode() if isinstance(name, str) else name
    if size_field is None:
        size_field = b'%011o' % len(data)
    header = bytearray(512)
    def put(offset, width, value):
        header[offset:offset + len(value[:width])] = value[:width]
    put(0, 100, name); put(100, 8, b'0000644\0'); put(108, 8, b'0000000\0')
    put(116, 8, b'0000000\0'); put(124, 12, size_field); put(136, 12, b'13000000000\0')
    put(156, 1, type); put(157, 100, linkname); put(257, 6, b'ustar\0'); put(263, 2, b'00')
    header[148:156] = b' ' * 8
    put(148, 8, b'%06o\0 ' % sum(header))
    t.fileobj.write(bytes(header)); t.fileobj.write(data)
    t.fileobj.write(b'\0' * (-len(data) % 512)); t.offset += 512 + len(data) + (-len(data) % 512)
def end():
    t.fileobj.write(b'\0' * 1024); t.offset += 1024
)" + statements + "\nt.close()\nout.close()\n";
    fs::path script_path = archive.parent_path() / ("make-" + archive.filename().string() + ".py");
    fs::create_directories(archive.parent_path());
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python reads it.
    std::ofstream(script_path) << script;
    std::string output;
    int status = shell("python3 " + sh(script_path) + " " + sh(archive), &output);
    // Removal comes before the check because ASSERT_EQ returns from the function on failure and
    // would leave the script behind.
    fs::remove(script_path);
    ASSERT_EQ(status, 0) << output;
}

} // namespace test_support
