// The catalog of 7z files read by the library itself: the names against 7-Zip's own listing
// and libarchive's entries, on archives that 7z and bsdtar make; headers encoded in the ways
// the format allows; and hostile headers built in Python, whose memory needs are reported (or,
// for the header's own, refused) from what they declare, before anything of that size exists.
#include "SevenZipCatalog.h"
#include "Locale.h"
#include "TestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

// Builds a 7z file from its parts: numbers as the format writes them, coders, folders,
// streams, file lists, a header (plain, or encoded as one folder), the signature header with
// its CRCs. Each case's statements follow; write() puts the archive at sys.argv[1].
const char* k_builder = R"(
import lzma, struct, sys, zlib
def num(v):
    for n in range(8):
        if v < (1 << (7 * (n + 1))):
            first = ((0xFF << (8 - n)) & 0xFF) | (v >> (8 * n))
            return bytes([first]) + (v & ((1 << (8 * n)) - 1)).to_bytes(n, 'little')
    return b'\xff' + v.to_bytes(8, 'little')
def coder(method, props=b'', ins=1, outs=1):
    flags = len(method) | (0x10 if (ins, outs) != (1, 1) else 0) | (0x20 if props else 0)
    b = bytes([flags]) + method
    if flags & 0x10: b += num(ins) + num(outs)
    if props: b += num(len(props)) + props
    return b
COPY, DELTA, LZMA2, LZMA, PPMD = b'\x00', b'\x03', b'\x21', b'\x03\x01\x01', b'\x03\x04\x01'
BCJ, BCJ2, AES = b'\x03\x03\x01\x03', b'\x03\x03\x01\x1b', b'\x06\xf1\x07\x01'
def lzma_coder(dictionary): return coder(LZMA, b'\x5d' + struct.pack('<I', dictionary))
def ppmd_coder(memory): return coder(PPMD, b'\x06' + struct.pack('<I', memory))
def folder(coders, binds=(), packed=()):
    b = num(len(coders)) + b''.join(coders)
    for i, o in binds: b += num(i) + num(o)
    if len(packed) > 1: b += b''.join(num(p) for p in packed)
    return b
def streams(pack_sizes, folders, unpack_sizes, crcs=(), substreams=b''):
    b = b'\x06' + num(0) + num(len(pack_sizes)) + b'\x09' + b''.join(num(s) for s in pack_sizes)
    b += b'\x00\x07\x0b' + num(len(folders)) + b'\x00' + b''.join(folders)
    b += b'\x0c' + b''.join(num(s) for s in unpack_sizes)
    if crcs: b += b'\x0a\x01' + b''.join(struct.pack('<I', c) for c in crcs)
    return b + b'\x00' + substreams + b'\x00'
def name_list(ns):
    data = b'\x00' + b''.join(n.encode('utf-16-le', 'surrogatepass') + b'\x00\x00' for n in ns)
    return b'\x11' + num(len(data)) + data
