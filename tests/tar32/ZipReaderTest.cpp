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

// What one entry of a built archive gives: its content, or a part of its error.
struct EntryOutcome {
    std::string name;
    std::string error; // empty: the entry reads whole
    std::string content;
};

struct BuiltCase {
    const char* label;
    std::string statements;
    int32_t open_code; // TAR32_OK: the archive opens
    const char* open_text;
    std::vector<EntryOutcome> entries;
    bool unzip_refuses = false; // unzip -t fails on it too, for the same reason
};

const std::string k_tail = "member('after', b'read on' * 3, 8)\nfinish()\n";
const EntryOutcome k_after{"after", "", "read onread onread on"};

// A stored entry whose data is the local header and data of another entry, which the directory
// also lists: the classic overlapping bomb.
const char* const k_nested = R"(
import io
real, out = out, io.BytesIO()
inner = member('inner', b'B' * 1000, 8)
inner_bytes = out.getvalue()
out = real
records.clear()
outer = member('outer', inner_bytes, 0)
inner['offset'] = outer['offset'] + 30 + len(b'outer')
records.append(inner)
finish()
)";

const std::vector<BuiltCase> k_built = {
    // Methods that none of the tools here puts into a zip.
    {"zstd_and_xz",
     "member('z', b'zstd ' * 100000, 93)\nmember('x', b'xz ' * 100000, 95)\n" + k_tail,
     TAR32_OK,
     "",
     {{"z", "",
       [] {
           std::string text;
           for (int i = 0; i < 100000; ++i)
               text += "zstd ";
           return text;
       }()},
      {"x", "",
       [] {
           std::string text;
           for (int i = 0; i < 100000; ++i)
               text += "xz ";
           return text;
       }()},
      k_after}},
    // An end marker that flag bit 1 does not announce: allowed after the declared size.
    {"lzma_unannounced_marker",
     "member('m', b'marker' * 1000, 14, flags=0)\n" + k_tail,
     TAR32_OK,
     "",
     {{"m", "",
       [] {
           std::string text;
           for (int i = 0; i < 1000; ++i)
               text += "marker";
           return text;
       }()},
      k_after}},
    // Damage and lies: that entry fails, the next one reads.
    {"crc_fails",
     "member('bad', b'x' * 5000, 8, crc=1234)\n" + k_tail,
     TAR32_OK,
     "",
     {{"bad", "CRC-32 mismatch", ""}, k_after}},
    {"inflates_past_its_size",
     "member('bomb', b'z' * 1000000, 8, size=1000)\n" + k_tail,
     TAR32_OK,
     "",
     {{"bomb", "more than the 1000 bytes its directory entry declares", ""}, k_after}},
    {"stored_past_its_size",
     "member('more', b'q' * 600000, 0, size=100)\n" + k_tail,
     TAR32_OK,
     "",
     {{"more", "more than the 100 bytes", ""}, k_after}},
    {"smaller_than_declared",
     "member('short', b'q' * 100, 8, size=200)\n" + k_tail,
     TAR32_OK,
     "",
     {{"short", "fewer than the 200", ""}, k_after}},
    {"stream_cut_short",
     "d = bytes(range(256)) * 40\nmember('cut', d, 8, packed=deflate(d)[:-20])\n" + k_tail,
     TAR32_OK,
     "",
     {{"cut", "ends before its compressed stream does", ""}, k_after}},
    {"deflate_garbage",
     "member('garbage', b'data', 8, packed=b'\\xff' * 50)\n" + k_tail,
     TAR32_OK,
     "",
     {{"garbage", "damaged deflate data", ""}, k_after}},
    {"deflate64",
     "member('d64', b'abc', 9, packed=b'\\0' * 10)\n" + k_tail,
     TAR32_OK,
     "",
     {{"d64", "Deflate64 (method 9)", ""}, k_after}},
    {"local_header_damaged",
     "a = member('damaged', b'A' * 100, 8)\npoke(a['offset'], b'XXXX')\n" + k_tail,
     TAR32_OK,
     "",
     {{"damaged", "local header", ""}, k_after}},
    {"link_target_too_long",
     "member('link', b'x' * 5000, 0, attr=0o120777 << 16)\n" + k_tail,
     TAR32_OK,
     "",
     {{"link", "longer than 4095 bytes", ""}, k_after}},
    {"link_target_fails_its_crc",
     "member('link', b'target', 0, attr=0o120777 << 16, crc=1)\n" + k_tail,
     TAR32_OK,
     "",
     {{"link", "CRC-32 mismatch", ""}, k_after}},
    // Streams that ask for more memory than the budget: refused before it is taken.
    {"lzma_dictionary_of_4_GiB",
     "member('huge', b'L' * 100, 14, packed=lzma_packed(b'L' * 100, 0xFFFFFFFF))\n" + k_tail,
     TAR32_OK,
     "",
     {{"huge", "needs 4096 MiB of memory for its dictionary, more than the 256 MiB allowed", ""},
      k_after}},
    {"xz_dictionary_of_4_GiB",
     "member('huge', b'L' * 100, 95, packed=xz_packed(b'L' * 100, 40))\n" + k_tail,
     TAR32_OK,
     "",
     {{"huge", "MiB of memory for its dictionary, more than the 256 MiB allowed", ""}, k_after}},
    {"zstd_window_of_2_GiB",
     "member('huge', b'Z' * 100, 93, packed=zstd_packed(b'Z' * 100, 31))\n" + k_tail,
     TAR32_OK,
     "",
     {{"huge", "needs 2048 MiB of memory for its window, more than the 256 MiB allowed", ""},
      k_after}},
    // Overlapping entries, the zip bomb's technique: the whole archive is refused.
    {"shared_local_header",
     "a = member('a', b'A' * 1000, 8)\nrecords.append(dict(a, name=b'b'))\nfinish()\n",
     TAR32_ERROR_REFUSED,
     "overlapping entries: a zip bomb (\"a\" and \"b\" share one local header)",
     {},
     true},
    {"nested_entry",
     k_nested,
     TAR32_ERROR_REFUSED,
     "overlapping entries: a zip bomb (\"outer\" runs into \"inner\")",
     {},
     true},
    // unzip lets these through: it counts the bytes that the decoder took, not those declared.
    {"declared_span_runs_into_the_next",
     "p = deflate(b'A' * 1000)\nmember('a', b'A' * 1000, 8, packed=p, csize=len(p) + 10)\n" +
         k_tail,
     TAR32_ERROR_REFUSED,
     "\"a\" runs into \"after\"",
     {}},
    {"entry_overlaps_the_directory",
     "p = deflate(b'A' * 1000)\nmember('a', b'A' * 1000, 8, packed=p, csize=len(p) + 10)\n"
     "finish()\n",
     TAR32_ERROR_REFUSED,
     "\"a\" overlaps the central directory",
     {}},
    // Files that are no zip, or one this reader does not read, or a damaged directory.
    {"not_a_zip",
     "out.write(bytes(range(256)) * 40)\n",
     TAR32_ERROR_FORMAT,
     "no end of central directory record",
     {}},
    {"several_disks",
     "member('a', b'a')\nfinish(disk=1)\n",
     TAR32_ERROR_FORMAT,
     "several disks",
     {}},
    {"count_lies",
     "member('a', b'a')\nmember('b', b'b')\nfinish(count=5)\n",
     TAR32_ERROR_DATA,
     "holds 2 entries where the end record counts 5",
     {}},
    {"directory_nowhere",
     "member('a', b'a')\nfinish(offset=5, size=50)\n",
     TAR32_ERROR_DATA,
     "not where the end record says",
     {}},
    {"directory_larger_than_the_file",
     "member('a', b'a')\nfinish(size=10**6)\n",
     TAR32_ERROR_DATA,
     "larger than the file",
     {}},
    {"record_damaged",
     "member('a', b'a')\nmember('b', b'b')\nstart = finish()\n"
     "poke(start + 46 + 1, b'XXXX')\n",
     TAR32_ERROR_DATA,
     "signature is wrong",
     {}},
};

