// The seven entry points of the archiver library.
//
// How data flows. Tar parses its command line once (CommandLine) and runs pack or extract.
// Packing (Pack) walks the base folder in archive order on a thread of its own (on the calling
// thread where there are 2 cores or fewer: ReadAhead); reader threads take each entry's status,
// read the small files and make each entry's tar bytes, an ordinary entry's header themselves
// (PlainHeader), any other with a restricted pax writer of their own (EntryComposer); the
// calling thread hands those bytes on in order to an ArchiveSink, and writes large files and
// the later names of hard links through its own writer. A file with fewer blocks than its size
// needs is mapped with SEEK_DATA and SEEK_HOLE (FileData) and written as a sparse entry (pax,
// GNU.sparse 1.0): only its data regions are read, and its holes pass through the tar writer
// as lengths it skips. The sink compresses the stream into a temporary file beside the
// archive, renamed over it when complete. gzip is deflated in parallel on every core
// (codec/GzipWriter): blocks of 512 KiB joined into one member (a block that libdeflate codes
// better becomes a member of its own); in flight, a block for each core and as many again (2
// to 16).
// Extracting opens a ByteSource (the archive's uncompressed stream: codec/GzipReader for gzip
// and Decoders for xz, lzma, lzip, zstd and lz4, each decoding ahead on a thread of its own;
// for bzip2 codec/ParallelBzip2Reader, which decodes a file's blocks on every core, or
// codec/Bzip2Reader where it has too few; libarchive's filter for compress, on the calling
// thread),
// looks at its first block, and feeds libarchive's tar or cpio reader through its read
// callback, or copies a single compressed file. The formats read from the file itself
// (ArchiveFormats): zip by the library's own reader (ZipReader, with ZipDirectory and
// ZipDecoders), 7z, RAR and ISO 9660 by libarchive, a 7z's catalog read first
// (SevenZipCatalog) for its exact names and what its folders need. Extraction (Extract) takes
// the entries through ArchiveInput whatever reads them. Every write goes through Destination,
// which walks paths without following links (a link's target is checked by LinkTarget) and
// renames complete files into place; the command claims the destination, as a pack claims the
// archive's folder, so that what a killed command left is swept by the next (TempFiles).
// Memory does not grow with the archive's size: the compressor, the read-ahead and the
// decoders hold a bounded number of blocks and chunks, and every decoder's dictionary, window
// or model is held to TAR32_MEMORY_BUDGET, checked against what the stream declares.
//
// Buffers. Every text argument is borrowed for the call. Tar's output buffer is the caller's;
// the report is built inside and copied, cut, into it before Tar returns. Listing records are
// the caller's and are written only when a result is 0.
//
// Progress. The owner window named by TarSetOwnerWindow gets "wm_arcextract" notifications,
// sent synchronously on the calling thread, coalesced to about 30 a second, the last one
// before Tar returns; their WriteSize values add up to the file bytes of the command. An
// answer that is not 0 stops the command (Progress::stopped), looked for at each entry and each
// piece of data, and by the read callbacks libarchive reads through (ArchiveInput::set_stop).
//
// Process-wide state: the owner window (Progress.cpp) and the table of open archives
// (Listing.cpp). No entry point lets an exception out.
#include "tar32/Tar32.h"

#include "CommandLine.h"
#include "Extract.h"
#include "FileSizeSignal.h"
#include "Listing.h"
#include "Locale.h"
#include "Pack.h"
#include "Progress.h"
#include "Report.h"
#include "Say.h"

#include <exception>
#include <new>

namespace {

void run(const char* command_line, tar32::Report& report) {
    if (command_line == nullptr) {
        report.fail(TAR32_ERROR_COMMAND_LINE, tar32::say("no command line"));
        return;
    }
    auto parsed = tar32::parse_command_line(command_line);
    if (!parsed) {
        report.fail(TAR32_ERROR_COMMAND_LINE,
                    tar32::say("bad command line: %1", parsed.failure().message));
        return;
    }
    const auto& options = *parsed;
    if (options.mode == tar32::Mode::Pack)
        tar32::run_pack(options, report);
    else
        tar32::run_extract(options, report);
}

} // namespace

extern "C" {

TAR32_API int32_t Tar(TAR32_HWND, const char* command_line, char* output, uint32_t size) {
    tar32::Report report;
    try {
        tar32::FileSizeSignalIgnored file_size_signal;
        run(command_line, report);
    } catch (const std::bad_alloc&) {
        report.fail(TAR32_ERROR_INTERNAL, tar32::say("out of memory"));
    } catch (const std::exception& error) {
        report.fail(TAR32_ERROR_INTERNAL, tar32::say("internal error: %1", error.what()));
    } catch (...) {
        report.fail(TAR32_ERROR_INTERNAL, tar32::say("internal error"));
    }
    try {
        report.copy_to(output, size);
    } catch (...) {
        if (output != nullptr && size > 0)
            output[0] = '\0';
    }
    return report.result();
}

TAR32_API TAR32_HARC TarOpenArchive(TAR32_HWND, const char* archive_path, uint32_t) {
    if (archive_path == nullptr)
        return 0;
    try {
        tar32::ScopedLocale locale(tar32::NameLocale::Bytes);
        return tar32::open_listing(archive_path);
    } catch (...) {
        return 0;
    }
}

TAR32_API int32_t TarCloseArchive(TAR32_HARC archive) {
    try {
        return tar32::close_listing(archive);
    } catch (...) {
        return TAR32_FIND_ERROR;
    }
}

TAR32_API int32_t TarFindFirst(TAR32_HARC archive, const char* pattern, TArcEntryInfo* entry) {
    try {
        tar32::ScopedLocale locale(tar32::NameLocale::Bytes);
        return tar32::find_first(archive, pattern, entry);
    } catch (...) {
        return TAR32_FIND_ERROR;
    }
}

TAR32_API int32_t TarFindNext(TAR32_HARC archive, TArcEntryInfo* entry) {
    try {
        tar32::ScopedLocale locale(tar32::NameLocale::Bytes);
        return tar32::find_next(archive, entry);
    } catch (...) {
        return TAR32_FIND_ERROR;
    }
}

TAR32_API int32_t TarSetOwnerWindow(TAR32_HWND window) {
    tar32::set_owner_window(window);
    return 0;
}

TAR32_API int32_t TarClearOwnerWindow(void) {
    tar32::set_owner_window(nullptr);
    return 0;
}
}