def files(ns, folders=False):
    empty = b''
    if folders:
        bits = bytes([0xFF] * (len(ns) // 8) + ([(0xFF00 >> (len(ns) % 8)) & 0xFF] if len(ns) % 8 else []))
        empty = b'\x0e' + num(len(bits)) + bits
    return b'\x05' + num(len(ns)) + empty + name_list(ns) + b'\x00'
def header(main=None, file_list=b''):
    return b'\x01' + (b'\x04' + main if main is not None else b'') + file_list + b'\x00'
def write(packed, hdr, next_offset=None, next_size=None, crc=None):
    tail = struct.pack('<QQI', len(packed) if next_offset is None else next_offset,
                       len(hdr) if next_size is None else next_size,
                       zlib.crc32(hdr) if crc is None else crc)
    with open(sys.argv[1], 'wb') as f:
        f.write(b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(tail)) + tail)
        f.write(packed + hdr)
def encoded(packed, folder_bytes, unpack_sizes, crc):
    write(packed, b'\x17' + streams([len(packed)], [folder_bytes], unpack_sizes, [crc]))
def raw(data, *filters): return lzma.compress(data, format=lzma.FORMAT_RAW, filters=list(filters))
def props(f): return lzma._encode_filter_properties(f)
L1 = {'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 16}
L2 = {'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 16}
plain = header(None, files(['a', 'b'], folders=True))
)";

// A 7-Zip-made tree: NFD and NFC spellings of one letter side by side, Japanese, empty files
// and folders, a file deep down, an x86 program (for BCJ2) and text that compresses.
void make_tree(const fs::path& root) {
    write_file(root / "A\u030A.txt", "decomposed");
    write_file(root / "\u00C5.txt", "composed");
    write_file(root / "日本語/ファイル.txt", "にほんご");
    write_file(root / "empty.txt", "");
    fs::create_directories(root / "empty folder");
    write_file(root / "sub/deep/er/file", "deep");
    fs::copy_file("/bin/true", root / "true");
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i % 97) + "\n";
    write_file(root / "text.txt", text);
}

tar32::Result<tar32::SevenZipCatalog> catalog_of(const fs::path& archive,
                                                 uint64_t budget = TAR32_MEMORY_BUDGET) {
    int fd = ::open(archive.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << archive;
    auto catalog = tar32::read_7z_catalog(fd, archive.string(), budget);
    ::close(fd);
    return catalog;
}

// The paths that `7z l -slt` lists, in its order (the archive's). It writes an unpaired
// surrogate as its three UTF-8-like bytes (ED A0..BF xx), where the catalog has U+FFFD.
std::vector<std::string> seven_zip_listing(const fs::path& archive) {
    std::string output;
    EXPECT_EQ(shell("7z l -slt " + sh(archive), &output), 0) << output;
    std::vector<std::string> paths;
    std::size_t at = output.find("\n----------\n");
    for (at = output.find("\nPath = ", at); at != std::string::npos;
         at = output.find("\nPath = ", at + 1)) {
        std::size_t begin = at + 8;
        std::string path = output.substr(begin, output.find('\n', begin) - begin);
        for (std::size_t i = 0; i + 2 < path.size(); ++i) {
            if (static_cast<unsigned char>(path[i]) == 0xED &&
                static_cast<unsigned char>(path[i + 1]) >= 0xA0)
                path.replace(i, 3, "\xEF\xBF\xBD");
        }
        paths.push_back(path);
    }
    return paths;
}

struct Entry {
    std::string name;
    bool folder = false;
};

// libarchive's entries, read as the library reads a 7z file (names through a UTF-8 locale).
std::vector<Entry> libarchive_entries(const fs::path& path) {
    tar32::ScopedLocale locale(tar32::NameLocale::Utf8);
    archive* reader = archive_read_new();
    archive_read_support_format_7zip(reader);
    std::vector<Entry> entries;
    if (archive_read_open_filename(reader, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        int r;
        while ((r = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(entry);
            entries.push_back({name ? name : "", archive_entry_filetype(entry) == AE_IFDIR});
        }
        EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(reader);
    } else {
        ADD_FAILURE() << archive_error_string(reader);
    }
    archive_read_free(reader);
    return entries;
}

// U+0300..U+036F, which libarchive composes with the letter before.
bool has_combining_mark(const std::string& name) {
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        auto lead = static_cast<unsigned char>(name[i]);
        auto next = static_cast<unsigned char>(name[i + 1]);
        if ((lead == 0xCC && next >= 0x80) || (lead == 0xCD && next <= 0xAF))
            return true;
    }
    return false;
}

// Entry by entry, libarchive's names are the catalog's (with the '/' it adds to a folder),
// wherever the catalog's hold no combining mark.
void expect_libarchive_agrees(const fs::path& archive, const std::vector<std::string>& names) {
    std::vector<Entry> entries = libarchive_entries(archive);
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (has_combining_mark(names[i]))
            continue;
        std::string expected =
            names[i] + (entries[i].folder && !names[i].ends_with('/') ? "/" : "");
        EXPECT_EQ(entries[i].name, expected) << "entry " << i;
    }
}

class SevenZipCatalogTest : public TempDirTest {
  protected:
    // The archive that the builder and `statements` write.
    fs::path build(const std::string& statements) {
        fs::path archive = m_dir / "built.7z";
        write_file(m_dir / "build.py", std::string(k_builder) + statements + "\n");
        std::string output;
        EXPECT_EQ(shell("python3 " + sh(m_dir / "build.py") + " " + sh(archive), &output), 0)
            << output;
        return archive;
    }
};

struct MadeCase {
    const char* label;
    const char* command; // run in the tree's folder, writing ../a.7z
    bool names_read;
    bool encrypted;
};

const MadeCase k_made[] = {
    {"lzma2_encoded_header", "7z a -bd ../a.7z .", true, false},
    {"plain_header", "7z a -bd -mhc=off ../a.7z .", true, false},
    {"lzma", "7z a -bd -m0=LZMA ../a.7z .", true, false},
    {"ppmd", "7z a -bd -m0=PPMd ../a.7z .", true, false},
    {"bzip2", "7z a -bd -m0=BZip2 ../a.7z .", true, false},
    {"copy", "7z a -bd -m0=Copy ../a.7z .", true, false},
    {"bcj2", "7z a -bd -mf=BCJ2 ../a.7z .", true, false},
    {"bcj2_plain_header", "7z a -bd -mf=BCJ2 -mhc=off ../a.7z .", true, false},
    {"non_solid", "7z a -bd -ms=off ../a.7z .", true, false},
    {"encrypted_data", "7z a -bd -psecret ../a.7z .", true, true},
    {"encrypted_header", "7z a -bd -mhe=on -psecret ../a.7z .", false, true},
    {"bsdtar", "LC_ALL=C.UTF-8 bsdtar --format 7zip -cf ../a.7z .", true, false},
};

TEST_F(SevenZipCatalogTest, NamesAreThoseThatSevenZipListsInLibarchivesOrder) {
    make_tree(m_dir / "tree");
    for (const MadeCase& c : k_made) {
        SCOPED_TRACE(c.label);
        fs::remove(m_dir / "a.7z");
        std::string output;
        ASSERT_EQ(shell("cd " + sh(m_dir / "tree") + " && " + c.command + " > /dev/null", &output),
                  0)
            << output;
        auto catalog = catalog_of(m_dir / "a.7z");
        ASSERT_TRUE(catalog.ok()) << catalog.failure().message;
        EXPECT_EQ(catalog->names_read, c.names_read);
        EXPECT_EQ(catalog->encrypted, c.encrypted);
        EXPECT_GT(catalog->memory_needed, 0u);
        EXPECT_LE(catalog->memory_needed, TAR32_MEMORY_BUDGET) << catalog->memory_use;
        if (!c.names_read) {
            EXPECT_TRUE(catalog->names.empty());
            continue;
        }
        EXPECT_EQ(catalog->names, seven_zip_listing(m_dir / "a.7z"));
        const auto& names = catalog->names;
        for (const char* both : {"A\u030A.txt", "\u00C5.txt"}) {
            EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                    [&](const std::string& name) { return name.ends_with(both); }),
                      1)
                << both;
        }
        if (!c.encrypted)
            expect_libarchive_agrees(m_dir / "a.7z", names);
    }
}

