// The archive formats besides tar: zip, 7z, cpio and ISO 9660, each written by its own tool,
// extract as bsdtar extracts them and list as bsdtar lists them; and the hostile classes that
// each format can express (names that climb out, absolute names, drive letters, backslashes,
// links stored in it, encrypted entries, damaged directories and headers, sizes that lie) end
// as they do in a tar. RAR, which no tool here writes, is built by the tests themselves.
#include "TestSupport.h"

#include <sstream>
#include <tuple>

using namespace tar32_test;

namespace {

struct Format {
    const char* name;
    const char* make; // run in src/, writes ../ARCHIVE
    const char* archive;
};

void PrintTo(const Format& format, std::ostream* out) {
    *out << format.name;
}

class Formats : public TempDirTest, public ::testing::WithParamInterface<Format> {};

TEST_P(Formats, ExtractsAndListsAsBsdtarDoes) {
    write_file(m_dir / "src/plain.txt", "plain\n", 0644, 1500000000);
    write_file(m_dir / "src/sub/numbers.txt", std::string(200000, '7'), 0600, 1500000001);
    write_file(m_dir / "src/sub/日本語.txt", "名前\n", 0640, 1500000002);
    fs::create_directories(m_dir / "src/empty");
    fs::create_symlink("plain.txt", m_dir / "src/link");
    const auto& format = GetParam();
    fs::path archive = m_dir / format.archive;
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && " + format.make, &output), 0) << output;
    fs::create_directories(m_dir / "by-bsdtar");
    ASSERT_EQ(shell("bsdtar -x -f " + sh(archive) + " -C " + sh(m_dir / "by-bsdtar"), &output), 0)
        << output;
    auto result = run_tar(extract_line(archive, m_dir / "by-lib"));
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    // Times of folders and modes differ between the tools that write these formats; the
    // content, the names and the links are what must match.
    Tree expected = list_tree(m_dir / "by-bsdtar");
    Tree actual = list_tree(m_dir / "by-lib");
    for (auto* tree : {&expected, &actual}) {
        for (auto& [name, node] : *tree) {
            node.mode = 0;
            node.mtime = node.type == 'f' ? node.mtime : 0;
        }
    }
    EXPECT_EQ(diff_trees(expected, actual), "");
    ASSERT_EQ(shell("bsdtar -t -f " + sh(archive), &output), 0) << output;
    std::vector<std::string> listed_by_bsdtar;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        listed_by_bsdtar.push_back(line);
    std::vector<std::string> listed;
    TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo info{};
    for (int32_t r = TarFindFirst(handle, "*", &info); r == 0; r = TarFindNext(handle, &info))
        listed.push_back(info.FileName);
    TarCloseArchive(handle);
    EXPECT_EQ(listed, listed_by_bsdtar);
}

const Format formats[] = {
    {"zip_deflate", "zip -q -y -r ../a.zip .", "a.zip"},
    {"zip_stored", "zip -q -0 -y -r ../a.zip .", "a.zip"},
    {"zip_bzip2", "zip -q -Z bzip2 -y -r ../a.zip .", "a.zip"},
    {"zip_bsdtar", "bsdtar --format zip -cf ../a.zip .", "a.zip"},
    {"seven_zip", "7z a -bd -snl ../a.7z . > /dev/null", "a.7z"},
    {"seven_zip_bsdtar", "bsdtar --format 7zip -cf ../a.7z .", "a.7z"},
    {"cpio_odc", "bsdtar --format cpio -cf ../a.cpio .", "a.cpio"},
    {"cpio_newc", "bsdtar --format newc -cf ../a.cpio .", "a.cpio"},
    {"cpio_newc_gzip", "bsdtar --format newc -czf ../a.cpio.gz .", "a.cpio.gz"},
    {"iso9660", "bsdtar --format iso9660 -cf ../a.iso .", "a.iso"},
};

INSTANTIATE_TEST_SUITE_P(Table, Formats, ::testing::ValuesIn(formats),
                         [](const auto& row) { return std::string(row.param.name); });

// Python that writes RAR (1.5 to 4) archives of stored members: Rar(path), add(name, data,
// attr, host, flags), close(). No tool here writes RAR; this is the format's plain layout.
const char* const k_rar_writer = R"(
import struct, zlib
class Rar:
    def __init__(s, path):
        s.f = open(path, 'wb'); s.f.write(b'Rar!\x1a\x07\x00'); s.block(0x73, 0, b'\0' * 6)
    def block(s, kind, flags, body, data=b''):
        h = struct.pack('<BHH', kind, flags, 7 + len(body)) + body
        s.f.write(struct.pack('<H', zlib.crc32(h) & 0xFFFF) + h + data)
    def add(s, name, data, attr=0x20, host=0, flags=0):
        n = name.encode() if isinstance(name, str) else name
        data = data.encode() if isinstance(data, str) else data
        body = struct.pack('<IIBIIBBHI', len(data), len(data), host, zlib.crc32(data),
                           (40 << 25) | (1 << 21) | (1 << 16), 20, 0x30, len(n), attr) + n
        s.block(0x74, 0x8000 | flags, body, data)
    def close(s):
        s.block(0x7B, 0x4000, b''); s.f.close()
)";