TEST_F(ZipReaderTest, BuiltArchivesFailWhereTheyAreDamagedAndNowhereElse) {
    for (const BuiltCase& c : k_built) {
        SCOPED_TRACE(c.label);
        fs::path archive = m_dir / (std::string(c.label) + ".zip");
        build(archive, c.statements);
        ZipRead read = read_zip(archive);
        if (c.open_code != TAR32_OK) {
            EXPECT_FALSE(read.opened);
            EXPECT_EQ(read.code, c.open_code) << read.message;
            EXPECT_EQ(read.message.rfind(archive.string() + ": ", 0), 0u) << read.message;
            EXPECT_NE(read.message.find(c.open_text), std::string::npos) << read.message;
        } else {
            ASSERT_TRUE(read.opened) << read.message;
            ASSERT_EQ(read.entries.size(), c.entries.size());
            for (std::size_t i = 0; i < c.entries.size(); ++i) {
                const Listed& got = read.entries[i];
                const EntryOutcome& expected = c.entries[i];
                EXPECT_EQ(got.name, expected.name);
                if (expected.error.empty()) {
                    EXPECT_EQ(got.error, "") << got.name;
                    EXPECT_TRUE(got.content == expected.content) << got.name;
                } else {
                    EXPECT_NE(got.error.find(expected.error), std::string::npos)
                        << got.name << ": " << got.error;
                }
            }
        }
        if (c.unzip_refuses) {
            std::string output;
            EXPECT_NE(shell("unzip -t " + sh(archive), &output), 0) << output;
            EXPECT_NE(output.find("overlapped components (possible zip bomb)"), std::string::npos)
                << output;
        }
    }
}

