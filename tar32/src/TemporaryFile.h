// A file written under a temporary name in the folder of its final name, and renamed over that
// name only when complete: the final name never shows a partial file. The temporary name goes
// with the object unless the file was put in place.
#pragma once

#include "Fd.h"
#include "Result.h"

#include <functional>
#include <string>

namespace tar32 {

/// How a final name that exists is taken over.
enum class Replace {
    Plain,               // as rename() does: a folder of that name stays, and the rename fails
    EmptyFolderGivesWay, // an empty folder gives way (as with GNU tar and bsdtar), a full one not
};

/// Renames `temporary` over `name`, both in the open folder `folder`; 0 or the error number.
int rename_over(int folder, const std::string& temporary, const std::string& name, Replace how);

class TemporaryFile {
  public:
    /// Gives the temporary name to try at attempt 0, 1, ...
    using Naming = std::function<std::string(unsigned attempt)>;

    /// Creates a new file (mode 0600, read and written, never through a link) in the open folder
    /// `folder`, whose descriptor it takes over, under the first free name of `attempts` that
    /// `name` gives. The failure's message is the system's reason and its error the error number:
    /// EEXIST when every name was taken.
    static Result<TemporaryFile> create(Fd folder, const Naming& name, unsigned attempts);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return m_file.get(); }
    int folder() const { return m_folder.get(); }
    const std::string& name() const { return m_name; }

    /// Closes the file; 0, or the error number when its data may not all be written.
    int close();
    /// Renames the file over `final` in its folder, once closed; 0 or the error number.
    int put_in_place(const std::string& final, Replace how);

  private:
    TemporaryFile(Fd folder, Fd file, std::string name);
    void discard();

    Fd m_folder;
    Fd m_file;
    std::string m_name; // empty once put in place
};

} // namespace tar32
