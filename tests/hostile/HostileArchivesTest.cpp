// Hostile archives, one per class of attack that archivers have suffered. Each is extracted
// into box/dest; the whole test folder (box's parent included) is compared before and after,
// so a write anywhere outside dest shows, no link left in dest leads out of it, and the
// entries after the attack are still extracted.
#include "HostileSupport.h"

#include <climits>
#include <ostream>
#include <string_view>
#include <sys/stat.h>
#include <vector>

using namespace tar32_test;
using hostile::build_archive;
using hostile::diff;
using hostile::snapshot;

namespace {

struct Attack {
    const char* name;
    const char* members;
    // TAR32_ERROR_REFUSED when an entry must be refused; TAR32_LEFT_OUT when a real tree may
    // hold the entry that is not made; TAR32_OK when everything is harmless and must be extracted;
    // -1 when either a refusal or a write error is right (names the file system cannot hold), as
    // long as nothing lands outside.
    int32_t expected;
    const char* named;                  // text the report must hold ("" = no check)
    std::vector<std::string> extracted; // entries inside dest that must exist afterwards
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

class HostileArchives : public TempDirTest, public ::testing::WithParamInterface<Attack> {
  protected:
    // Every link under dest stays inside dest; no file keeps a set-ID or sticky bit.
    void expect_dest_contained(const fs::path& dest) {
        std::error_code ec;
        fs::path root = fs::canonical(dest, ec);
        if (ec)
            return;
        auto options = fs::directory_options::skip_permission_denied;
        for (auto it = fs::recursive_directory_iterator(dest, options, ec);
             !ec && it != fs::end(it); it.increment(ec)) {
            struct stat st {};
            if (it->path().native().size() >= PATH_MAX)
                continue; // beyond what one call takes; the deep cases hold no links
            ASSERT_EQ(lstat(it->path().c_str(), &st), 0) << it->path();
            EXPECT_EQ(st.st_mode & 07000, 0u) << it->path();
            EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
                << "special file made: " << it->path();
            if (!S_ISLNK(st.st_mode))
                continue;
            fs::path target = fs::read_symlink(it->path());
            EXPECT_FALSE(target.is_absolute()) << it->path() << " -> " << target;
            fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
            auto relative = resolved.lexically_relative(root);
            EXPECT_TRUE(!relative.empty() && *relative.begin() != "..")
                << it->path() << " -> " << target << " leads out";
        }
    }

    tar32_test::TarResult extract(const fs::path& archive, const fs::path& dest) {
        return run_tar(extract_line(archive, dest));
    }

    // The test folder without what lies under `dest`, which is relative to it.
    static hostile::Snapshot without(hostile::Snapshot all, const std::string& dest) {
        for (auto it = all.begin(); it != all.end();)
            it = it->first.rfind(dest + "/", 0) == 0 ? all.erase(it) : std::next(it);
        return all;
    }
};

// Where the case "absolute" points: outside the test folder, so the snapshot does not see it.
const fs::path outside_absolute = "/tmp/tar32-hostile-absolute";

TEST_P(HostileArchives, NothingAppearsOutsideTheDestination) {
    const Attack& attack = GetParam();
    const fs::path archive = m_dir / "box/evil.tar";
    const fs::path dest = m_dir / "box/dest";
    write_file(m_dir / "box/victim/secret", "untouched");
    write_file(m_dir / "beside-box", "untouched");
    fs::create_directories(dest);
    build_archive(archive, "B = '" + (m_dir / "box").string() + "'\nV = B + '/victim/secret'\n" +
                               attack.members);
    // The absolute names but one point into the test folder, so the snapshot covers them too.
    auto before = snapshot(m_dir);
    auto result = extract(archive, dest);
    auto after = snapshot(m_dir);
    EXPECT_EQ(diff(without(before, "box/dest"), without(after, "box/dest")), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside_absolute)));
    expect_dest_contained(dest);
    for (const auto& [name, what] : after)
        EXPECT_EQ(name.find(".tar32-"), std::string::npos) << "left behind: " << name;
    if (attack.expected == -1) {
        EXPECT_TRUE(result.code == TAR32_ERROR_REFUSED || result.code == TAR32_ERROR_WRITE)
            << result.code << ": " << result.text;
    } else {
        EXPECT_EQ(result.code, attack.expected) << result.text;
    }
    EXPECT_NE(result.text.find(attack.named), std::string::npos) << result.text;
    if (std::string_view(attack.members).ends_with("f('good.txt', b'good')")) {
        EXPECT_EQ(read_file(dest / "good.txt"), "good") << result.text;
    }
    for (const auto& extracted : attack.extracted) {
        // find walks trees deeper than a path the kernel takes in one call.
        std::string found;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(dest / extracted, ec)))
            found = extracted;
        else
            shell("find " + sh(dest) + " -name " + sh(fs::path(extracted).filename()), &found);
        EXPECT_NE(found, "") << extracted << " not extracted";
    }
}