// 7-Zip for Linux stores a byte of a name that is no UTF-8 as U+EF80 + the byte, and lists it
// as that byte again; the catalog keeps the stored character, as libarchive does.
TEST_F(SevenZipCatalogTest, NamesThatAreNoValidUnicodeKeepWhatIsStored) {
    fs::path archive =
        build("write(b'', header(None, files(['x\\ud800y', '\\udc00', 'pair \\U0001F600', 'ok'], "
              "folders=True)))");
    auto catalog = catalog_of(archive);
    ASSERT_TRUE(catalog.ok()) << catalog.failure().message;
    std::vector<std::string> expected = {"x\xEF\xBF\xBDy", "\xEF\xBF\xBD", "pair \U0001F600", "ok"};
    EXPECT_EQ(catalog->names, expected);
    EXPECT_EQ(catalog->names, seven_zip_listing(archive));
    EXPECT_EQ(libarchive_entries(archive).size(), expected.size());

    write_file(m_dir / "tree/bad\xFF", "bytes");
    ASSERT_EQ(shell("cd " + sh(m_dir / "tree") + " && 7z a -bd ../bytes.7z . > /dev/null"), 0);
    auto bytes = catalog_of(m_dir / "bytes.7z");
    ASSERT_TRUE(bytes.ok()) << bytes.failure().message;
    EXPECT_EQ(bytes->names, std::vector<std::string>{"bad\xEE\xBF\xBF"});
    EXPECT_EQ(seven_zip_listing(m_dir / "bytes.7z"), std::vector<std::string>{"bad\xFF"});
    expect_libarchive_agrees(m_dir / "bytes.7z", bytes->names);
}