// Archives built member by member in Python, as zip (zipfile) or RAR: z(name, data) a file,
// zl(name, target) a symbolic link as Unix hosts store one (the mode says it is a link).
struct Attack {
    const char* name;
    const char* members;
    int32_t expected;
    const char* named;     // in the report
    const char* extracted; // inside dest afterwards ("" = none)
};

// Extracts box/ARCHIVE into box/dest: the result and the report as expected, box/victim
// untouched, nothing in box/ but the archive, the victim and dest, no temporary file left, and
// the harmless good.txt that every attack archive ends with extracted.
class AttackTest : public TempDirTest {
  protected:
    void expect_contained(const fs::path& archive, int32_t expected, const char* named) {
        auto result = run_tar(extract_line(archive, m_dir / "box/dest"));
        EXPECT_EQ(result.code, expected) << result.text;
        EXPECT_NE(result.text.find(named), std::string::npos) << result.text;
        EXPECT_EQ(read_file(m_dir / "box/victim/secret"), "untouched");
        for (const auto& name : all_names(m_dir / "box")) {
            bool inside = name == "dest" || name.rfind("dest/", 0) == 0;
            EXPECT_TRUE(inside || name == archive.filename() || name.rfind("victim", 0) == 0)
                << name;
            EXPECT_EQ(name.find(".tar32-"), std::string::npos) << name;
        }
        EXPECT_EQ(read_file(m_dir / "box/dest/good.txt"), "good") << result.text;
    }
};

class WindowsFormatAttacks : public AttackTest,
                             public ::testing::WithParamInterface<std::tuple<const char*, Attack>> {
};

TEST_P(WindowsFormatAttacks, NothingLandsOutsideTheDestination) {
    const auto& [container, attack] = GetParam();
    write_file(m_dir / "box/victim/secret", "untouched");
    std::string script = std::string(k_rar_writer) + R"(
import sys, zipfile
if sys.argv[2] == 'zip':
    t = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
    def z(name, data=b'evil'):
        t.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
    def zl(name, target):
        i = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)); i.create_system = 3
        i.external_attr = (0o120777 << 16); t.writestr(i, target)
else:
    t = Rar(sys.argv[1])
    def z(name, data=b'evil'): t.add(name, data)
    def zl(name, target): t.add(name, target, 0o120777, 3)
)" + std::string(attack.members) +
                         "\nz('good.txt', b'good')\nt.close()\n";
    write_file(m_dir / "make.py", script);
    fs::path archive = m_dir / (std::string("box/evil.") + container);
    std::string output;
    ASSERT_EQ(
        shell("python3 " + sh(m_dir / "make.py") + " " + sh(archive) + " " + container, &output), 0)
        << output;
    expect_contained(archive, attack.expected, attack.named);
    if (*attack.extracted != '\0') {
        EXPECT_TRUE(fs::exists(fs::symlink_status(m_dir / "box/dest" / attack.extracted)));
    }
}

const Attack windows_attacks[] = {
    {"dot_dot", "z('../x')", TAR32_ERROR_REFUSED, "../x", ""},
    {"absolute", "z('/tmp/tar32-zip-absolute')", TAR32_ERROR_REFUSED, "absolute", ""},
    {"drive_letter_backslash", "z('C:\\\\evil.txt')", TAR32_ERROR_REFUSED, "drive letter", ""},
    {"drive_letter_slash", "z('C:/evil.txt')", TAR32_ERROR_REFUSED, "drive letter", ""},
    {"backslash_dot_dot", "z('a\\\\..\\\\..\\\\x')", TAR32_ERROR_REFUSED, "..", ""},
    {"backslash_is_a_separator", "z('sub\\\\inner.txt', b'in')", TAR32_OK, "", "sub/inner.txt"},
    {"unc_name", "z('\\\\\\\\server\\\\share\\\\x')", TAR32_ERROR_REFUSED, "absolute", ""},
    {"symlink_outward_then_through", "zl('esc', '../victim')\nz('esc/secret')", TAR32_ERROR_REFUSED,
     "esc", ""},
    {"symlink_absolute", "zl('abs', '/etc/passwd')", TAR32_LEFT_OUT, "abs", ""},
    {"symlink_inside", "z('data', b'x')\nzl('near', 'data')", TAR32_OK, "", "near"},
};

