// The zip reader driven directly on zip files made here by the real tools (zip, bsdtar, Python's
// zipfile, 7-Zip) and on hostile ones built byte by byte in Python: names, types, modes, sizes,
// contents and times against what bsdtar extracts and unzip lists; overlapping entries refused
// as unzip refuses them; damage, lies and greed confined to their entry.
#include "ZipReader.h"

#include "Fd.h"
#include "TestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace tar32_test;

namespace {

// What the reader gives of one entry: its header, and its data read to the end.
struct Listed {
    std::string name;
    int header = ARCHIVE_OK; // next_header's status
    unsigned mode = 0;       // type and permission bits
    int64_t size = -1;       // -1: not set
    int64_t mtime = 0;
    bool encrypted = false;
    std::string content;    // the data given (even by a read that failed), or the link's target
    int data = ARCHIVE_EOF; // how reading the data ended
    std::string error;      // the reader's error for a failed header or data
};

struct ZipRead {
    bool opened = false;
    int32_t code = 0; // open()'s failure
    std::string message;
    bool needs_libarchive = false;
    std::size_t over_budget = 0;
    std::vector<Listed> entries;

    const Listed* find(const std::string& name) const {
        for (const Listed& entry : entries)
            if (entry.name == name)
                return &entry;
        return nullptr;
    }
};

// Reads the data of the reader's current entry; checks that the blocks come in order.
void read_data(tar32::ZipReader& reader, Listed& listed) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        int64_t offset = -1;
        int status = reader.read_data_block(block, size, offset);
        if (status != ARCHIVE_OK) {
            listed.data = status;
            if (status != ARCHIVE_EOF)
                listed.error = reader.error();
            return;
        }
        EXPECT_EQ(offset, static_cast<int64_t>(listed.content.size())) << listed.name;
        listed.content.append(static_cast<const char*>(block), size);
    }
}

Listed describe(archive_entry* entry) {
    Listed listed;
    listed.name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    listed.mode = archive_entry_mode(entry);
    listed.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    listed.mtime = archive_entry_mtime(entry);
    listed.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    if (S_ISLNK(listed.mode) && archive_entry_symlink(entry) != nullptr)
        listed.content = archive_entry_symlink(entry);
    return listed;
}

ZipRead read_zip(const fs::path& path) {
    ZipRead result;
    tar32::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    auto reader = tar32::ZipReader::open(fd.get(), path.string());
    if (!reader) {
        result.code = reader.failure().code;
        result.message = reader.failure().message;
        return result;
    }
    result.opened = true;
    result.needs_libarchive = (*reader)->needs_libarchive();
    result.over_budget = (*reader)->over_budget().size();
    archive_entry* entry = nullptr;
    for (int status; (status = (*reader)->next_header(entry)) != ARCHIVE_EOF;) {
        EXPECT_NE(status, ARCHIVE_FATAL) << (*reader)->error();
        if (status == ARCHIVE_FATAL)
            break;
        Listed listed = describe(entry);
        listed.header = status;
        if (status == ARCHIVE_FAILED)
            listed.error = (*reader)->error();
        else if (S_ISREG(listed.mode))
            read_data(**reader, listed);
        // Never a byte past what the directory declares.
        if (listed.size >= 0) {
            EXPECT_LE(listed.content.size(), static_cast<uint64_t>(listed.size)) << listed.name;
        }
        result.entries.push_back(std::move(listed));
    }
    return result;
}

// The entries as a tree listing, keyed as list_tree keys what an extraction made.
Tree tree_of(const ZipRead& read) {
    Tree tree;
    for (const Listed& entry : read.entries) {
        std::string name = entry.name;
        if (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.empty() || name == ".")
            continue;
        Node node;
        node.type = S_ISDIR(entry.mode) ? 'd' : S_ISLNK(entry.mode) ? 'l' : 'f';
        node.mode = S_ISLNK(entry.mode) ? 0 : entry.mode & 07777;
        node.mtime = entry.mtime;
        node.content = entry.content;
        tree[name] = node;
    }
    return tree;
}

