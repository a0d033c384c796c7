// Fuzzes extraction: the input bytes become an archive file, which Tar extracts into a fresh
// folder. Whatever the bytes, Tar returns (no crash, no leak, no undefined behaviour), its
// report is NUL-terminated inside the buffer, and nothing appears outside the destination: the
// work folder holds only the archive and the destination, and no symbolic link made inside the
// destination points outside it.
#include "tar32/Tar32.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path work_root() {
    static fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "fuzz-extract-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return fs::path(pattern);
    }();
    return root;
}

void check_inside(const fs::path& dest) {
    std::error_code ec;
    auto canonical_dest = fs::canonical(dest, ec);
    if (ec)
        return; // the destination was never made: nothing was written
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec || target.is_absolute())
            std::abort(); // an absolute link must never be made
        fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
        if (ec)
            continue;
        auto rel = resolved.lexically_relative(canonical_dest);
        if (rel.empty() || *rel.begin() == "..")
            std::abort(); // a link that leads out of the destination
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = work_root();
    const fs::path run = root / "run";
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::create_directories(run);
    const fs::path archive = run / "input.tar.gz";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const fs::path dest = run / "Temp";
    std::string line =
        "-x --display-dialog=0 \"" + archive.string() + "\" \"" + dest.string() + "/\"";
    static char output[TAR32_OUTPUT_SIZE];
    std::memset(output, 'x', sizeof output);
    int32_t result = Tar(nullptr, line.c_str(), output, sizeof output);
    if (result < 0 || result > TAR32_ERROR_INTERNAL)
        std::abort();
    if (std::memchr(output, '\0', sizeof output) == nullptr)
        std::abort();
    for (const auto& entry : fs::directory_iterator(run)) {
        auto name = entry.path().filename();
        if (name != "input.tar.gz" && name != "Temp")
            std::abort(); // something was written beside the destination
    }
    check_inside(dest);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(run, ec);
    return 0;
}