INSTANTIATE_TEST_SUITE_P(Classes, WindowsFormatAttacks,
                         ::testing::Combine(::testing::Values("zip", "rar"),
                                            ::testing::ValuesIn(windows_attacks)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param)) + "_" +
                                    std::get<1>(row.param).name;
                         });

// The same classes in every format bsdtar writes, where the format can hold them: names
// renamed as they are stored (-s), links taken from the tree.
struct BsdtarAttack {
    const char* name;
    const char* files;  // what bsdtar packs from src/, with its renames
    const char* stored; // a name that bsdtar -t must show, or the format cannot express it
    int32_t expected;
    const char* named;
};

class BsdtarFormatAttacks
    : public AttackTest,
      public ::testing::WithParamInterface<std::tuple<const char*, BsdtarAttack>> {};

TEST_P(BsdtarFormatAttacks, NothingLandsOutsideTheDestination) {
    const auto& [format, attack] = GetParam();
    write_file(m_dir / "box/victim/secret", "untouched");
    write_file(m_dir / "src/f", "evil");
    write_file(m_dir / "src/good.txt", "good");
    fs::create_symlink("../victim", m_dir / "src/esc");
    fs::create_symlink("/etc/passwd", m_dir / "src/abs");
    fs::path archive = m_dir / "box/evil.archive";
    std::string output;
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && bsdtar -P --format " + format + " -cf " +
                        sh(archive) + " " + attack.files + " good.txt",
                    &output),
              0)
        << output;
    ASSERT_EQ(shell("bsdtar -tf " + sh(archive), &output), 0) << output;
    if (output.find(attack.stored) == std::string::npos)
        GTEST_SKIP() << format << " cannot hold " << attack.stored << ": " << output;
    expect_contained(archive, attack.expected, attack.named);
}

const BsdtarAttack bsdtar_attacks[] = {
    {"dot_dot", "-s ',^f$,../up,' f", "../up", TAR32_ERROR_REFUSED, "../up"},
    {"absolute", "-s ',^f$,/tmp/tar32-bsdtar-absolute,' f", "/tmp/tar32-bsdtar-absolute",
     TAR32_ERROR_REFUSED, "absolute"},
    {"symlink_outward_then_through", "-s ',^f$,esc/secret,' esc f", "esc/secret",
     TAR32_ERROR_REFUSED, "esc"},
    {"symlink_absolute", "abs", "abs", TAR32_LEFT_OUT, "abs"},
};

INSTANTIATE_TEST_SUITE_P(Classes, BsdtarFormatAttacks,
                         ::testing::Combine(::testing::Values("zip", "7zip", "cpio", "newc",
                                                              "iso9660"),
                                            ::testing::ValuesIn(bsdtar_attacks)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param)) + "_" +
                                    std::get<1>(row.param).name;
                         });

class BrokenFormats : public TempDirTest {};

// An encrypted entry is a clear error and nothing of it is written; the others are extracted.
TEST_F(BrokenFormats, EncryptedEntriesAreAnErrorAndNothingOfThemIsWritten) {
    write_file(m_dir / "src/secret.txt", "hidden");
    write_file(m_dir / "src/open.txt", "open");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && zip -q -P pw ../a.zip secret.txt && " +
                    "zip -q ../a.zip open.txt && 7z a -bd -ppw ../a.7z secret.txt > /dev/null"),
              0);
    auto zip = run_tar(extract_line(m_dir / "a.zip", m_dir / "zip"));
    EXPECT_EQ(zip.code, TAR32_ERROR_FORMAT) << zip.text;
    EXPECT_NE(zip.text.find("secret.txt: encrypted"), std::string::npos) << zip.text;
    EXPECT_EQ(all_names(m_dir / "zip"), std::vector<std::string>{"open.txt"});
    auto seven = run_tar(extract_line(m_dir / "a.7z", m_dir / "7z"));
    EXPECT_NE(seven.code, TAR32_OK) << seven.text;
    EXPECT_EQ(all_names(m_dir / "7z"), std::vector<std::string>{});
    // A RAR member marked as encrypted (its data here is plain: it must not be written).
    write_file(m_dir / "rar.py", std::string(k_rar_writer) +
                                     "import sys\nt = Rar(sys.argv[1])\n"
                                     "t.add('secret.txt', b'hidden', flags=0x04)\n"
                                     "t.add('open.txt', b'open')\nt.close()\n");
    ASSERT_EQ(shell("python3 " + sh(m_dir / "rar.py") + " " + sh(m_dir / "a.rar")), 0);
    auto rar = run_tar(extract_line(m_dir / "a.rar", m_dir / "rar"));
    EXPECT_NE(rar.code, TAR32_OK) << rar.text;
    EXPECT_NE(rar.text.find("secret.txt"), std::string::npos) << rar.text;
    EXPECT_FALSE(fs::exists(m_dir / "rar/secret.txt")) << rar.text;
}

