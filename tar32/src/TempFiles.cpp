#include "TempFiles.h"

#include "win32/FolderListing.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tar32 {
namespace {

constexpr char k_tag[] = ".tar32-";
constexpr std::size_t k_tag_size = sizeof k_tag - 1;
constexpr char k_marker_end[] = ".busy";
constexpr std::size_t k_token_size = 16;
constexpr char k_content_head[] = "tar32 claim 1\n";
// Folders held open by a sweep below the top; deeper ones are opened again on the way up.
constexpr std::size_t k_held_folders = 16;

bool is_hex(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A new command's token: 16 hexadecimal digits of the kernel's randomness.
std::string random_token() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // No entropy to be had: the clock and the process still tell commands apart.
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
                    0x9E3779B97F4A7C15ull ^
                static_cast<uint64_t>(getpid());
    }
    char text[k_token_size + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The token of a marker's name, ".tar32-TOKEN.busy"; empty when it is no such name.
std::string marker_token(const std::string& name) {
    if (name.size() != k_tag_size + k_token_size + sizeof k_marker_end - 1 ||
        name.compare(0, k_tag_size, k_tag) != 0 || !is_hex(name, k_tag_size, k_token_size) ||
        name.compare(k_tag_size + k_token_size, std::string::npos, k_marker_end) != 0)
        return {};
    return name.substr(k_tag_size, k_token_size);
}

// The token of an extraction's temporary name, ".tar32-TOKEN-" and 16 hexadecimal digits.
std::string extraction_token(const std::string& name) {
    if (name.size() != k_tag_size + k_token_size + 1 + 16 ||
        name.compare(0, k_tag_size, k_tag) != 0 || !is_hex(name, k_tag_size, k_token_size) ||
        name[k_tag_size + k_token_size] != '-' || !is_hex(name, k_tag_size + k_token_size + 1, 16))
        return {};
    return name.substr(k_tag_size, k_token_size);
}

// The token of an archive's temporary name, ".FINAL.tar32-TOKEN-ATTEMPT.tmp".
std::string archive_token(const std::string& name) {
    constexpr char end[] = ".tmp";
    auto at = name.rfind(k_tag);
    if (at == std::string::npos || at < 2 || name[0] != '.' || name.size() < 4 ||
        name.compare(name.size() - 4, 4, end) != 0)
        return {};
    std::size_t dash = at + k_tag_size + k_token_size;
    std::size_t digits_end = name.size() - 4;
    if (!is_hex(name, at + k_tag_size, k_token_size) || dash >= digits_end || name[dash] != '-' ||
        dash + 1 == digits_end || name.find_first_not_of("0123456789", dash + 1) != digits_end)
        return {};
    return name.substr(at + k_tag_size, k_token_size);
}

const char* kind_name(ClaimKind kind) {
    return kind == ClaimKind::Pack ? "pack" : "extract";
}

// What a marker says of itself: its kind, its token, its inode and, where the file system
// keeps it, its birth time.
std::string marker_content(int fd, ClaimKind kind, const std::string& token) {
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0)
        return {};
    std::string content = std::string(k_content_head) + "kind " + kind_name(kind) + "\ntoken " +
                          token + "\ninode " + std::to_string(stx.stx_ino) + "\n";
    if (stx.stx_mask & STATX_BTIME)
        content += "birth " + std::to_string(stx.stx_btime.tv_sec) + "." +
                   std::to_string(stx.stx_btime.tv_nsec) + "\n";
    return content;
}

bool try_lock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A stale claim of a command that ended: its marker open, with its lock held by the sweep.
struct StaleClaim {
    std::string marker;
    std::string token;
    ClaimKind kind;
    Fd lock;
};

// The marker `name` in `folder`, when it is one of the library's, of the user running it, and
// no command holds it: its lock is taken then, and kept. Its content must name the very file
// it is in, so that nothing made by another hand (an archive's entry) passes for one.
std::optional<StaleClaim> stale_claim(int folder, const std::string& name) {
    std::string token = marker_token(name);
    if (token.empty())
        return std::nullopt;
    Fd fd(openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || !try_lock(fd.get()) || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_nlink != 1 || st.st_size > 512)
        return std::nullopt;
    char buffer[513];
    ssize_t n = pread(fd.get(), buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return std::nullopt;
    std::string content(buffer, static_cast<std::size_t>(n));
    for (ClaimKind kind : {ClaimKind::Pack, ClaimKind::Extract}) {
        if (content == marker_content(fd.get(), kind, token))
            return StaleClaim{name, token, kind, std::move(fd)};
    }
    return std::nullopt;
}

std::vector<StaleClaim> stale_claims(int folder) {
    std::vector<StaleClaim> claims;
    win32::FolderListing listing = win32::FolderListing::of(folder);
    if (!listing.valid())
        return claims;
    win32::FolderListing::Entry entry;
    while (listing.next(entry)) {
        if (auto claim = stale_claim(folder, entry.name))
            claims.push_back(std::move(*claim));
    }
    return claims;
}

class Sweep {
  public:
    Sweep(std::set<std::string> extraction_tokens, std::set<std::string> archive_tokens)
        : m_extraction(std::move(extraction_tokens)), m_archive(std::move(archive_tokens)) {}

    // Lists the open folder `fd` and removes the stale temporaries in it; the names of its
    // folders go to `folders` when given. False when the folder cannot be listed.
    bool folder(int fd, std::vector<std::string>* folders) {
        win32::FolderListing listing = win32::FolderListing::of(fd);
        if (!listing.valid())
            return false;
        std::vector<std::string> stale;
        win32::FolderListing::Entry entry;
        while (listing.next(entry)) {
            if (win32::FolderListing::is_dot_or_dot_dot(entry.name))
                continue;
            std::string name = entry.name;
            auto listed = listing.kind_of(entry);
            if (listed == win32::FolderListing::Kind::Folder) {
                if (folders != nullptr)
                    folders->push_back(std::move(name));
                continue;
            }
            if (m_extraction.count(extraction_token(name)) || m_archive.count(archive_token(name)))
                stale.push_back(std::move(name));
        }
        for (const auto& name : stale) {
            // Only a file or a link of the user running the sweep, never a folder.
            struct stat st {};
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_uid == geteuid() && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                unlinkat(fd, name.c_str(), 0);
        }
        return true;
    }

    // Sweeps every folder below the open folder `top`, whose folders are `folders`. The walk
    // keeps its place in a stack of its own, so that depth costs no call stack; only the
    // deepest k_held_folders levels stay open, and a level closed on the way down is opened
    // again on the way up as ".." of the one below it, which must be the same folder. False
    // when the tree moved so that the walk could not go on.
    bool below(int top, std::vector<std::string> folders) {
        struct Level {
            Fd fd; // closed while far above the deepest level; the top's is the caller's
            dev_t device = 0;
            ino_t inode = 0;
            std::vector<std::string> folders;
            std::size_t next = 0;
        };
        std::vector<Level> levels(1);
        levels[0].folders = std::move(folders);
        while (!levels.empty()) {
            Level& level = levels.back();
            int at = levels.size() == 1 ? top : level.fd.get();
            if (level.next == level.folders.size()) {
                if (levels.size() > 2 && !levels[levels.size() - 2].fd.valid()) {
                    Level& parent = levels[levels.size() - 2];
                    Fd up(openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    struct stat st {};
                    if (!up.valid() || fstat(up.get(), &st) != 0 || st.st_dev != parent.device ||
                        st.st_ino != parent.inode)
                        return false;
                    parent.fd = std::move(up);
                }
                levels.pop_back();
                continue;
            }
            const std::string& name = level.folders[level.next++];
            Level child;
            child.fd.reset(
                openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!child.fd.valid() || fstat(child.fd.get(), &st) != 0)
                continue;
            child.device = st.st_dev;
            child.inode = st.st_ino;
            if (!folder(child.fd.get(), &child.folders))
                continue;
            levels.push_back(std::move(child));
            if (levels.size() > k_held_folders + 1)
                levels[levels.size() - 1 - k_held_folders].fd.reset();
        }
        return true;
    }

  private:
    std::set<std::string> m_extraction;
    std::set<std::string> m_archive;
};

// Removes what the stale claims in `folder` left: a pack's archive beside its marker, an
// extraction's files anywhere below (an extraction only). A marker goes once what it stood
// for is gone; one whose walk was cut short stays, so that the next extraction sweeps again.
void sweep_stale(int folder, ClaimKind sweeping) {
    std::vector<StaleClaim> claims = stale_claims(folder);
    std::set<std::string> extraction, archive;
    for (const auto& claim : claims) {
        if (claim.kind == ClaimKind::Pack)
            archive.insert(claim.token);
        else if (sweeping == ClaimKind::Extract)
            extraction.insert(claim.token);
    }
    if (extraction.empty() && archive.empty())
        return;
    Sweep sweep(extraction, archive);
    std::vector<std::string> folders;
    bool complete = sweep.folder(folder, extraction.empty() ? nullptr : &folders);
    if (complete && !extraction.empty())
        complete = sweep.below(folder, std::move(folders));
    for (const auto& claim : claims) {
        bool swept = claim.kind == ClaimKind::Pack ? archive.count(claim.token) != 0
                                                   : extraction.count(claim.token) != 0;
        if (swept && complete)
            unlinkat(folder, claim.marker.c_str(), 0);
    }
}

} // namespace

FolderClaim::FolderClaim(int folder, std::string token)
    : m_folder(dup(folder)), m_token(std::move(token)) {}

std::unique_ptr<FolderClaim> FolderClaim::make(int folder, ClaimKind kind) {
    sweep_stale(folder, kind);
    std::unique_ptr<FolderClaim> claim(new FolderClaim(folder, random_token()));
    std::string name = k_tag + claim->m_token + k_marker_end;
    Fd marker(
        openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marker.valid())
        return claim;
    // A sweep may hold the lock for a moment, finding a marker without its content yet.
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !(locked = try_lock(marker.get())); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string content = locked ? marker_content(marker.get(), kind, claim->m_token) : "";
    struct stat st {};
    if (content.empty() ||
        pwrite(marker.get(), content.data(), content.size(), 0) !=
            static_cast<ssize_t>(content.size()) ||
        fstat(marker.get(), &st) != 0) {
        unlinkat(folder, name.c_str(), 0);
        return claim;
    }
    claim->m_marker = std::move(name);
    claim->m_lock = std::move(marker);
    claim->m_marker_id = FileId{st.st_dev, st.st_ino};
    return claim;
}

FolderClaim::~FolderClaim() {
    // The name goes before the lock: a sweep that then takes the lock finds no marker to trust.
    if (!m_marker.empty())
        unlinkat(m_folder.get(), m_marker.c_str(), 0);
}

std::string FolderClaim::extraction_name() const {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(m_names.fetch_add(1) * 0x9E3779B97F4A7C15ull));
    return k_tag + m_token + "-" + suffix;
}

std::string FolderClaim::archive_name(const std::string& final, unsigned attempt) const {
    return "." + final + k_tag + m_token + "-" + std::to_string(attempt) + ".tmp";
}

} // namespace tar32