// Names are the bytes stored: "A" + U+030A and "Å" stay two entries, as Python's zipfile lists
// them; unflagged Shift-JIS names become UTF-8; an Info-ZIP Unicode Path field is taken when
// its CRC-32 says it belongs to the name, and a stale one is not.
TEST_F(ZipReaderTest, NamesAreTheBytesStoredOrTheirUnicodeForm) {
    const std::string nfd = "A\xCC\x8A.txt";
    const std::string nfc = "\xC3\x85.txt";
    ASSERT_EQ(shell("python3 -c \"import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as "
                    "z:\n    z.writestr('A\\u030a.txt', 'nfd')\n    z.writestr('\\u00c5.txt', "
                    "'nfc')\" " +
                    sh(m_dir / "unicode.zip")),
              0);
    ZipRead unicode = read_zip(m_dir / "unicode.zip");
    ASSERT_TRUE(unicode.opened) << unicode.message;
    std::string python;
    shell("python3 -c \"import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): "
          "sys.stdout.buffer.write(n.encode() + b'\\n')\" " +
              sh(m_dir / "unicode.zip"),
          &python);
    EXPECT_EQ(python, nfd + "\n" + nfc + "\n");
    ASSERT_EQ(names_of(unicode), (std::vector<std::string>{nfd, nfc}));
    EXPECT_EQ(unicode.entries[0].content, "nfd");
    EXPECT_EQ(unicode.entries[1].content, "nfc");

    // 表 is 0x95 0x5C in Shift-JIS: the backslash is its second byte.
    build(m_dir / "sjis.zip", "member(b'\\x83\\x5c\\x83\\x74\\x83\\x67/\\x95\\x5c\\x8e\\xa6.txt', "
                              "b'1')\nmember('flagged \\u65e5\\u672c.txt', b'2', flags=0x800)\n"
                              "member('ascii.txt', b'3')\nfinish()\n");
    ZipRead sjis = read_zip(m_dir / "sjis.zip");
    EXPECT_EQ(names_of(sjis),
              (std::vector<std::string>{"ソフト/表示.txt", "flagged 日本.txt", "ascii.txt"}));

    // 0x82 is é in DOS's code page 437, and no Shift-JIS that ends there.
    build(m_dir / "unicode-path.zip",
          "def path(name, utf8):\n"
          "    return struct.pack('<HHBI', 0x7075, 5 + len(utf8), 1, zlib.crc32(name)) + utf8\n"
          "member(b'caf\\x82.txt', b'1', extra=path(b'caf\\x82.txt', 'caf\\u00e9.txt'.encode()))\n"
          "member(b'na\\x8bve.txt', b'2', extra=path(b'naive.txt', 'na\\u00efve.txt'.encode()))\n"
          "finish()\n");
    ZipRead paths = read_zip(m_dir / "unicode-path.zip");
    EXPECT_EQ(names_of(paths), (std::vector<std::string>{"café.txt", "na\x8Bve.txt"}));
}

