// The tar format the packer writes, against the peers: every entry has a ustar header with its
// time in whole seconds, and a pax extended header only for what that header cannot hold, where
// bsdtar writes one too; ordinary entries take the room GNU tar's take (RoundTripTest: the
// peers extract it). Values no test can give a real file (a size from 8 GiB, large ids) go
// through the tar writer of the pack directly, and GNU tar, bsdtar and Python's tarfile read
// them.
#include "EntryComposer.h"
#include "PlainHeader.h"
#include "TestSupport.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tar32_test;

namespace {

// Lists an archive as "name<TAB>pax keys<TAB>mtime" lines: a folder's name without its slash,
// the pax keys sorted, the mtime as the archive holds it. With `drop_fractions`, an mtime record
// with a fraction of a second beside other records is left out: bsdtar adds one to an extended
// header it writes anyway.
const char* k_lister = R"(python3 -c '
import sys, tarfile
for m in tarfile.open(sys.argv[1]):
    keys = sorted(m.pax_headers)
    if sys.argv[2] == "1" and len(keys) > 1 and "." in m.pax_headers.get("mtime", ""):
        keys.remove("mtime")
    mtime = m.pax_headers.get("mtime", m.mtime)
    print("%s\t%s\t%s" % (m.name.removeprefix("./").rstrip("/"), ",".join(keys), mtime))
' )";

std::map<std::string, std::string> list_archive(const fs::path& archive, bool drop_fractions,
                                                std::string& failure) {
    std::string output;
    std::map<std::string, std::string> entries;
    if (shell(k_lister + sh(archive) + (drop_fractions ? " 1" : " 0"), &output) != 0) {
        failure = output;
        return entries;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab > 0 && tab != std::string::npos) // not the root, "./", where a peer writes it
            entries[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return entries;
}

void set_time(const fs::path& path, time_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::string k_ja = "日本語.txt";
const std::string k_long_name(101, 'b');
const std::string k_split_path =
    std::string(60, 'p') + "/" + std::string(60, 'q') + "/" + std::string(60, 'r');

// The entries of the pax cases: name, pax keys expected, mtime in the archive ("" for the
// fixed time of the tree).
struct PaxCase {
    std::string name;
    const char* keys;
    const char* mtime;
};

const PaxCase k_pax_cases[] = {
    {"short.txt", "", ""},
    {std::string(100, 'a'), "", ""}, // fills the name field
    {std::string(60, 'p'), "", ""},
    {k_split_path, "", ""}, // 182 bytes, split at a slash into prefix and name
    {k_long_name, "path", ""},
    {k_ja, "path", ""},
    {"empty folder", "", ""},
    {"hard-to-long", "linkpath", ""}, // a second name of the file with the long name
    {"link100", "", ""},
    {"link101", "linkpath", ""},
    {"link-ja", "linkpath", ""},
    {"y1969", "mtime", "-1000"},      // -999.5 s, whole seconds down
    {"y2037", "", "2147483646"},      // the last second below 2^31 - 1
    {"y2038", "mtime", "2147483648"}, // 2^31: a reader's 32-bit time goes wrong
};

void make_pax_tree(const fs::path& root) {
    write_file(root / "short.txt", "short\n");
    write_file(root / std::string(100, 'a'), "100\n");
    write_file(root / k_split_path, "split\n");
    write_file(root / k_long_name, "101\n");
    write_file(root / k_ja, "日本語\n");
    fs::create_directories(root / "empty folder");
    fs::create_hard_link(root / k_long_name, root / "hard-to-long");
    fs::create_symlink(std::string(100, 't'), root / "link100");
    fs::create_symlink(std::string(101, 't'), root / "link101");
    fs::create_symlink(k_ja, root / "link-ja");
    write_file(root / "y1969", "old\n");
    write_file(root / "y2037", "2037\n");
    write_file(root / "y2038", "2038\n");
    add_fractions(root);
    set_time(root / "y1969", -1000, 500000000);
    set_time(root / "y2037", 2147483646, 999999999);
    set_time(root / "y2038", 2147483648, 1);
}

class TarFormatTest : public TempDirTest {
  protected:
    fs::path pack(const fs::path& source) {
        fs::path archive = m_dir / "Temp/Test.tar.gz";
        fs::create_directories(archive.parent_path());
        auto packed = run_tar(pack_line(archive, source));
        EXPECT_EQ(packed.code, TAR32_OK) << packed.text;
        return archive;
    }
};

TEST_F(TarFormatTest, PaxRecordsOnlyWhereTheUstarHeaderCannotHoldAValueAsBsdtarWrites) {
    make_pax_tree(m_dir / "src");
    const fs::path archive = pack(m_dir / "src");
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && bsdtar -cf ../bsdtar.tar -- *"), 0);

    std::string failure;
    auto ours = list_archive(archive, false, failure);
    ASSERT_EQ(failure, "");
    auto bsdtar = list_archive(m_dir / "bsdtar.tar", true, failure);
    ASSERT_EQ(failure, "");
    for (const auto& c : k_pax_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ours.count(c.name), 1u);
        struct stat st {};
        ASSERT_EQ(lstat((m_dir / "src" / c.name).c_str(), &st), 0);
        std::string mtime = *c.mtime ? c.mtime : std::to_string(st.st_mtim.tv_sec);
        EXPECT_EQ(ours[c.name], std::string(c.keys) + "\t" + mtime);
        EXPECT_EQ(ours[c.name].substr(0, ours[c.name].find('\t')),
                  bsdtar[c.name].substr(0, bsdtar[c.name].find('\t')));
    }
    // The folders made for the split path, the file in it: the same header alone.
    EXPECT_EQ(ours.size(), std::size(k_pax_cases) + 1);
}

TEST_F(TarFormatTest, OrdinaryEntriesWithFractionsTakeTheRoomGnuTarsTake) {
    // Sizes around a block, a folder, an empty folder, links of both kinds.
    const fs::path src = m_dir / "src";
    for (std::size_t size : {0, 1, 511, 512, 513, 70000})
        write_file(src / ("data/f" + std::to_string(size)), std::string(size, 'x'));
    fs::create_directories(src / "empty");
    fs::create_symlink("data/f1", src / "symlink");
    fs::create_hard_link(src / "data/f512", src / "hardlink");
    add_fractions(src);
    const fs::path archive = pack(src);
    ASSERT_EQ(shell("gzip -dc " + sh(archive) + " > " + sh(m_dir / "ours.tar")), 0);
    ASSERT_EQ(shell("cd " + sh(src) + " && tar -cf ../gnu.tar -- *"), 0);
    // Where the entries end, before the end-of-archive blocks and the record's padding.
    auto end = [](const fs::path& tar) {
        std::string output;
        shell("python3 -c 'import sys, tarfile; t = tarfile.open(sys.argv[1]); "
              "t.getmembers(); print(t.offset)' " +
                  sh(tar),
              &output);
        return output;
    };
    EXPECT_EQ(end(m_dir / "ours.tar"), end(m_dir / "gnu.tar"));
    EXPECT_EQ(fs::file_size(m_dir / "ours.tar"), fs::file_size(m_dir / "gnu.tar"));
}

// Values beyond a real file's reach, through the pack's own tar writer: the header as the
// pack writes it, then the file's data as a hole, so that the archive is complete and small.
struct HeaderCase {
    const char* name;
    std::uint64_t size;
    uid_t uid;
    gid_t gid;
    const char* keys;
};

const HeaderCase k_header_cases[] = {
    {"size-8GiB-minus-1", (8ull << 30) - 1, 0, 0, ""},
    {"size-8GiB-plus-3", (8ull << 30) + 3, 0, 0, "size"},
    {"uid-262143", 1, 262143, 0, ""},
    {"uid-262144", 1, 262144, 0, "uid"}, // ids from 2^18 in a record, as bsdtar writes them
    {"gid-2097152", 1, 0, 2097152, "gid"},
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

// What the writer gives until `header_done`; later writes fail, so that closing the writer
// does not pad out the entry's data (gigabytes for the large sizes).
struct HeaderCapture {
    std::string bytes;
    bool header_done = false;
};

long write_to_string(archive*, void* context, const void* buffer, std::size_t length) {
    auto* capture = static_cast<HeaderCapture*>(context);
    if (capture->header_done)
        return -1;
    capture->bytes.append(static_cast<const char*>(buffer), length);
    return static_cast<long>(length);
}

// The bytes the pack's tar writer writes before an entry's data.
std::string header_of(const tar32::PackItem& item) {
    HeaderCapture capture;
    archive* a = archive_write_new();
    archive_entry* entry = archive_entry_new();
    if (tar32::set_pack_format(a) &&
        archive_write_open(a, &capture, nullptr, write_to_string, nullptr) == ARCHIVE_OK) {
        tar32::fill_entry(entry, item);
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            capture.bytes.clear();
    }
    // The writer is unblocked: the header has reached the callback. Closing (not failing) the
    // writer frees all it holds; its padding and end blocks are refused.
    capture.header_done = true;
    archive_write_close(a);
    archive_write_free(a);
    archive_entry_free(entry);
    return capture.bytes;
}

class HeaderValues : public TarFormatTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderValues, PeersReadTheValueAndRecordsOnlyWhereNeeded) {
    const HeaderCase& c = GetParam();
    tar32::PackItem item;
    item.path = c.name;
    item.st.st_mode = S_IFREG | 0644;
    item.st.st_nlink = 1;
    item.st.st_size = static_cast<off_t>(c.size);
    item.st.st_uid = c.uid;
    item.st.st_gid = c.gid;
    item.st.st_mtim = {1700000000, 250000000};
    const std::string header = header_of(item);
    ASSERT_FALSE(header.empty());

    const fs::path archive = m_dir / "values.tar";
    const std::uint64_t end = header.size() + (c.size + 511) / 512 * 512 + 1024;
    {
        int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>((end + 10239) / 10240 * 10240)), 0);
        close(fd);
    }
    std::string failure;
    auto listed = list_archive(archive, false, failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(listed[c.name], std::string(c.keys) + "\t1700000000");

    const std::string size = std::to_string(c.size);
    const std::string uid = std::to_string(c.uid);
    const std::string gid = std::to_string(c.gid);
    const struct {
        const char* name;
        std::string command;
        std::vector<std::string> words; // in the entry's line
    } readers[] = {
        {"GNU tar", "tar --numeric-owner -tvf ", {uid + "/" + gid, size}},
        {"bsdtar", "bsdtar --numeric-owner -tvf ", {uid, gid, size}},
        {"Python tarfile",
         "python3 -c 'import sys,tarfile; [print(m.uid, m.gid, m.size) for m in "
         "tarfile.open(sys.argv[1])]' ",
         {uid, gid, size}},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        std::string output;
        ASSERT_EQ(shell(reader.command + sh(archive), &output), 0) << output;
        std::istringstream words(output);
        std::vector<std::string> all{std::istream_iterator<std::string>(words), {}};
        for (const auto& word : reader.words)
            EXPECT_NE(std::find(all.begin(), all.end(), word), all.end()) << word << ": " << output;
    }
}

// The header the pack makes itself for an ordinary entry is the tar writer's, byte for byte;
// anything past an ordinary entry's bounds is left to the tar writer.
struct PlainCase {
    const char* what;
    mode_t mode;
    std::string path;
    std::uint64_t size;
    uid_t uid;
    time_t mtime;
    bool plain;
};

const PlainCase k_plain_cases[] = {
    {"empty file", S_IFREG | 0644, "a/empty", 0, 1000, 1700000000, true},
    {"file with data", S_IFREG | 0600, "a/b/data.txt", 12345, 0, 1700000000, true},
    {"set-id bits", S_IFREG | 06755, "tool", 7, 0, 1700000000, true},
    {"folder", S_IFDIR | 0755, "a/b", 0, 1000, 1700000000, true},
    {"folder with its slash", S_IFDIR | 0700, "a/b/", 0, 1000, 1700000000, true},
    {"name of 100 bytes", S_IFREG | 0644, std::string(100, 'n'), 1, 0, 1700000000, true},
    {"folder of 99 bytes", S_IFDIR | 0755, std::string(99, 'd'), 0, 0, 1700000000, true},
    {"highest plain uid", S_IFREG | 0644, "u", 1, 262143, 1700000000, true},
    {"time 0", S_IFREG | 0644, "t0", 1, 0, 0, true},
    {"last plain time", S_IFREG | 0644, "t1", 1, 0, 0x7ffffffe, true},
    {"largest plain size", S_IFREG | 0644, "big", (8ull << 30) - 1, 0, 1700000000, true},
    {"name of 101 bytes", S_IFREG | 0644, std::string(50, 'p') + "/" + std::string(50, 'q'), 1, 0,
     1700000000, false},
    {"folder of 100 bytes", S_IFDIR | 0755, std::string(100, 'd'), 0, 0, 1700000000, false},
    {"non-ASCII name", S_IFREG | 0644, "\xe6\x97\xa5\xe6\x9c\xac", 1, 0, 1700000000, false},
    {"control character", S_IFREG | 0644, "a\nb", 1, 0, 1700000000, false},
    {"uid 2^18", S_IFREG | 0644, "u", 1, 262144, 1700000000, false},
    {"time 2^31 - 1", S_IFREG | 0644, "t", 1, 0, 0x7fffffff, false},
    {"time before 1970", S_IFREG | 0644, "t", 1, 0, -1, false},
    {"size 8 GiB", S_IFREG | 0644, "big", 8ull << 30, 0, 1700000000, false},
    {"symbolic link", S_IFLNK | 0777, "link", 0, 0, 1700000000, false},
    {"FIFO", S_IFIFO | 0644, "fifo", 0, 0, 1700000000, false},
};

TEST(PlainHeader, IsTheTarWritersHeaderOrLeftToIt) {
    for (const PlainCase& c : k_plain_cases) {
        SCOPED_TRACE(c.what);
        tar32::PackItem item;
        item.path = c.path;
        item.st.st_mode = c.mode;
        item.st.st_nlink = 1;
        item.st.st_size = static_cast<off_t>(c.size);
        item.st.st_uid = c.uid;
        item.st.st_gid = c.uid;
        item.st.st_mtim = {c.mtime, 0};
        if (S_ISLNK(c.mode))
            item.symlink = "target";
        char header[512];
        ASSERT_EQ(tar32::plain_header(item.st, item.path, header), c.plain);
        if (c.plain) {
            EXPECT_EQ(std::string(header, sizeof header), header_of(item));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderValues, ::testing::ValuesIn(k_header_cases),
                         [](const auto& param_info) {
                             std::string name = param_info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