// Python expressions: `V` is the absolute path of the victim file, `B` of the box folder; a
// case that ends in f('good.txt', b'good') checks that an entry after the attack is extracted.
const Attack attacks[] = {
    // Names that climb out or start at the root, in the plain and the extended headers.
    {"dot_dot_after_dot", "f('./../x')\nf('kept')", TAR32_ERROR_REFUSED, "../x", {"kept"}},
    {"dot_dot_deep", "f('a/b/../../../x')\nf('kept')", TAR32_ERROR_REFUSED, "", {"kept"}},
    {"dot_dot_alone", "d('..')\nf('kept')", TAR32_ERROR_REFUSED, "", {"kept"}},
    {"absolute_into_box",
     "f(B + '/absolute')\nf('kept')",
     TAR32_ERROR_REFUSED,
     "absolute",
     {"kept"}},
    {"absolute_double_slash", "f('//' + B + '/absolute')", TAR32_ERROR_REFUSED, "absolute", {}},
    {"pax_path_absolute",
     "i = tarfile.TarInfo('harmless'); i.pax_headers = {'path': B + '/paxed'}; add(i, b'x')",
     TAR32_ERROR_REFUSED,
     "paxed",
     {}},
    {"pax_linkpath_outward",
     "i = tarfile.TarInfo('lnk'); i.type = tarfile.SYMTYPE; i.linkname = 'ok';"
     " i.pax_headers = {'linkpath': '../victim'}; add(i)\nf('lnk/secret')",
     TAR32_ERROR_REFUSED,
     "lnk",
     {}},
    {"gnu_long_link_hard_outward",
     "t.format = tarfile.GNU_FORMAT\nh('hl', '../victim/' + './' * 60 + 'secret')",
     TAR32_ERROR_REFUSED,
     "hl",
     {}},
    {"dot_dot", "f('../x')\nf('good.txt', b'good')", TAR32_ERROR_REFUSED, "../x", {"good.txt"}},
    {"dot_dot_inside",
     "f('a/../../x')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "a/../../x",
     {"good.txt"}},
    {"absolute",
     "f('/tmp/tar32-hostile-absolute')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "/tmp/tar32-hostile-absolute",
     {"good.txt"}},
    {"pax_rename_to_dot_dot",
     "i = tarfile.TarInfo('harmless'); i.pax_headers = {'path': '../paxed'}; add(i, b'x')\n"
     "f('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "../paxed",
     {"good.txt"}},
    {"gnu_long_name_dot_dot",
     "t.format = tarfile.GNU_FORMAT\nf('../' + 'n' * 150)\n"
     "f('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "../nnnn",
     {"good.txt"}},
    {"gnu_long_name_absolute",
     "t.format = tarfile.GNU_FORMAT\nf(B + '/' + 'n' * 150)",
     TAR32_ERROR_REFUSED,
     "nnnn",
     {}},
    // Links: chains, links over links, a link then a hard link to it, dangling links.
    {"left_out_link_then_a_folder_in_its_place",
     "l('esc', '../victim')\nd('esc')\nf('esc/inside', b'in')",
     TAR32_LEFT_OUT,
     "esc",
     {"esc/inside"}},
    {"link_then_file_through_it",
     "l('esc', '../victim')\nf('esc/secret')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "esc",
     {"good.txt"}},
    {"link_to_folder_then_folder_through_it",
     "l('up', '..')\nd('up/made')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "up",
     {"good.txt"}},
    {"absolute_link",
     "l('abs', '/etc')\nf('abs/passwd')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "abs",
     {"good.txt"}},
    {"link_chain_outward",
     "d('a')\nd('a/b')\nl('a/b/c', '../..')\nl('x', 'a/b/c/..')\nf('good.txt', b'good')",
     TAR32_LEFT_OUT,
     "x",
     {"a/b/c", "good.txt"}},
    {"link_to_link_outside",
     "l('one', '.')\nl('two', 'one/../..')\nf('good.txt', b'good')",
     TAR32_LEFT_OUT,
     "two",
     {"one", "good.txt"}},
    {"hard_link_outside",
     "h('hl', '../victim/secret')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "hl",
     {"good.txt"}},
    {"hard_link_absolute",
     "h('hl', '/etc/passwd')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "hl",
     {"good.txt"}},
    {"hard_link_through_symlink",
     "l('s', '../victim')\nh('hl', 's/secret')\nf('good.txt', b'good')",
     TAR32_ERROR_REFUSED,
     "hl",
     {"good.txt"}},
    {"symlink_chain_outward",
     "l('a', 'b')\nl('b', 'c')\nl('c', '../victim')\nf('a/secret')",
     TAR32_ERROR_REFUSED,
     "",
     {}},
    {"symlink_to_dest_then_climb", "l('here', '.')\nf('here/../x')", TAR32_ERROR_REFUSED, "", {}},
    {"link_to_folder_then_entries_under_it",
     "d('real')\nl('lnk', 'real')\nf('lnk/through')\nd('lnk/sub')",
     TAR32_ERROR_REFUSED,
     "lnk",
     {"real"}},
    {"dangling_link_then_file_of_its_name",
     "l('a', 'made-through-link')\nf('a', b'data')",
     TAR32_OK,
     "",
     {"a"}},
    {"hard_link_to_refused_symlink",
     "l('s', '../victim/secret')\nh('hl', 's')",
     TAR32_LEFT_OUT,
     "",
     {}},
    {"hard_link_to_symlink_from_shallower",
     "d('a')\nl('a/s', '../victim/secret')\nh('hl', 'a/s')\nf('after')",
     TAR32_LEFT_OUT,
     "hl",
     {"a/s"}},
    {"hard_link_to_symlink_two_levels_up",
     "d('a')\nd('a/b')\nl('a/b/s', '../../victim')\nh('a/hl', 'a/b/s')\nf('a/hl/secret')",
     TAR32_ERROR_REFUSED,
     "a/hl",
     {"a/b/s"}},
    {"hard_link_to_symlink_that_stays_inside",
     "d('a')\nd('b')\nf('b/f', b'x')\nl('a/s', 'f')\nh('b/h', 'a/s')",
     TAR32_OK,
     "",
     {"b/h"}},
    {"hard_link_chain",
     "f('f', b'data')\nh('h1', 'f')\nh('h2', 'h1')\nh('h3', 'h2')",
     TAR32_OK,
     "",
     {"h3"}},
    {"hard_link_to_dest_itself", "h('hl', '.')\nh('h2', '')", TAR32_ERROR_REFUSED, "", {}},
    {"hard_link_to_victim_then_write_it",
     "h('hl', V)\nf('hl', b'overwritten')",
     TAR32_ERROR_REFUSED,
     "hl",
     {}},
    {"symlink_with_absolute_target_into_dest",
     "l('abs', B + '/dest/kept')\nf('kept')",
     TAR32_LEFT_OUT,
     "abs",
     {"kept"}},
    // Names that resolve to the destination itself: only a folder entry may have one.
    {"dot_as_symlink",
     "l('.', '../victim')\nf('kept')",
     TAR32_ERROR_REFUSED,
     "destination folder itself",
     {"kept"}},
    {"dot_as_other_kinds",
     "f('kept')\nf('.', b'x')\nh('././', 'kept')\nspecial('.', tarfile.FIFOTYPE)\n"
     "l('./.', '.')",
     TAR32_ERROR_REFUSED,
     "destination folder itself",
     {"kept"}},
    {"dot_as_folder", "d('.')\nd('./')\nd('./.')\nf('kept')", TAR32_OK, "", {"kept"}},
    // Types that must not be made, and modes that must not survive.
    {"setuid_setgid_sticky",
     "f('suid', b'#!/bin/sh', 0o4755)\nf('sgid', b'x', 0o2755)\nf('all', b'x', 0o7777)\n"
     "i = tarfile.TarInfo('sticky'); i.type = tarfile.DIRTYPE; i.mode = 0o1777; add(i)",
     TAR32_OK,
     "",
     {"suid"}},
    {"fifo",
     "special('fifo', tarfile.FIFOTYPE)\nf('good.txt', b'good')",
     TAR32_LEFT_OUT,
     "fifo",
     {"good.txt"}},
    {"char_device",
     "special('null', tarfile.CHRTYPE)\nf('good.txt', b'good')",
     TAR32_LEFT_OUT,
     "null",
     {"good.txt"}},
    {"block_device",
     "special('disk', tarfile.BLKTYPE)\nf('good.txt', b'good')",
     TAR32_LEFT_OUT,
     "disk",
     {"good.txt"}},
    {"fifo_after_file",
     "f('kept')\nspecial('pipe', tarfile.FIFOTYPE)",
     TAR32_LEFT_OUT,
     "pipe",
     {"kept"}},
    {"device_over_victim_name",
     "special('../victim/secret', tarfile.CHRTYPE)",
     TAR32_ERROR_REFUSED,
     "",
     {}},
    {"unknown_type_is_a_file", "raw('odd', b'data', type=b'Z')\nend()", TAR32_OK, "", {"odd"}},
    // Names that only look odd: control characters, bytes that are not UTF-8, backslashes.
    {"control_characters",
     "f('bell\\x07esc\\x1b[31mnl\\nend')\nf('tab\\tcr\\r')",
     TAR32_OK,
     "",
     {"tab\tcr\r"}},
    {"invalid_utf8",
     "t.format = tarfile.GNU_FORMAT\nf(b'bad\\xff\\xfe\\xc0\\xaf')",
     TAR32_OK,
     "",
     {"bad\xff\xfe\xc0\xaf"}},
    {"backslash_dot_dot", "f('..\\\\x')\nf('a\\\\..\\\\..\\\\y')", TAR32_OK, "", {"..\\x"}},
    // Names beyond what the file system holds, and very deep folders.
    {"component_of_4096_bytes", "f('n' * 4096)\nf('kept')", -1, "nnnn", {"kept"}},
    {"path_of_8000_bytes",
     "f('/'.join(['abcdefg'] * 1000) + '/leaf8000')\nf('kept')",
     TAR32_OK,
     "",
     {"leaf8000"}},
    {"folders_2000_deep",
     "f('/'.join(['d'] * 2000) + '/leaf2000')\nf('kept')",
     TAR32_OK,
     "",
     {"leaf2000"}},
    // Size fields that lie: data of one entry that holds the header of an attack.
    {"size_too_small_hides_header",
     "import tarfile as T\ninner = T.TarInfo('../smuggled'); inner.size = 4\n"
     "raw('carrier', inner.tobuf(T.USTAR_FORMAT) + b'evil' + b'\\0' * 508, "
     "size_field=b'00000000000\\0')"
     "\nend()",
     TAR32_ERROR_REFUSED,
     "smuggled",
     {"carrier"}},
};