// Everything below `root` as tree_of lists it. (list_tree names a link by what fs::relative
// makes of it, which follows the link.)
Tree extracted_tree(const fs::path& root) {
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(lstat(item.path().c_str(), &st), 0) << item.path();
        Node node;
        node.mode = S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777;
        node.mtime = st.st_mtime;
        node.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        node.content = S_ISLNK(st.st_mode)   ? fs::read_symlink(item.path()).string()
                       : S_ISREG(st.st_mode) ? read_file(item.path())
                                             : "";
        tree[item.path().lexically_relative(root).string()] = node;
    }
    return tree;
}

std::vector<std::string> names_of(const ZipRead& read) {
    std::vector<std::string> names;
    for (const Listed& entry : read.entries)
        names.push_back(entry.name);
    return names;
}

// The names in the central directory's order, as unzip lists them.
std::vector<std::string> unzip_names(const fs::path& archive) {
    std::string output;
    shell("unzip -Z1 " + sh(archive) + " 2>/dev/null | cat", &output);
    std::vector<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// Zip files built byte by byte: member(name, data, method, packed=None, **fields) writes a local
// header and the data (packed by the method unless given) and returns the central record, a
// dict whose fields (name, method, flags, crc, csize, size, made_by, attr, time, date, extra,
// offset) may still be changed; fields given to member() go into the local header too.
// finish(count, disk, offset, size) writes the central directory of `records` and the end
// record (its values may lie) and returns where the directory starts; poke(offset, bytes)
// overwrites. Packers: deflate, lzma_packed(data, dictionary) (an end marker: flag bit 1),
// xz_packed(data, dictionary_code) and zstd_packed(data, window_log), which may lie about the
// memory their stream needs.
const char* const k_builder = R"(
import bz2, lzma, struct, subprocess, sys, zlib
out = open(sys.argv[1], 'wb')
records = []
def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
def lzma_packed(data, dictionary=None):
    f = {'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 16}
    props = bytearray(lzma._encode_filter_properties(f))
    if dictionary is not None:
        props[1:5] = struct.pack('<I', dictionary)
    return (struct.pack('<BBH', 9, 4, 5) + bytes(props) +
            lzma.compress(data, lzma.FORMAT_RAW, filters=[f]))
def zstd_packed(data, window_log=None):
    frame = bytearray(subprocess.run(['zstd', '-q', '-c'], input=data, capture_output=True,
                                     check=True).stdout)
    if window_log is not None:
        assert not frame[4] & 0x20
        frame[5] = (window_log - 10) << 3
    return bytes(frame)
def xz_packed(data, dictionary_code=None):
    s = bytearray(lzma.compress(data, lzma.FORMAT_XZ, check=lzma.CHECK_CRC32,
                                filters=[{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 16}]))
    if dictionary_code is not None:
        size = (s[12] + 1) * 4
        assert s[13] == 0 and s[14] == 0x21 and s[15] == 1
        s[16] = dictionary_code
        s[12 + size - 4:12 + size] = struct.pack('<I', zlib.crc32(s[12:12 + size - 4]))
    return bytes(s)
PACK = {0: lambda d: d, 8: deflate, 12: bz2.compress, 14: lzma_packed, 93: zstd_packed,
        95: xz_packed}
def member(name, data=b'', method=0, packed=None, **fields):
    name = name.encode() if isinstance(name, str) else name
    if packed is None:
        packed = PACK[method](data)
    r = dict(name=name, method=method, flags=2 if method == 14 else 0, crc=zlib.crc32(data),
             csize=len(packed), size=len(data), made_by=(3 << 8) | 30, attr=0o100644 << 16,
             time=0x1883, date=0x5022, extra=b'', local_extra=b'', offset=out.tell())
    r.update(fields)
    out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, r['flags'], r['method'], r['time'],
                          r['date'], r['crc'], r['csize'], r['size'], len(name),
                          len(r['local_extra'])) + name + r['local_extra'] + packed)
    records.append(r)
    return r
