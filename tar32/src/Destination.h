// Everything extraction writes goes through this class, and only inside the destination folder.
// Paths are walked one component at a time from an open folder descriptor with O_NOFOLLOW, so
// no write ever goes through a symbolic link, whether it was in the destination before or the
// archive made it. Files are written under a temporary name and renamed over the final name
// only when complete; folders get their modes and times after their content is written.
#pragma once

#include "EntryName.h"
#include "Fd.h"
#include "FileId.h"
#include "LinkTarget.h"
#include "Result.h"
#include "TempFiles.h"
#include "TemporaryFile.h"

#include "tar32/Tar32.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tar32 {

class Report;

/// A node of a tree of path components: the component `name` under the node `parent`. Sets of
/// paths are kept as such trees, so that they take memory in proportion to their components,
/// where a set of prefixes as strings would take the square of a name's depth.
struct PathNodeKey {
    uint32_t parent;
    std::string name;
    bool operator==(const PathNodeKey&) const = default;
};
struct PathNodeKeyHash {
    std::size_t operator()(const PathNodeKey& key) const {
        return std::hash<std::string>{}(key.name) ^ (key.parent * 0x9E3779B97F4A7C15ull);
    }
};

/// The mode a file or folder is given: the stored bits that `mode_mask` keeps, and never one
/// that locks its owner out: a folder gets at least rwx for the owner, a file at least rw, and
/// a file its owner cannot run is runnable by nobody.
uint32_t restored_mode(uint32_t stored, bool folder, uint32_t mode_mask);

/// What making one entry can fail with: a refusal (the archive asks for what is never done)
/// or a write failure, with the system's error number where a caller needs it.
inline Failure refused(std::string why) {
    return failure(TAR32_ERROR_REFUSED, std::move(why));
}
/// An entry not made, though a real tree may hold it (a link that would lead outside, a device):
/// the command completes without it.
inline Failure left_out(std::string why) {
    return failure(TAR32_LEFT_OUT, std::move(why));
}
inline Failure write_failed(std::string why, int error = 0) {
    return failure(TAR32_ERROR_WRITE, std::move(why), error);
}

/// Metadata that extraction restores; times unset are left as the system sets them.
struct Stamp {
    uint32_t mode = 0644;
    bool has_mtime = false;
    timespec mtime{};
};

class FileOutput {
  public:
    FileOutput(TemporaryFile file, std::string name);
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    Status write_at(int64_t offset, const void* data, std::size_t size);
    /// True after a write failed because the file system is full (or the quota used up).
    bool out_of_space() const { return m_out_of_space; }
    /// Sets the size (trailing holes included), mode and time, and renames into place.
    Status commit(int64_t size, const Stamp& stamp, uint32_t mode_mask);
    /// The file being written, read back where its data goes elsewhere.
    int fd() const { return m_file.fd(); }
    /// The end of the data written so far: what lies before it and was not written is a hole.
    int64_t end() const { return m_end; }

  private:
    TemporaryFile m_file;
    std::string m_name;
    int64_t m_end = 0; // the end of the data written so far
    bool m_out_of_space = false;
};

/// The parent folder a thread opened last, kept open for the next entry in the same folder or
/// below it (whose path is then opened from there on).
struct FolderCache {
    PathParts key;
    Fd fd;
    bool valid = false;
};

/// The longest destination path taken, in bytes: what the system's calls take in one piece
/// (PATH_MAX less its NUL), as GNU tar and bsdtar take it; a longer one is refused.
constexpr std::size_t k_max_destination_bytes = 4095;

class Destination {
  public:
    /// Creates the folder with its parents when missing (their mode as for folders that a
    /// path needs), and opens it; a path longer than k_max_destination_bytes is refused.
    /// Claims the folder for the running extraction until the object goes, and first removes
    /// what extractions that ended without cleaning up left in it (TempFiles.h).
    static Result<std::unique_ptr<Destination>> open(const std::string& path);
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    Status make_folder(const PathParts& parts, const Stamp& stamp);
    Status make_symlink(const PathParts& parts, const std::string& target);
    Status make_hardlink(const PathParts& parts, const PathParts& target);
    /// A hard link whose entry carries the data (cpio keeps it with a file's last name, pax may
    /// keep it with any): puts the `size` bytes of `data`, complete, into the file `target`,
    /// so that every name of it holds them, and gives it `stamp`. Only a file whose every
    /// name this extraction knows is written so (the file itself and the links made to it
    /// here), never one with names elsewhere; false when `target` is not such a file (then
    /// the caller makes the entry a file of its own).
    Result<bool> fill_linked(const PathParts& target, FileOutput& data, int64_t size,
                             const Stamp& stamp);
    Result<std::unique_ptr<FileOutput>> begin_file(const PathParts& parts);
    /// The same from another thread, with a cache of its own: files may be written from
    /// several threads at once while one thread makes everything else.
    Result<std::unique_ptr<FileOutput>> begin_file(const PathParts& parts,
                                                   FolderCache& cache) const;
    /// Makes the empty file `parts` with `stamp` under its own name where nothing has that
    /// name yet: an empty file cannot be seen half written, so it needs no temporary name.
    /// False where the name is taken, for the caller to write the file the usual way.
    Result<bool> make_empty_file(const PathParts& parts, FolderCache& cache,
                                 const Stamp& stamp) const;

    /// The bits a restored mode keeps: no set-id, no sticky, no group/other write, no bit
    /// that the process's umask removes.
    uint32_t mode_mask() const { return m_mode_mask; }

    /// Gives the folders of the archive their modes and times, once their content is written.
    void finish_folders(Report& report);

  private:
    explicit Destination(Fd root);

    // The folder that holds parts.back(), created as needed; the descriptor stays owned here.
    Status open_parent(const PathParts& parts, bool create, int& folder) {
        return open_parent(parts, create, folder, m_cache);
    }
    Status open_parent(const PathParts& parts, bool create, int& folder, FolderCache& cache) const;
    Status open_child(int folder, const std::string& name, bool create, Fd& child) const;

    // The folders that the archive lists, and those above them, as a tree (node 0 is the
    // destination); the listed ones get their stamps at the end.
    struct FolderNode {
        uint32_t parent = 0;
        std::string name;
        std::vector<uint32_t> children;
        bool listed = false;
        Stamp stamp;
    };
    void note_folder(const PathParts& parts, const Stamp& stamp);

    Fd m_root;
    LinkChecker m_links; // the calling thread's: links are made on it only
    // Files that hard links of this extraction lead to, and how many links were made to each.
    std::unordered_map<FileId, uint64_t, FileIdHash> m_linked;
    std::unique_ptr<FolderClaim> m_claim; // of m_root; names the temporaries
    uint32_t m_mode_mask;
    FolderCache m_cache; // the calling thread's
    std::vector<FolderNode> m_folders{1};
    std::unordered_map<PathNodeKey, uint32_t, PathNodeKeyHash> m_folder_index;
};

} // namespace tar32