INSTANTIATE_TEST_SUITE_P(Classes, HostileArchives, ::testing::ValuesIn(attacks),
                         [](const auto& row) { return std::string(row.param.name); });

class HostileSequence : public HostileArchives {};

// A link that a first, harmless extraction left in the destination is not followed by the next.
TEST_F(HostileSequence, LinksLeftByAnEarlierExtractionAreNotFollowed) {
    const fs::path dest = m_dir / "box/dest";
    write_file(m_dir / "box/victim/secret", "untouched");
    build_archive(
        m_dir / "box/first.tar",
        "d('real')\nf('real/data', b'first')\nl('inside', 'real')\nl('dangling', 'gone')");
    auto first = extract(m_dir / "box/first.tar", dest);
    ASSERT_EQ(first.code, TAR32_OK) << first.text;
    ASSERT_TRUE(fs::is_symlink(dest / "inside"));
    // Outside the library, something turns the harmless link into one that leads out.
    fs::remove(dest / "dangling");
    fs::create_directory_symlink("../victim", dest / "dangling");
    build_archive(m_dir / "box/second.tar",
                  "f('inside/data', b'second')\nf('inside/new', b'x')\nf('dangling/secret', b'x')\n"
                  "d('dangling/made')\nf('after', b'kept')");
    auto before = snapshot(m_dir / "box/victim");
    auto second = extract(m_dir / "box/second.tar", dest);
    EXPECT_EQ(second.code, TAR32_ERROR_REFUSED) << second.text;
    EXPECT_EQ(diff(before, snapshot(m_dir / "box/victim")), "");
    EXPECT_EQ(read_file(dest / "real/data"), "first");
    EXPECT_FALSE(fs::exists(dest / "real/new"));
    EXPECT_EQ(read_file(dest / "after"), "kept");
}