def poke(offset, data):
    at = out.tell(); out.seek(offset); out.write(data); out.seek(at)
def finish(count=None, disk=0, offset=None, size=None):
    start = out.tell()
    for r in records:
        out.write(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, r['made_by'], 20, r['flags'],
                              r['method'], r['time'], r['date'], r['crc'], r['csize'],
                              r['size'], len(r['name']), len(r['extra']), 0, 0, 0, r['attr'],
                              r['offset']) + r['name'] + r['extra'])
    n = len(records) if count is None else count
    length = out.tell() - start
    out.write(struct.pack('<IHHHHIIH', 0x06054b50, disk, disk, n, n,
                          length if size is None else size, start if offset is None else offset,
                          0))
    return start
)";

// Writes Python's zipfile archive of the working folder: argv[1] the archive ('-': standard
// output), argv[2] the compression; folders, then files, in sorted order.
const char* const k_python_writer = R"(
import os, sys, zipfile
target = sys.stdout.buffer if sys.argv[1] == '-' else sys.argv[1]
with zipfile.ZipFile(target, 'w', getattr(zipfile, sys.argv[2])) as z:
    for root, dirs, files in os.walk('.'):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            z.write(os.path.join(root, name)[2:])
)";

class ZipReaderTest : public TempDirTest {
  protected:
    // DOS times are local time: a zone other than UTC, for the reader as for the peers.
    void SetUp() override {
        TempDirTest::SetUp();
        const char* zone = std::getenv("TZ");
        m_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
        setenv("TZ", "JST-9", 1);
        tzset();
    }
    void TearDown() override {
        if (m_zone)
            setenv("TZ", m_zone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        TempDirTest::TearDown();
    }

    void build(const fs::path& archive, const std::string& statements) {
        std::ofstream(m_dir / "build.py") << k_builder << statements << "\nout.close()\n";
        std::string output;
        ASSERT_EQ(shell("python3 " + sh(m_dir / "build.py") + " " + sh(archive), &output), 0)
            << output;
    }

    // Files that each writer stores differently: compressible and not, across several of the
    // reader's buffers, empty, runnable, read-only, a link, folders empty and not, a name with
    // a blank and Japanese; times with odd seconds.
    fs::path make_tree() {
        fs::path src = m_dir / "src";
        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += "line " + std::to_string(i) + " of the notes\n";
        write_file(src / "notes.txt", text, 0640, 1600000001);
        write_file(src / "big.bin", incompressible(400000, 7) + std::string(300000, 'z'), 0644,
                   1600000003);
        write_file(src / "empty", "", 0644, 1600000005);
        write_file(src / "run.sh", "#!/bin/sh\necho run\n", 0755, 1600000007);
        write_file(src / "read-only.txt", "do not touch\n", 0444, 1600000009);
        write_file(src / "sub/deeper/日本語 名前.txt", "名前\n", 0600, 1600000011);
        fs::create_directories(src / "empty-folder");
        fs::create_symlink("notes.txt", src / "link");
        set_mtime(src / "link", 1600000013, true);
        for (const char* folder : {"sub/deeper", "sub", "empty-folder"})
            set_mtime(src / folder, 1600000015);
        return src;
    }

    // What bsdtar makes of `archive`, keeping modes and times.
    Tree bsdtar_tree(const fs::path& archive) {
        fs::path dest = m_dir / "bsdtar";
        fs::remove_all(dest);
        fs::create_directories(dest);
        std::string output;
        EXPECT_EQ(shell("bsdtar -xpf " + sh(archive) + " -C " + sh(dest), &output), 0) << output;
        return extracted_tree(dest);
    }

    std::optional<std::string> m_zone;
};

struct ToolCase {
    const char* label;
    const char* command; // run in the tree's folder; writes ../a.zip
};

const ToolCase k_tools[] = {
    {"zip_deflate", "zip -q -r -y ../a.zip ."},
    {"zip_stored", "zip -q -0 -r -y ../a.zip ."},
    {"zip_bzip2", "zip -q -Z bzip2 -r -y ../a.zip ."},
    // Every size in a zip64 field.
    {"zip_zip64_fields", "zip -q -fz -r -y ../a.zip ."},
    // Data descriptors after every compressed member; names beginning with "./".
    {"bsdtar", "bsdtar --format zip -cf ../a.zip ."},
    {"bsdtar_stored", "bsdtar --format zip --options zip:compression=store -cf ../a.zip ."},
    {"7z_deflate", "7z a -tzip -snl ../a.zip . > /dev/null"},
    // LZMA streams with an end marker (flag bit 1), and without: they end at the size.
    {"7z_lzma", "7z a -tzip -snl -mm=LZMA ../a.zip . > /dev/null"},
    {"7z_lzma_without_marker", "7z a -tzip -snl -mm=LZMA:eos=off ../a.zip . > /dev/null"},
    {"7z_bzip2", "7z a -tzip -snl -mm=BZip2 ../a.zip . > /dev/null"},
    {"7z_xz", "7z a -tzip -snl -mm=XZ ../a.zip . > /dev/null"},
    // Python follows the link: a file.
    {"python_deflate", "python3 ../writer.py ../a.zip ZIP_DEFLATED"},
    {"python_lzma", "python3 ../writer.py ../a.zip ZIP_LZMA"},
    {"python_bzip2", "python3 ../writer.py ../a.zip ZIP_BZIP2"},
    // To a pipe: data descriptors, local headers without sizes.
    {"python_streamed", "python3 ../writer.py - ZIP_DEFLATED | cat > ../a.zip"},
    {"python_streamed_stored", "python3 ../writer.py - ZIP_STORED | cat > ../a.zip"},
    // A self-extracting program's place: bytes before the zip that its offsets leave out, and
    // the same with the offsets adjusted by zip -A.
    {"prefix", "zip -q -r -y ../b.zip . && (head -c 70000 ../b.zip; cat ../b.zip) > ../a.zip"},
    {"prefix_adjusted", "zip -q -r -y ../b.zip . && (head -c 70000 ../b.zip; cat ../b.zip) > "
                        "../a.zip && zip -q -A ../a.zip"},
};

// Every writer's archive gives what bsdtar extracts from it: names, types, modes, contents,
// link targets and times; in the order of unzip's listing.
TEST_F(ZipReaderTest, EachWritersArchiveReadsAsBsdtarExtractsIt) {
    fs::path src = make_tree();
    std::ofstream(m_dir / "writer.py") << k_python_writer;
    for (const ToolCase& c : k_tools) {
        SCOPED_TRACE(c.label);
        fs::remove(m_dir / "a.zip");
        fs::remove(m_dir / "b.zip");
        std::string output;
        ASSERT_EQ(shell("cd " + sh(src) + " && " + c.command, &output), 0) << output;
        ZipRead read = read_zip(m_dir / "a.zip");
        ASSERT_TRUE(read.opened) << read.message;
        EXPECT_FALSE(read.needs_libarchive);
        for (const Listed& entry : read.entries) {
            EXPECT_EQ(entry.header, ARCHIVE_OK) << entry.name << ": " << entry.error;
            EXPECT_EQ(entry.data, ARCHIVE_EOF) << entry.name << ": " << entry.error;
            if (S_ISREG(entry.mode)) {
                EXPECT_EQ(entry.size, static_cast<int64_t>(entry.content.size())) << entry.name;
            }
        }
        EXPECT_EQ(diff_trees(bsdtar_tree(m_dir / "a.zip"), tree_of(read)), "");
        EXPECT_EQ(names_of(read), unzip_names(m_dir / "a.zip"));
    }
}

} // namespace