struct ModeCase {
    const char* name;
    unsigned host; // of "version made by"
    uint32_t attributes;
    unsigned expected;
};

// bsdtar gives DOS entries and entries without a mode 0664 and 0775, and makes a device of a
// Unix device entry: here the defaults are 0644 and 0755, and the type is kept for the caller
// to refuse.
const ModeCase k_modes[] = {
    {"unix_file", 3, 0100640u << 16, 0100640},
    {"unix_folder/", 3, 040750u << 16, 040750},
    {"unix_link", 3, 0120777u << 16, 0120777},
    {"unix_device", 3, 020644u << 16, 020644},
    {"unix_fifo", 3, 010600u << 16, 010600},
    {"unix_bits_without_a_type", 3, 0755u << 16, 0100755},
    {"unix_file_named_as_a_folder/", 3, 0100700u << 16, 040700},
    {"unix_without_a_mode", 3, 0, 0100644},
    {"dos_file", 0, 0x20, 0100644},
    {"dos_read_only", 0, 0x21, 0100444},
    {"dos_folder_without_a_slash", 0, 0x10, 040755},
    {"dos_read_only_folder/", 0, 0x11, 040555},
    {"ntfs_read_only", 10, 0x01, 0100444},
    {"vfat_folder/", 14, 0x10, 040755},
    {"other_host", 19, 0100700u << 16 | 0x01, 0100644},
    {"other_host_folder/", 19, 0, 040755},
};

TEST_F(ZipReaderTest, TypesAndModesFollowTheHostThatMadeTheEntry) {
    std::string statements;
    for (const ModeCase& c : k_modes)
        statements += "member('" + std::string(c.name) + "', b'" +
                      (std::string(c.name) == "unix_link" ? "target" : "") +
                      "', made_by=" + std::to_string(c.host << 8 | 30) +
                      ", attr=" + std::to_string(c.attributes) + ")\n";
    build(m_dir / "modes.zip", statements + "finish()\n");
    ZipRead read = read_zip(m_dir / "modes.zip");
    ASSERT_TRUE(read.opened) << read.message;
    ASSERT_EQ(read.entries.size(), std::size(k_modes));
    for (std::size_t i = 0; i < std::size(k_modes); ++i) {
        SCOPED_TRACE(k_modes[i].name);
        EXPECT_EQ(read.entries[i].header, ARCHIVE_OK) << read.entries[i].error;
        EXPECT_EQ(read.entries[i].mode, k_modes[i].expected)
            << std::oct << read.entries[i].mode << " for " << k_modes[i].expected;
    }
    EXPECT_EQ(read.find("unix_link")->content, "target");
}