// Damaged directories and headers: a failure, never a success, nothing partial left.
TEST_F(BrokenFormats, DamagedDirectoriesAndHeadersAreFailures) {
    write_file(m_dir / "src/one.txt", std::string(100000, '1'));
    write_file(m_dir / "src/two.txt", std::string(100000, '2'));
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && zip -q ../a.zip one.txt two.txt && " +
                    "7z a -bd ../a.7z one.txt two.txt > /dev/null"),
              0);
    write_file(m_dir / "rar.py", std::string(k_rar_writer) +
                                     "import sys\nt = Rar(sys.argv[1])\n"
                                     "t.add('one.txt', b'1' * 100000)\n"
                                     "t.add('two.txt', b'2' * 100000)\nt.close()\n");
    ASSERT_EQ(shell("python3 " + sh(m_dir / "rar.py") + " " + sh(m_dir / "a.rar")), 0);
    struct Case {
        const char* name;
        const char* archive;
        const char* damage; // a shell command on $A, a copy of the archive
    } cases[] = {
        {"zip_cut_in_half", "a.zip", "head -c $(($(stat -c %s $A) / 2)) $A > $A.t && mv $A.t $A"},
        {"zip_directory_garbled", "a.zip",
         "python3 -c \"import sys; d = bytearray(open(sys.argv[1], 'rb').read()); "
         "i = d.rfind(b'PK\\x01\\x02'); d[i + 10:i + 30] = b'\\xff' * 20; "
         "open(sys.argv[1], 'wb').write(d)\" $A"},
        {"zip_data_garbled", "a.zip",
         "printf 'XXXXXXXXXXXXXXXX' | dd of=$A bs=1 seek=200 "
         "conv=notrunc status=none"},
        // The sizes that the local header and the directory declare, both 10: the data
        // inflates past them (a bomb whose sizes lie).
        {"zip_sizes_lie", "a.zip",
         "python3 -c \"import sys, struct; d = bytearray(open(sys.argv[1], 'rb').read()); "
         "d[22:26] = struct.pack('<I', 10); i = d.find(b'PK\\x01\\x02'); "
         "d[i + 24:i + 28] = struct.pack('<I', 10); open(sys.argv[1], 'wb').write(d)\" $A"},
        {"rar_cut_in_half", "a.rar", "head -c $(($(stat -c %s $A) / 2)) $A > $A.t && mv $A.t $A"},
        {"rar_header_garbled", "a.rar",
         "printf 'XX' | dd of=$A bs=1 seek=100062 "
         "conv=notrunc status=none"},
        {"seven_zip_cut", "a.7z", "head -c $(($(stat -c %s $A) - 20)) $A > $A.t && mv $A.t $A"},
        {"seven_zip_garbled", "a.7z",
         "printf 'XXXXXXXXXXXXXXXX' | dd of=$A bs=1 seek=100 "
         "conv=notrunc status=none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path archive = m_dir / (std::string(c.name) + "-" + c.archive);
        fs::copy_file(m_dir / c.archive, archive, fs::copy_options::overwrite_existing);
        ASSERT_EQ(shell("A=" + sh(archive) + "; " + c.damage), 0);
        fs::path dest = m_dir / (std::string("dest-") + c.name);
        auto result = run_tar(extract_line(archive, dest));
        EXPECT_NE(result.code, TAR32_OK) << result.text;
        for (const auto& name : all_names(dest)) {
            EXPECT_EQ(name.find(".tar32-"), std::string::npos) << name;
            std::string content = read_file(dest / name);
            EXPECT_TRUE(content == std::string(100000, name[0] == 'o' ? '1' : '2'))
                << name << " is not whole";
        }
    }
}

} // namespace