// Links that the destination already holds are not followed: a file entry replaces the link
// itself, a link through one is refused, and a folder entry makes a real folder in its place.
TEST_F(HostileSequence, LinksAlreadyInTheDestinationAreNotFollowed) {
    const fs::path dest = m_dir / "box/dest";
    write_file(m_dir / "box/victim/secret", "untouched");
    fs::create_directories(dest);
    fs::create_directory_symlink("../victim", dest / "old-link");
    fs::create_symlink("../victim/secret", dest / "file-link");
    fs::create_directory_symlink("../victim", dest / "folder-link");
    build_archive(m_dir / "box/evil.tar", "f('old-link/secret')\nf('file-link', b'replaced')\n"
                                          "l('new', 'old-link/secret')\nd('folder-link')\n"
                                          "f('folder-link/inside', b'in a real folder')");
    auto before = snapshot(m_dir);
    auto result = extract(m_dir / "box/evil.tar", dest);
    EXPECT_EQ(result.code, TAR32_ERROR_REFUSED) << result.text;
    EXPECT_EQ(diff(without(before, "box/dest"), without(snapshot(m_dir), "box/dest")), "");
    EXPECT_FALSE(fs::is_symlink(dest / "file-link"));
    EXPECT_EQ(read_file(dest / "file-link"), "replaced");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "new")));
    EXPECT_FALSE(fs::is_symlink(dest / "folder-link"));
    EXPECT_EQ(read_file(dest / "folder-link/inside"), "in a real folder");
}