// The extended timestamp's mtime is UTC; without it (or without its mtime) the DOS time is
// local time, as bsdtar extracts it: in a zone nine hours east of UTC, and in zones with
// summer time, an hour that never was and one that was twice among them. (Writers put the
// field in both headers; bsdtar reads the local one, this reader the central one.)
TEST_F(ZipReaderTest, TimesComeFromTheTimestampFieldElseFromLocalDosTime) {
    build(m_dir / "times.zip",
          "def stamp(flags):\n"
          "    return struct.pack('<HHBI', 0x5455, 5, flags, 1234567890)\n"
          "def dos(y, mo, d, h, mi, s):\n"
          "    return dict(date=(y - 1980) << 9 | mo << 5 | d, time=h << 11 | mi << 5 | s // 2)\n"
          "member('stamped', b's', extra=stamp(1), local_extra=stamp(1))\n"
          "member('access_time_only', b'a', extra=stamp(2), local_extra=stamp(2))\n"
          "member('dos', b'd')\n"
          "member('summer', b's', **dos(2020, 7, 15, 12, 34, 56))\n"
          "member('spring_gap', b'g', **dos(2020, 3, 29, 2, 30, 10))\n"
          "member('autumn_twice', b't', **dos(2020, 10, 25, 2, 30, 10))\n"
          "member('autumn_before', b'b', **dos(2020, 10, 25, 1, 59, 58))\n"
          "finish()\n");
    ZipRead read = read_zip(m_dir / "times.zip");
    ASSERT_TRUE(read.opened) << read.message;
    // 2020-01-02 03:04:06 in the zone JST-9.
    const int64_t dos = 1577901846;
    ASSERT_EQ(read.entries.size(), 7u);
    EXPECT_EQ(read.entries[0].mtime, 1234567890);
    EXPECT_EQ(read.entries[1].mtime, dos);
    EXPECT_EQ(read.entries[2].mtime, dos);
    // Rules written out, and zones of the system's time zone data where it is installed.
    const std::pair<const char*, bool> zones[] = {{"JST-9", false},
                                                  {"CET-1CEST,M3.5.0,M10.5.0/3", false},
                                                  {"Europe/Berlin", true},
                                                  {"Australia/Lord_Howe", true}};
    for (const auto& [zone, from_data] : zones) {
        if (from_data && !fs::exists(fs::path("/usr/share/zoneinfo") / zone))
            continue;
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(
            diff_trees(bsdtar_tree(m_dir / "times.zip"), tree_of(read_zip(m_dir / "times.zip"))),
            "");
    }
}

// Traditional PKWARE encryption (zip -P) and WinZip AES (7-Zip's method 99): marked, never
// decoded; the entry beside them reads.
TEST_F(ZipReaderTest, EncryptedEntriesAreMarkedAndNotDecoded) {
    write_file(m_dir / "src/secret.txt", "the secret\n");
    write_file(m_dir / "src/open.txt", "for all\n");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") +
                    " && zip -q -P pw ../pkware.zip secret.txt && zip -q ../pkware.zip open.txt && "
                    "7z a -tzip -ppw -mem=AES256 ../aes.zip secret.txt > /dev/null && "
                    "7z a -tzip ../aes.zip open.txt > /dev/null"),
              0);
    for (const char* archive : {"pkware.zip", "aes.zip"}) {
        SCOPED_TRACE(archive);
        ZipRead read = read_zip(m_dir / archive);
        ASSERT_TRUE(read.opened) << read.message;
        ASSERT_EQ(read.entries.size(), 2u);
        ASSERT_NE(read.find("secret.txt"), nullptr);
        ASSERT_NE(read.find("open.txt"), nullptr);
        const Listed& secret = *read.find("secret.txt");
        EXPECT_TRUE(secret.encrypted);
        EXPECT_EQ(secret.header, ARCHIVE_OK);
        EXPECT_EQ(secret.size, 11);
        EXPECT_EQ(secret.data, ARCHIVE_FAILED);
        EXPECT_NE(secret.error.find("encrypted"), std::string::npos) << secret.error;
        EXPECT_EQ(secret.content, "");
        EXPECT_FALSE(read.find("open.txt")->encrypted);
        EXPECT_EQ(read.find("open.txt")->content, "for all\n");
        EXPECT_FALSE(read.needs_libarchive);
    }
}