struct EncodedCase {
    const char* label;
    const char* statements;
    bool names_read;
    bool libarchive_reads; // libarchive decodes that header too
};

// Headers encoded in the other ways the format allows: the names of `plain` ("a", "b") when
// liblzma decodes the coders, none otherwise.
const EncodedCase k_encoded[] = {
    {"empty_archive", "write(b'', b'')", true, true},
    {"copy", "encoded(plain, folder([coder(COPY)]), [len(plain)], zlib.crc32(plain))", true, true},
    {"lzma_with_an_end_marker",
     "encoded(raw(plain, L1), folder([coder(LZMA, props(L1))]), [len(plain)], "
     "zlib.crc32(plain))",
     true, true},
    {"branch_filter_after_lzma",
     "encoded(raw(plain, {'id': lzma.FILTER_X86}, L1), folder([coder(LZMA, props(L1)), "
     "coder(BCJ)], [(1, 0)]), [len(plain)] * 2, zlib.crc32(plain))",
     true, true},
    {"branch_filter_before_lzma",
     "encoded(raw(plain, {'id': lzma.FILTER_X86}, L1), folder([coder(BCJ), coder(LZMA, "
     "props(L1))], [(0, 1)]), [len(plain)] * 2, zlib.crc32(plain))",
     true, false},
    {"delta_after_lzma2",
     "encoded(raw(plain, {'id': lzma.FILTER_DELTA, 'dist': 4}, L2), folder([coder(LZMA2, "
     "props(L2)), coder(DELTA, b'\\x03')], [(1, 0)]), [len(plain)] * 2, zlib.crc32(plain))",
     true, true},
    {"ppmd", "encoded(bytes(40), folder([ppmd_coder(1 << 24)]), [len(plain)], 0)", false, false},
    {"bcj2",
     "write(bytes(40), b'\\x17' + streams([10] * 4, [folder([coder(LZMA2, props(L2)), "
     "coder(BCJ2, ins=4)], [(1, 0)], [0, 2, 3, 4])], [len(plain)] * 2))",
     false, false},
    {"lzma_over_lzma",
     "encoded(bytes(40), folder([coder(LZMA, props(L1)), coder(LZMA, props(L1))], [(1, 0)]), "
     "[len(plain)] * 2, 0)",
     false, false},
    {"names_kept_outside",
     "write(b'', header(None, b'\\x05' + num(1) + b'\\x11' + num(2) + b'\\x01\\x00' + "
     "b'\\x00'))",
     false, false},
};

TEST_F(SevenZipCatalogTest, EncodedHeadersGiveTheirNamesWhereLiblzmaDecodesThem) {
    for (const EncodedCase& c : k_encoded) {
        SCOPED_TRACE(c.label);
        fs::path archive = build(c.statements);
        auto catalog = catalog_of(archive);
        ASSERT_TRUE(catalog.ok()) << catalog.failure().message;
        EXPECT_EQ(catalog->names_read, c.names_read);
        std::vector<std::string> expected;
        if (c.names_read && std::string(c.label) != "empty_archive")
            expected = {"a", "b"};
        EXPECT_EQ(catalog->names, expected);
        if (c.libarchive_reads)
            expect_libarchive_agrees(archive, catalog->names);
    }
}

