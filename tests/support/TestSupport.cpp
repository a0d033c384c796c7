/*
 * Builds file trees with fixed contents, modes and times, calls Tar in this process or in a forked
 * child, and turns folders into maps that can be compared. A listing reads back what the builders
 * set: type, mode, content, time in whole seconds and hard links. The builders set a path's time
 * after its content, since writing to a file, or creating an entry in a folder, moves the time
 * again.
 */
#include "TestSupport.h"

#include "tar32/CommandText.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tar32_test {

TarResult run_tar(const std::string& line) {
    std::vector<char> output(TAR32_OUTPUT_SIZE, '\0');
    TarResult result;
    result.code = Tar(nullptr, line.c_str(), output.data(), TAR32_OUTPUT_SIZE);
    // The buffer starts out filled with NULs, and the text ends before the first one found in it.
    result.text.assign(output.data(), std::string(output.data(), output.size()).find('\0'));
    return result;
}

// `before` changes the child alone, so a limit or user set there does not outlast the command. The
// report is written after it has run, so the child must still be able to write that file then.
TarResult run_tar_in_child(const std::string& line, const fs::path& report,
                           const std::function<void()>& before) {
    pid_t child = fork();
    if (child == 0) {
        if (before)
            before();
        auto result = run_tar(line);
        std::FILE* out = std::fopen(report.c_str(), "w");
        if (out != nullptr) {
            std::fputs(result.text.c_str(), out);
            std::fclose(out);
        }
        // _exit() skips the exit handlers and static destructors copied from the parent. The
        // status keeps only the low eight bits of the code: -1 would come back as 255.
        _exit(result.code);
    }
    int status = 0;
    // After a failed fork waitpid() is not called, since a pid of -1 would make it wait for any
    // child.
    if (child < 0 || waitpid(child, &status, 0) != child)
        return {-1, "no child process"};
    if (!WIFEXITED(status))
        return {-1, "the child died of signal " + std::to_string(WTERMSIG(status))};
    return {WEXITSTATUS(status), read_file(report)};
}

std::string quote(const std::string& text) {
    return tar32::quoted(text);
}

std::string pack_line(const fs::path& archive, const fs::path& base) {
    return tar32::pack_line(archive.string(), base.string());
}

std::string extract_line(const fs::path& archive, const fs::path& dest) {
    return tar32::extract_line(archive.string(), dest.string());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void set_mtime(const fs::path& path, long long mtime, bool of_link) {
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, of_link ? AT_SYMLINK_NOFOLLOW : 0);
}

void add_fractions(const fs::path& root, long nanoseconds) {
    std::vector<fs::path> paths{root};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        paths.push_back(it->path());
    for (const auto& path : paths) {
        struct stat st {};
        lstat(path.c_str(), &st);
        // The access time takes the modification time's seconds too. A file met under two
        // hard-linked names is handled twice with the same result, as its seconds do not change.
        timespec times[2] = {{st.st_mtim.tv_sec, nanoseconds}, {st.st_mtim.tv_sec, nanoseconds}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

std::string incompressible(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The top
        // byte is taken because the low bits of such a generator repeat after short periods. Seed
        // 0 becomes 1013904223, whose top byte is 60.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

void write_file(const fs::path& path, const std::string& content, unsigned mode, long long mtime) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream, and so flushes it, before the mode and time are set;
        // a later flush would move the time.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
    set_mtime(path, mtime);
}

bool make_reserved_file(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Mode 0 also extends the file to `size`. A size of 0 is refused by fallocate(), so the result
    // is then false.
    bool reserved = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
    close(fd);
    return reserved;
}

Tree as_extracted(Tree tree) {
    for (auto& [name, node] : tree) {
        if (node.type == 'd')
            node.mode |= 0700;
        // Without the owner's execute bit the group's and others' are cleared too: 0655 becomes
        // 0644, while 0555 keeps its bits and becomes 0755.
        if (node.type == 'f')
            node.mode = ((node.mode & 0100) ? node.mode : node.mode & ~0011u) | 0600;
    }
    return tree;
}

Tree list_tree(const fs::path& root, bool with_mtime_of_links) {
    Tree tree;
    // Keyed by device and inode together, since an inode number is unique only within one file
    // system.
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        names.push_back(fs::relative(it->path(), root).string());
    // Directory order is arbitrary. Sorting makes the first name of a hard-linked file the same in
    // each listing, which comparing link groups depends on.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path full = root / name;
        struct stat st {};
        lstat(full.c_str(), &st);
        Node node;
        node.mode = st.st_mode & 07777;
        node.mtime = st.st_mtime;
        if (S_ISREG(st.st_mode)) {
            node.type = 'f';
            node.content = read_file(full);
            // emplace() keeps an existing entry, so later names get the first one: plain.txt and
            // sub/hard-link.txt both get the group "plain.txt". A file whose other links lie
            // outside `root` gets its own name.
            if (st.st_nlink > 1)
                node.link_group =
                    first_name.emplace(std::pair{st.st_dev, st.st_ino}, name).first->second;
        } else if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            node.mode = 0;
            node.content = fs::read_symlink(full).string();
            // A link's own time is usually just when it was created, so it is zeroed unless the
            // caller wants it compared.
            if (!with_mtime_of_links)
                node.mtime = 0;
        }
        tree[name] = node;
    }
    return tree;
}

std::string diff_trees(const Tree& expected, const Tree& actual) {
    std::ostringstream out;
    for (const auto& [name, node] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            out << "missing " << name << "\n";
            continue;
        }
        const Node& got = it->second;
        // Content is compared only when the types agree, because for a link it holds the target.
        // Mode, time and link group are reported independently, so one entry can give several
        // lines.
        if (got.type != node.type)
            out << name << ": type " << got.type << ", expected " << node.type << "\n";
        else if (got.content != node.content)
            out << name << ": content/target differs (" << got.content.size() << " bytes, "
                << node.content.size() << " expected)\n";
        if (got.mode != node.mode)
            out << name << ": mode " << std::oct << got.mode << ", expected " << node.mode
                << std::dec << "\n";
        if (got.mtime != node.mtime)
            out << name << ": mtime " << got.mtime << ", expected " << node.mtime << "\n";
        if (got.link_group != node.link_group)
            out << name << ": linked with '" << got.link_group << "', expected '" << node.link_group
                << "'\n";
    }
    for (const auto& [name, node] : actual) {
        if (expected.count(name) == 0)
            out << "unexpected " << name << "\n";
    }
    return out.str();
}