// PPMd is libarchive's to decode: the reader says so, and refuses the entries itself.
TEST_F(ZipReaderTest, PpmdArchivesAreLeftToLibarchive) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "words to model " + std::to_string(i) + "\n";
    write_file(m_dir / "src/text.txt", text);
    write_file(m_dir / "src/tiny", "t");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && 7z a -tzip -mm=PPMd ../a.zip . > /dev/null"),
              0);
    ZipRead read = read_zip(m_dir / "a.zip");
    ASSERT_TRUE(read.opened) << read.message;
    EXPECT_TRUE(read.needs_libarchive);
    EXPECT_EQ(read.over_budget, 0u);
    const Listed* modelled = read.find("text.txt");
    ASSERT_NE(modelled, nullptr);
    EXPECT_EQ(modelled->data, ARCHIVE_FAILED);
    EXPECT_NE(modelled->error.find("PPMd (method 98)"), std::string::npos) << modelled->error;
    // What 7-Zip stored instead reads.
    ASSERT_NE(read.find("tiny"), nullptr);
    EXPECT_EQ(read.find("tiny")->content, "t");
    std::string output;
    EXPECT_EQ(shell("bsdtar -xOf " + sh(m_dir / "a.zip") + " text.txt | cmp - " +
                        sh(m_dir / "src/text.txt"),
                    &output),
              0)
        << output;
}