struct NeedCase {
    const char* label;
    const char* statements;
    uint64_t at_least;
    const char* use;
    bool encrypted;
};

constexpr uint64_t k_gib = 1ull << 30;

// Folders that declare what they would take in libarchive, on a few bytes of data: the need is
// reported, the names still read.
const NeedCase k_needs[] = {
    {"lzma_dictionary_of_4_gib",
     "write(bytes(16), header(streams([16], [folder([lzma_coder(0xFFFFFFFF)])], [5]), "
     "files(['a'])))",
     0xFFFFFFFF, "an LZMA dictionary of 4096 MiB", false},
    {"lzma2_dictionary_of_4_gib",
     "write(bytes(16), header(streams([16], [folder([coder(LZMA2, b'\\x28')])], [5]), "
     "files(['a'])))",
     0xFFFFFFFF, "an LZMA2 dictionary of 4096 MiB", false},
    {"ppmd_model_of_4_gib",
     "write(bytes(16), header(streams([16], [folder([ppmd_coder(0xFFFFFF00)])], [5]), "
     "files(['a'])))",
     0xFFFFFF00, "a PPMd model of 4096 MiB", false},
    // 7-Zip's form: the call and jump streams from coders 1 and 0, the range coder's from a
    // pack stream; each of the first two declares 3 GiB.
    {"bcj2_streams_of_6_gib",
     "write(bytes(40), header(streams([10] * 4, [folder([lzma_coder(1 << 16), "
     "lzma_coder(1 << 16), coder(LZMA2, b'\\x10'), coder(BCJ2, ins=4)], [(5, 0), (4, 1), "
     "(3, 2)], [2, 6, 1, 0])], [3 << 30, 3 << 30, 100, 100]), files(['a'])))",
     6 * k_gib, "BCJ2 streams of 6145 MiB held whole", false},
    // BCJ2 second of two coders: its three secondary streams are pack streams 1-3.
    {"bcj2_streams_from_pack_streams",
     "write(bytes(6010), header(streams([10, 1000, 2000, 3000], [folder([coder(LZMA2, "
     "b'\\x00'), coder(BCJ2, ins=4)], [(1, 0)], [0, 2, 3, 4])], [100, 100]), files(['a'])))",
     6000, "BCJ2 streams of 6 KiB held whole", false},
    {"aes",
     "write(bytes(16), header(streams([16], [folder([lzma_coder(1 << 20), "
     "coder(AES, bytes(18))], [(0, 1)])], [5, 16]), files(['a'])))",
     1 << 20, "an LZMA dictionary of 1 MiB", true},
};

TEST_F(SevenZipCatalogTest, FoldersReportWhatLibarchiveWouldTakeForThem) {
    for (const NeedCase& c : k_needs) {
        SCOPED_TRACE(c.label);
        fs::path archive = build(c.statements);
        auto catalog = catalog_of(archive);
        ASSERT_TRUE(catalog.ok()) << catalog.failure().message;
        EXPECT_GE(catalog->memory_needed, c.at_least);
        EXPECT_NE(catalog->memory_use.find(c.use), std::string::npos) << catalog->memory_use;
        EXPECT_EQ(catalog->encrypted, c.encrypted);
        EXPECT_EQ(catalog->names, std::vector<std::string>{"a"});
    }
}

// A form of BCJ2 that libarchive refuses before it buffers anything costs no buffers, however
// large its streams say they are.
TEST_F(SevenZipCatalogTest, Bcj2InAFormLibarchiveRefusesBuffersNothing) {
    fs::path archive =
        build("write(bytes(40), header(streams([10] * 4, [folder([coder(LZMA2, b'\\x00'), "
              "lzma_coder(1 << 16), coder(BCJ2, ins=4)], [(2, 0), (3, 1)], [0, 1, 4, 5])], "
              "[3 << 30, 3 << 30, 100]), files(['a'])))");
    auto catalog = catalog_of(archive);
    ASSERT_TRUE(catalog.ok()) << catalog.failure().message;
    EXPECT_EQ(catalog->memory_use.find("BCJ2"), std::string::npos) << catalog->memory_use;
    EXPECT_LT(catalog->memory_needed, 1u << 20);
}