std::vector<std::string> all_names(const fs::path& root) {
    std::vector<std::string> names;
    // A root that does not exist gives an empty list, where the iterator would throw.
    if (!fs::exists(fs::symlink_status(root)))
        return names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        names.push_back(fs::relative(it->path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

void make_rich_tree(const fs::path& root) {
    long long t = 1500000000;
    write_file(root / "plain.txt", "plain text\n", 0644, t++);
    write_file(root / "sub/file.txt", "in a folder\n", 0600, t++);
    write_file(root / "sub/deeper/script.sh", "#!/bin/sh\necho hi\n", 0755, t++);
    write_file(root / ".hidden", "hidden\n", 0644, t++);
    write_file(root / "日本語のファイル名.txt", "日本語の内容\n", 0644, t++);
    write_file(root / "フォルダ/中身.dat", std::string(70000, 'x') + "end", 0640, t++);
    write_file(root / "with blanks and \"quotes\".txt", "q\n", 0644, t++);
    write_file(root / "-leading-dash", "dash\n", 0444, t++);
    // The name field of a tar header holds 100 bytes: the first name just fills it, the second is
    // one byte too long, and the third is as long as Linux file systems commonly allow.
    write_file(root / std::string(100, 'a'), "100\n", 0644, t++);
    write_file(root / std::string(101, 'b'), "101\n", 0644, t++);
    write_file(root / std::string(255, 'c'), "255\n", 0644, t++);
    fs::path deep = root;
    for (int i = 0; i < 9; ++i)
        deep /= std::string(100, static_cast<char>('d' + i)); // a 909-byte folder path
    write_file(deep / std::string(90, 'z'), "1000\n", 0644, t++);
    std::string binary;
    for (int i = 0; i < 300000; ++i)
        binary += static_cast<char>((i * 7919) ^ (i >> 5));
    write_file(root / "binary.bin", binary, 0644, t++);
    write_file(root / "empty-file", "", 0644, t++);
    fs::create_directories(root / "empty folder");
    fs::create_symlink("sub/file.txt", root / "link-to-file");
    fs::create_symlink("sub", root / "link-to-folder");
    fs::create_symlink("../plain.txt", root / "sub/up-link");
    fs::create_hard_link(root / "plain.txt", root / "sub/hard-link.txt");
    // Folder times last: creating their content changed them.
    for (auto folder :
         {deep, root / "sub/deeper", root / "sub", root / "フォルダ", root / "empty folder"})
        set_mtime(folder, t++);
    // Walks up from the parent of `deep` to just below `root`, giving the long folders in between
    // one common time. The root's own time is not set.
    for (fs::path p = deep.parent_path(); p != root; p = p.parent_path())
        set_mtime(p, 1400000000);
    // Replaces the time `deep` got in the loop over the folders, so it differs from its parents by
    // one second.
    set_mtime(deep, 1400000001);
}

} // namespace tar32_test
