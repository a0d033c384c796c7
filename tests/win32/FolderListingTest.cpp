/*
 * Checks folder listings against real entries made in a temporary directory: the kind told for
 * each sort of entry, the separate places of two listings of one folder, and who closes the
 * descriptor. The constructor takes the descriptor over, while of() leaves it with the caller, who
 * must close it. names() reads a listing to its end, so one passed to it has nothing left to give.
 */
#include "win32/FolderListing.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using win32::FolderListing;

namespace {

class FolderListingTest : public test_support::TempDirTest {
  protected:
    int open_folder() { return ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    // Every name of the listing with its kind as kind_of() tells it.
    static std::map<std::string, FolderListing::Kind> names(FolderListing& listing) {
        std::map<std::string, FolderListing::Kind> found;
        FolderListing::Entry entry;
        while (listing.next(entry))
            found[entry.name] = listing.kind_of(entry);
        // next() returning false only ends the loop; an error() of 0 tells that this was the end
        // and not a failed read.
        EXPECT_EQ(listing.error(), 0);
        return found;
    }
};

TEST_F(FolderListingTest, GivesEveryNameWithItsKind) {
    std::ofstream(m_dir / "file") << "x";
    fs::create_directory(m_dir / "folder");
    // The link leads to a folder, so a kind taken from its target would come out as Folder instead
    // of Link.
    fs::create_symlink("folder", m_dir / "link");
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);

    FolderListing listing(open_folder());
    ASSERT_TRUE(listing.valid());
    using Kind = FolderListing::Kind;
    const std::map<std::string, Kind> expected = {
        {".", Kind::Folder},      {"..", Kind::Folder}, {"file", Kind::File},
        {"folder", Kind::Folder}, {"link", Kind::Link}, {"fifo", Kind::Other},
    };
    EXPECT_EQ(names(listing), expected);
    FolderListing::Entry entry;
    EXPECT_FALSE(listing.next(entry)); // stays at its end
}

TEST_F(FolderListingTest, ListingsOfOneFolderKeepTheirOwnPlaces) {
    std::ofstream(m_dir / "a") << "";
    std::ofstream(m_dir / "b") << "";
    int folder = open_folder();
    FolderListing first = FolderListing::of(folder);
    FolderListing::Entry entry;
    // Moves the first listing off its start before the second exists; a place shared between them
    // would spoil one of the two counts.
    ASSERT_TRUE(first.next(entry));
    FolderListing second = FolderListing::of(folder);
    EXPECT_EQ(names(second).size(), 4u);
    // Starts at 1 for the entry already read: the three left of ".", "..", "a" and "b" bring it to
    // 4.
    std::size_t rest = 1;
    while (first.next(entry))
        ++rest;
    EXPECT_EQ(rest, 4u);
    // The caller's descriptor is its own: still open.
    EXPECT_NE(fcntl(folder, F_GETFD), -1);
    close(folder);
}

TEST_F(FolderListingTest, WhatCannotBeListedIsNotValidAndHoldsNoDescriptor) {
    std::ofstream(m_dir / "file") << "x";
    int file = ::open((m_dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    FolderListing of_file(file);
    EXPECT_FALSE(of_file.valid());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(fcntl(file, F_GETFD), -1); // taken over, and closed

    // Clears the ENOTDIR from above, so that the EBADF below comes from the calls with -1.
    errno = 0;
    EXPECT_FALSE(FolderListing(-1).valid());
    EXPECT_FALSE(FolderListing::of(-1).valid());
    EXPECT_EQ(errno, EBADF);

    FolderListing moved(open_folder());
    FolderListing target = std::move(moved);
    EXPECT_TRUE(target.valid());
    EXPECT_FALSE(moved.valid()); // NOLINT(bugprone-use-after-move): a moved-from listing is empty
}

} // namespace
