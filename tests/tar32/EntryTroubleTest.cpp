// One entry's trouble stops only that entry: a zip is read entry by entry from its directory,
// so an entry whose data fails its check is reported and the others are extracted, as unzip
// and 7z extract them; valid data is read (an empty member stored with LZMA, as Python's zipfile
// writes it); and entries that share their data, a zip bomb's technique, are refused whole,
// where unzip reports them as overlapped components.
#include "TestSupport.h"

using namespace tar32_test;

namespace {

// Python: z(path, method) makes a zip of members a (some text), b (some bytes), c (empty) and
// d (more text) with `method`; crc(path, name) breaks that member's CRC-32 in both headers;
// share(path) makes a second directory record for the first member's local header.
const char* const k_zip_tools = R"(
import struct, sys, zipfile
def z(path, method):
    with zipfile.ZipFile(path, 'w', method) as f:
        f.writestr('a', 'the first member\n' * 50)
        f.writestr('b', bytes(range(256)) * 40)
        f.writestr('c', b'')
        f.writestr('d', 'the last member\n' * 30)
def crc(path, name):
    d = bytearray(open(path, 'rb').read())
    with zipfile.ZipFile(path) as f:
        info = f.getinfo(name)
    local = info.header_offset
    d[local + 14] ^= 0xFF
    at = d.find(b'PK\x01\x02')
    while at >= 0:
        if struct.unpack('<I', d[at + 42:at + 46])[0] == local:
            d[at + 16] ^= 0xFF
        at = d.find(b'PK\x01\x02', at + 1)
    open(path, 'wb').write(d)
def share(path):
    d = bytearray(open(path, 'rb').read())
    end = d.rfind(b'PK\x05\x06')
    count, size, start = struct.unpack('<HII', d[end + 10:end + 20])
    first = d[start:start + 46 + sum(struct.unpack('<HHH', d[start + 28:start + 34]))]
    first[46:47] = b'x'  # another name, the same data
    d[start + size:start + size] = first
    d[end + len(first) + 8:end + len(first) + 20] = struct.pack('<HHII', count + 1, count + 1,
                                                               size + len(first), start)
    open(path, 'wb').write(d)
exec(sys.argv[2])
)";

struct Trouble {
    const char* name;
    const char* python; // run with the zip's path as sys.argv[1]
    const char* peer;   // the format's own tool, run in a new folder with the zip as $Z
    int32_t code;
    std::vector<std::string> extracted;
    const char* named; // in the report
};

void PrintTo(const Trouble& row, std::ostream* out) {
    *out << row.name;
}

class EntryTrouble : public TempDirTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(EntryTrouble, StopsOnlyThatEntryAsUnzipDoes) {
    const Trouble& row = GetParam();
    fs::path zip = m_dir / "t.zip";
    write_file(m_dir / "tools.py", k_zip_tools);
    std::string output;
    ASSERT_EQ(shell("python3 " + sh(m_dir / "tools.py") + " " + sh(zip) + " \"" + row.python + "\"",
                    &output),
              0)
        << output;
    auto result = run_tar(extract_line(zip, m_dir / "out"));
    EXPECT_EQ(result.code, row.code) << result.text;
    EXPECT_NE(result.text.find(row.named), std::string::npos) << result.text;
    EXPECT_EQ(all_names(m_dir / "out"), row.extracted);
    // The peer fails where the library fails and gives the members the library gives, the
    // same; it keeps a member whose data failed, which the library never leaves.
    fs::create_directories(m_dir / "by-peer");
    int status =
        shell("cd " + sh(m_dir / "by-peer") + " && Z=" + sh(zip) + " && " + row.peer, &output);
    EXPECT_EQ(status == 0, row.code == TAR32_OK) << output;
    for (const auto& name : row.extracted)
        EXPECT_TRUE(read_file(m_dir / "out" / name) == read_file(m_dir / "by-peer" / name)) << name;
}

// unzip reads no LZMA: 7z is the peer there.
const char* const k_unzip = "unzip -qq \"$Z\"";
const char* const k_7z = "7z x -bd -y \"$Z\" > /dev/null";

const Trouble troubles[] = {
    {"lzma_with_an_empty_member",
     "z(sys.argv[1], zipfile.ZIP_LZMA)",
     k_7z,
     TAR32_OK,
     {"a", "b", "c", "d"},
     "extracted 4 entries"},
    {"bzip2_with_an_empty_member",
     "z(sys.argv[1], zipfile.ZIP_BZIP2)",
     k_unzip,
     TAR32_OK,
     {"a", "b", "c", "d"},
     "extracted 4 entries"},
    {"a_member_failing_its_crc",
     "z(sys.argv[1], zipfile.ZIP_DEFLATED); crc(sys.argv[1], 'b')",
     k_unzip,
     TAR32_ERROR_DATA,
     {"a", "c", "d"},
     "b: archive damaged"},
    {"an_lzma_member_failing_its_crc",
     "z(sys.argv[1], zipfile.ZIP_LZMA); crc(sys.argv[1], 'a')",
     k_7z,
     TAR32_ERROR_DATA,
     {"b", "c", "d"},
     "a: archive damaged"},
    {"two_records_sharing_one_member",
     "z(sys.argv[1], zipfile.ZIP_DEFLATED); share(sys.argv[1])",
     k_unzip,
     TAR32_ERROR_REFUSED,
     {},
     "zip bomb"},
};

INSTANTIATE_TEST_SUITE_P(Table, EntryTrouble, ::testing::ValuesIn(troubles),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