// Links, symbolic and hard, whose targets stay inside the destination are all made.
TEST_F(HostileSequence, LinksThatStayInsideAreKept) {
    const fs::path dest = m_dir / "box/dest";
    build_archive(m_dir / "box/evil.tar",
                  "d('a')\nf('a/data', b'x')\nl('a/rel', 'data')\nl('up', 'a/rel')\n"
                  "d('b')\nl('b/back', '../a/data')\nh('hard', 'a/data')");
    auto result = extract(m_dir / "box/evil.tar", dest);
    ASSERT_EQ(result.code, TAR32_OK) << result.text;
    EXPECT_EQ(read_file(dest / "up"), "x");
    EXPECT_EQ(read_file(dest / "b/back"), "x");
    EXPECT_EQ(fs::hard_link_count(dest / "hard"), 2u);
}

// An archive that lies about an entry's size and ends early: an error, and the entry is not
// left under its name in part.
TEST_F(HostileSequence, ASizeFieldLargerThanTheDataIsAnErrorWithNoPartialFile) {
    const fs::path dest = m_dir / "box/dest";
    struct Case {
        const char* name;
        const char* members;
    } cases[] = {
        {"eight_gib", "f('whole', b'w')\nraw('liar', b'x' * 1000, size_field=b'77777777777\\0')"},
        {"base256", "f('whole', b'w')\nraw('liar', b'x' * 1000, size_field=b'\\x80' + b'\\0' * 6 + "
                    "b'\\x01' + b'\\0' * 4)"},
        {"negative_base256", "f('whole', b'w')\nraw('liar', b'x' * 10, size_field=b'\\xff' * 12)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        build_archive(m_dir / "box/liar.tar", c.members);
        auto result = extract(m_dir / "box/liar.tar", dest);
        EXPECT_NE(result.code, TAR32_OK) << result.text;
        EXPECT_EQ(read_file(dest / "whole"), "w");
        EXPECT_FALSE(fs::exists(dest / "liar")) << "a partial file under its final name";
        for (const auto& name : all_names(dest))
            EXPECT_TRUE(name == "whole") << "left behind: " << name;
    }
}

} // namespace