// Archives that 7z made, the properties of their coder raised to 4 GiB in place (the CRCs made
// right again): the need is reported, the names are those the archive had.
TEST_F(SevenZipCatalogTest, CodersPatchedToHugePropertiesReportTheirNeed) {
    make_tree(m_dir / "tree");
    const struct {
        const char* method;
        const char* coder; // the coder's flags, id and properties' size, as Python bytes
        const char* use;
    } cases[] = {
        {"LZMA", "b'\\x23\\x03\\x01\\x01\\x05'", "an LZMA dictionary of 4096 MiB"},
        {"PPMd", "b'\\x23\\x03\\x04\\x01\\x05'", "a PPMd model of 4096 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        fs::path archive = m_dir / "a.7z";
        fs::remove(archive);
        ASSERT_EQ(shell("cd " + sh(m_dir / "tree") + " && 7z a -bd -mhc=off -m0=" + c.method +
                        " ../a.7z . > /dev/null"),
                  0);
        auto before = catalog_of(archive);
        ASSERT_TRUE(before.ok()) << before.failure().message;
        write_file(m_dir / "patch.py",
                   std::string("import struct, sys, zlib\n"
                               "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                               "off, size = struct.unpack('<QQ', d[12:28]); h = 32 + off\n"
                               "i = d.index(") +
                       c.coder + ", h) + 6\n" +
                       "d[i:i + 4] = struct.pack('<I', 0xFFFFFF00)\n"
                       "d[28:32] = struct.pack('<I', zlib.crc32(d[h:h + size]))\n"
                       "d[8:12] = struct.pack('<I', zlib.crc32(d[12:32]))\n"
                       "open(sys.argv[1], 'wb').write(d)\n");
        ASSERT_EQ(shell("python3 " + sh(m_dir / "patch.py") + " " + sh(archive)), 0);
        auto after = catalog_of(archive);
        ASSERT_TRUE(after.ok()) << after.failure().message;
        EXPECT_GE(after->memory_needed, 0xFFFFFF00u);
        EXPECT_NE(after->memory_use.find(c.use), std::string::npos) << after->memory_use;
        EXPECT_EQ(after->names, before->names);
    }
}

struct RefusedCase {
    const char* label;
    const char* statements;
    int32_t code;
    const char* message;
};

// Headers that are damaged, cut, or need more than the budget themselves, several of them
// declaring sizes and counts far beyond their bytes.
const RefusedCase k_refused[] = {
    {"not_a_7z_file", "open(sys.argv[1], 'wb').write(b'PK\\x03\\x04' + bytes(60))",
     TAR32_ERROR_FORMAT, "not a 7z file"},
    {"header_beyond_the_file", "write(b'', plain, next_size=1 << 40)", TAR32_ERROR_DATA,
     "cut short"},
    {"header_offset_beyond_the_file", "write(b'', plain, next_offset=1 << 50)", TAR32_ERROR_DATA,
     "cut short"},
    {"header_fails_its_crc", "write(b'', plain, crc=1)", TAR32_ERROR_DATA, "fails its CRC"},
    {"start_fails_its_crc",
     "write(b'', plain); d = bytearray(open(sys.argv[1], 'rb').read()); d[8] ^= 1; "
     "open(sys.argv[1], 'wb').write(d)",
     TAR32_ERROR_DATA, "its start fails its CRC"},
    {"neither_header_nor_encoded", "write(b'', b'\\x42\\x00')", TAR32_ERROR_DATA,
     "neither a header"},
    {"unknown_part", "write(b'', b'\\x01\\x42\\x00')", TAR32_ERROR_DATA, "unknown part"},
    {"encoded_header_of_8_gib", "encoded(bytes(16), folder([lzma_coder(1 << 16)]), [8 << 30], 0)",
     TAR32_ERROR_DATA, "a header of 8192 MiB decoded"},
    {"encoded_header_with_a_4_gib_dictionary",
     "encoded(bytes(16), folder([lzma_coder(0xFFFFFFFF)]), [100], 0)", TAR32_ERROR_DATA,
     "an LZMA dictionary of 4096 MiB"},
    // Within the budget by its dictionary, beyond it with liblzma's own tables.
    {"encoded_header_just_within_by_its_dictionary",
     "encoded(bytes(16), folder([lzma_coder((256 << 20) - 4096)]), [100], 0)", TAR32_ERROR_DATA,
     "liblzma's decoder of 257 MiB"},
    {"encoded_header_with_a_4_gib_model",
     "encoded(bytes(16), folder([ppmd_coder(0xFFFFFF00)]), [100], 0)", TAR32_ERROR_DATA,
     "a PPMd model of 4096 MiB"},
    {"encoded_header_cut",
     "d = raw(plain, L2); encoded(d[:len(d) // 2], folder([coder(LZMA2, "
     "props(L2))]), [len(plain)], zlib.crc32(plain))",
     TAR32_ERROR_DATA, "encoded header"},
    {"encoded_header_fails_its_crc",
     "encoded(plain, folder([coder(COPY)]), [len(plain)], zlib.crc32(plain) ^ 1)", TAR32_ERROR_DATA,
     "decoded header fails its CRC"},
    {"a_billion_files", "write(b'', b'\\x01\\x05' + num(10 ** 9) + b'\\x00\\x00')",
     TAR32_ERROR_DATA, "1000000000 files declared"},
    {"a_trillion_folders",
     "write(b'', b'\\x01\\x04\\x06' + num(0) + num(1) + b'\\x09' + num(0) + b'\\x00\\x07\\x0b' "
     "+ num(10 ** 12) + b'\\x00\\x01\\x00\\x0c\\x00\\x00\\x00\\x00')",
     TAR32_ERROR_DATA, "1000000000000 folders declared"},
    {"a_trillion_pack_streams",
     "write(b'', b'\\x01\\x04\\x06' + num(0) + num(10 ** 12) + "
     "b'\\x09\\x00\\x00\\x00\\x00')",
     TAR32_ERROR_DATA, "1000000000000 pack streams declared"},
    {"a_trillion_streams_in_a_folder",
     "write(bytes(5), header(streams([5], [folder([coder(COPY)])], [5], substreams=b'\\x08\\x0d' "
     "+ num(10 ** 12) + b'\\x00'), files(['a'])))",
     TAR32_ERROR_DATA, "more streams declared"},
    {"a_coder_count_beyond_any_folder",
     "write(bytes(5), header(streams([5], [num(1 << 40)], [5]), files(['a'])))", TAR32_ERROR_DATA,
     "coders in a folder declared"},
    {"names_without_their_end",
     "write(b'', header(None, b'\\x05' + num(2) + b'\\x11' + num(5) + b'\\x00' + "
     "'ab'.encode('utf-16-le') + b'\\x00'))",
     TAR32_ERROR_DATA, "names end early"},
    // 300 bytes, consistent, but decoded libarchive would make an entry of each of 8 million
    // folders that its bits declare.
    {"eight_million_folders",
     "n = 8000000; bits = b'\\xff' * (n // 8); p = header(None, b'\\x05' + num(n) + "
     "b'\\x0e' + num(len(bits)) + bits + b'\\x00'); encoded(raw(p, L2), folder([coder(LZMA2, "
     "props(L2))]), [len(p)], zlib.crc32(p))",
     TAR32_ERROR_DATA, "a list of 8000000 files in 733 MiB"},
};

TEST_F(SevenZipCatalogTest, DamagedAndOversizedHeadersAreRefused) {
    for (const RefusedCase& c : k_refused) {
        SCOPED_TRACE(c.label);
        fs::path archive = build(c.statements);
        auto catalog = catalog_of(archive);
        ASSERT_FALSE(catalog.ok()) << catalog->names.size() << " names";
        EXPECT_EQ(catalog.failure().code, c.code) << catalog.failure().message;
        EXPECT_NE(catalog.failure().message.find(c.message), std::string::npos)
            << catalog.failure().message;
        EXPECT_EQ(catalog.failure().message.rfind(archive.string() + ": ", 0), 0u)
            << catalog.failure().message;
    }
}

// Every cut of a 7z file, and every byte of its signature header or header changed (but its
// version), is a failure: not a 7z file while the signature is incomplete or wrong, damaged
// data otherwise.
TEST_F(SevenZipCatalogTest, CutOrChangedFilesAreFailures) {
    write_file(m_dir / "tree/one.txt", "one");
    write_file(m_dir / "tree/two.txt", "two");
    for (const char* options : {"", "-mhc=off"}) {
        SCOPED_TRACE(options);
        fs::path archive = m_dir / "a.7z";
        fs::remove(archive);
        ASSERT_EQ(shell("cd " + sh(m_dir / "tree") + " && 7z a -bd " + options +
                        " ../a.7z . > /dev/null"),
                  0);
        const std::string whole = read_file(archive);
        ASSERT_TRUE(catalog_of(archive).ok());
        fs::path changed = m_dir / "changed.7z";
        for (std::size_t length = 0; length < whole.size(); ++length) {
            write_file(changed, whole.substr(0, length));
            auto catalog = catalog_of(changed);
            ASSERT_FALSE(catalog.ok()) << length;
            EXPECT_EQ(catalog.failure().code, length < 6 ? TAR32_ERROR_FORMAT : TAR32_ERROR_DATA)
                << length << ": " << catalog.failure().message;
        }
        uint64_t header_size = 0;
        for (int i = 7; i >= 0; --i)
            header_size = header_size << 8 | static_cast<unsigned char>(whole[20 + i]);
        const std::size_t header_at = whole.size() - static_cast<std::size_t>(header_size);
        for (std::size_t at = 0; at < whole.size(); ++at) {
            if ((at >= 32 && at < header_at) || at == 6 || at == 7)
                continue;
            std::string bytes = whole;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
            write_file(changed, bytes);
            auto catalog = catalog_of(changed);
            ASSERT_FALSE(catalog.ok()) << at;
            EXPECT_EQ(catalog.failure().code, at < 6 ? TAR32_ERROR_FORMAT : TAR32_ERROR_DATA)
                << at << ": " << catalog.failure().message;
        }
    }
}

// Behind a self-extracting program, the archive is found where libarchive finds it, and not
// beyond.
TEST_F(SevenZipCatalogTest, AnArchiveBehindAProgramIsFoundWhereLibarchiveLooks) {
    make_tree(m_dir / "tree");
    ASSERT_EQ(shell("cd " + sh(m_dir / "tree") + " && 7z a -bd ../a.7z . > /dev/null"), 0);
    auto plain = catalog_of(m_dir / "a.7z");
    ASSERT_TRUE(plain.ok()) << plain.failure().message;
    for (const char* stub : {"ELF", "MZ"}) {
        SCOPED_TRACE(stub);
        fs::path near = m_dir / "near.7z";
        fs::path far = m_dir / "far.7z";
        std::string magic = std::string(stub) == "ELF" ? "\\177ELF" : "MZ";
        ASSERT_EQ(shell("{ printf '" + magic + "'; head -c 200000 /dev/zero; cat " +
                        sh(m_dir / "a.7z") + "; } > " + sh(near) + " && { printf '" + magic +
                        "'; head -c 500000 /dev/zero; cat " + sh(m_dir / "a.7z") + "; } > " +
                        sh(far)),
                  0);
        auto found = catalog_of(near);
        ASSERT_TRUE(found.ok()) << found.failure().message;
        EXPECT_EQ(found->names, plain->names);
        expect_libarchive_agrees(near, found->names);
        auto beyond = catalog_of(far);
        ASSERT_FALSE(beyond.ok());
        EXPECT_EQ(beyond.failure().code, TAR32_ERROR_FORMAT) << beyond.failure().message;
    }
}

} // namespace