// 100,000 entries: more than the end record counts, so the zip64 end record gives the count.
// The time to open and list them is recorded (list_ms), not judged.
TEST_F(ZipReaderTest, AHundredThousandEntriesComeInOrderFromTheZip64EndRecord) {
    constexpr int count = 100000;
    ASSERT_EQ(shell("python3 -c \"import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as "
                    "z:\n    for i in range(" +
                    std::to_string(count) +
                    "):\n        z.writestr(zipfile.ZipInfo('d%03d/f%06d' % (i // 1000, i), "
                    "(2020, 1, 1, 0, 0, 0)), b'%d' % i)\" " +
                    sh(m_dir / "many.zip")),
              0);
    const std::string bytes = read_file(m_dir / "many.zip"); // in the page cache for the timing
    tar32::Fd fd(::open((m_dir / "many.zip").c_str(), O_RDONLY | O_CLOEXEC));
    auto start = std::chrono::steady_clock::now();
    auto reader = tar32::ZipReader::open(fd.get(), "many.zip");
    ASSERT_TRUE(reader) << reader.failure().message;
    std::size_t listed = 0;
    archive_entry* entry = nullptr;
    while ((*reader)->next_header(entry) == ARCHIVE_OK)
        ++listed;
    auto elapsed = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "list_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    EXPECT_EQ(listed, static_cast<std::size_t>(count));

    ZipRead read = read_zip(m_dir / "many.zip");
    ASSERT_EQ(read.entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; i += 997) {
        char name[32];
        std::snprintf(name, sizeof name, "d%03d/f%06d", i / 1000, i);
        EXPECT_EQ(read.entries[i].name, name);
        EXPECT_EQ(read.entries[i].content, std::to_string(i));
    }

    // Behind a prefix, the zip64 end record is not where its locator says either.
    write_file(m_dir / "prefixed.zip", std::string(5000, 'p') + bytes);
    ZipRead prefixed = read_zip(m_dir / "prefixed.zip");
    ASSERT_TRUE(prefixed.opened) << prefixed.message;
    ASSERT_EQ(prefixed.entries.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(prefixed.entries[count - 1].content, std::to_string(count - 1));
}

TEST_F(ZipReaderTest, SplitArchivesAreNotRead) {
    write_file(m_dir / "big", incompressible(300000, 3));
    ASSERT_EQ(shell("cd " + sh(m_dir) + " && zip -q -s 64k split.zip big"), 0);
    ZipRead read = read_zip(m_dir / "split.zip");
    EXPECT_FALSE(read.opened);
    EXPECT_EQ(read.code, TAR32_ERROR_FORMAT) << read.message;
    EXPECT_NE(read.message.find("several disks"), std::string::npos) << read.message;
}

// An archive cut anywhere, or with bytes taken out of its middle: no end record, a damaged
// directory, or entries that fail; whatever reads whole is what was packed.
TEST_F(ZipReaderTest, CutOrShortenedArchivesNeverGiveWrongData) {
    fs::path src = make_tree();
    ASSERT_EQ(shell("cd " + sh(src) +
                    " && zip -q -r -y ../a.zip . && echo a comment | zip -q -z "
                    "../a.zip"),
              0);
    const std::string whole = read_file(m_dir / "a.zip");
    const std::size_t size = whole.size();
    std::vector<std::string> variants;
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{21}, std::size_t{22}, std::size_t{100},
          size / 3, size / 2, size - 300, size - 40, size - 30, size - 22, size - 5, size - 1})
        variants.push_back(whole.substr(0, cut));
    for (std::size_t at : {std::size_t{10}, size / 4, size / 2, size - 400})
        variants.push_back(whole.substr(0, at) + whole.substr(at + 100));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE("variant " + std::to_string(i) + " of " + std::to_string(variants[i].size()) +
                     " bytes");
        write_file(m_dir / "cut.zip", variants[i]);
        ZipRead read = read_zip(m_dir / "cut.zip");
        if (!read.opened) {
            EXPECT_TRUE(read.code == TAR32_ERROR_FORMAT || read.code == TAR32_ERROR_DATA)
                << read.message;
            continue;
        }
        for (const Listed& entry : read.entries) {
            if (entry.header != ARCHIVE_OK || entry.data != ARCHIVE_EOF || S_ISDIR(entry.mode))
                continue;
            std::string name = entry.name;
            fs::path source = src / name;
            if (S_ISLNK(entry.mode))
                EXPECT_EQ(entry.content, fs::read_symlink(source).string()) << name;
            else
                EXPECT_TRUE(entry.content == read_file(source)) << name;
        }
    }
}

// Python's zipfile writes an empty LZMA member as the properties and an end marker, which
// libarchive fails on: an empty file here, as Python reads it back.
TEST_F(ZipReaderTest, LzmaMembersFromPythonIncludingAnEmptyOne) {
    ASSERT_EQ(shell("python3 -c \"import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', "
                    "zipfile.ZIP_LZMA) as z:\n    z.writestr('empty', b'')\n    "
                    "z.writestr('words', b'lzma words ' * 5000)\" " +
                    sh(m_dir / "lzma.zip")),
              0);
    ZipRead read = read_zip(m_dir / "lzma.zip");
    ASSERT_TRUE(read.opened) << read.message;
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].data, ARCHIVE_EOF) << read.entries[0].error;
    EXPECT_EQ(read.entries[0].content, "");
    EXPECT_EQ(read.entries[0].size, 0);
    std::string words;
    for (int i = 0; i < 5000; ++i)
        words += "lzma words ";
    EXPECT_EQ(read.entries[1].data, ARCHIVE_EOF) << read.entries[1].error;
    EXPECT_TRUE(read.entries[1].content == words);
    std::string python;
    EXPECT_EQ(shell("python3 -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                    "print(len(z.read('empty')), z.read('words') == b'lzma words ' * 5000)\" " +
                        sh(m_dir / "lzma.zip"),
                    &python),
              0);
    EXPECT_EQ(python, "0 True\n");
}

} // namespace
