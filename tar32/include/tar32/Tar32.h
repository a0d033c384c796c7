/* The archiver library's C interface: seven entry points, the two records they fill, and the
 * result codes. The entry points may be called on any thread; none lets an exception out. Tar
 * sends its progress notifications with SendMessageW from the thread that called it, so when
 * that is not the owner window's thread, the window's thread must go on handling its messages
 * until Tar returns (the program runs Tar and the listing on a thread of its own while the
 * window's thread runs its event loop). Text is NUL-terminated UTF-8 (the system's ANSI code
 * page).
 *
 * Command lines given to Tar (words separated by blanks; a word that begins with a double quote
 * runs to the next lone double quote, and a doubled quote inside it stands for one; a quoted word
 * is always an operand, even when it begins with '-'):
 *   pack:    -c [-z] [--display-dialog=N] "ARCHIVE" "BASE/" PATTERN...
 *            PATTERN "*.*" or "*" packs everything under BASE; any other operand names one entry
 *            relative to BASE. Without -z the archive is an uncompressed tar.
 *   extract: -x [-z] [--display-dialog=N] "ARCHIVE" "DEST/"
 *            The format is recognised by content; -z is accepted and changes nothing. Read:
 *            tar (plain or compressed with gzip, bzip2, compress, xz, lzma, lzip, zstd or
 *            lz4), a single file compressed with one of them, cpio (plain or compressed), zip,
 *            7z, RAR and ISO 9660. Every entry of every format meets the same rules: nothing is
 *            written outside DEST, no link leads out of it; in zip, 7z and RAR a backslash
 *            separates folders and a drive letter makes a name absolute; an encrypted entry is
 *            a TAR32_ERROR_FORMAT failure and nothing of it is written.
 * --display-dialog=N is accepted for any decimal N; the library never shows a dialog.
 */
#ifndef TAR32_TAR32_H
#define TAR32_TAR32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAR32_API __attribute__((visibility("default")))

typedef void* TAR32_HWND;    /* owner window handle, pointer-sized */
typedef uint32_t TAR32_HARC; /* open archive handle; 0 = none */

/* Name of the registered window message that carries progress notifications. */
#define TAR32_PROGRESS_MESSAGE "wm_arcextract"
/* First message parameter of a progress notification; the second is a TArcProgressInfo*. */
#define TAR32_PROGRESS_WRITE 1

/* Results of Tar: 0 for success, otherwise the kind of the first failure met. */
#define TAR32_OK 0
#define TAR32_ERROR_COMMAND_LINE 1 /* unknown switch, missing operand, unclosed quote, ... */
#define TAR32_ERROR_ARCHIVE_OPEN 2 /* the archive cannot be opened or read */
#define TAR32_ERROR_FORMAT 3       /* the archive is not in a format this library reads */
#define TAR32_ERROR_DATA 4         /* corrupt or truncated archive data, bad checksum */
#define TAR32_ERROR_REFUSED 5      /* an entry was refused as unsafe; the others extracted */
#define TAR32_ERROR_WRITE 6        /* a file, folder or the archive could not be written */
#define TAR32_ERROR_SOURCE 7       /* packing: a source file or folder cannot be read */
#define TAR32_ERROR_WARNING 8      /* a warning on one entry (e.g. a name not convertible) */
#define TAR32_ERROR_INTERNAL 9     /* out of memory or another unexpected failure */
#define TAR32_ERROR_CANCELLED 11   /* stopped at the owner window's request (see below) */
/* Not 0, yet no failure: the command completed and wrote everything but the entries its report
 * lists as left out, each with its reason: when extracting, symbolic links that would lead
 * outside the destination (not made) and devices, FIFOs and sockets (not created); when
 * packing, source files and folders that cannot be read or that vanished while packed (the
 * archive holds everything else). Any failure takes precedence. */
#define TAR32_LEFT_OUT 10

/* Results of TarFindFirst and TarFindNext: 0 when the record holds an entry, otherwise: */
#define TAR32_FIND_END (-1)        /* no (more) entries */
#define TAR32_FIND_BAD_HANDLE (-2) /* the handle names no open archive */
#define TAR32_FIND_ERROR (-3)      /* corrupt or unreadable archive: the enumeration ends */

/* The most memory that one decoder may take for its dictionary, window, model or buffered
 * stream, in every format and filter. A stream that declares more (where its format says how
 * much it needs) is refused before it is decoded, with TAR32_ERROR_DATA and a report that says
 * how much it needed; real archives stay far below it (xz -9 needs 65 MiB to decompress). */
#define TAR32_MEMORY_BUDGET ((uint64_t)256 << 20)

/* Mode for TarOpenArchive; every mode opens the archive for reading. */
#define TAR32_OPEN_READ 256

#pragma pack(push, 1)
/* One archive entry, as TarFindFirst and TarFindNext fill it (558 bytes). */
typedef struct TArcEntryInfo {
    uint32_t OriginalSize; /* bytes 0-3: unpacked size; 0xFFFFFFFF for 4 GiB or more */
    uint64_t Size64;       /* bytes 4-11: unpacked size in full (0 for all but files) */
    int64_t ModifiedTime;  /* bytes 12-19: modification time, seconds since 1970 (UTC) */
    uint32_t Mode;         /* bytes 20-23: type and permission bits as in st_mode */
    uint32_t Reserved;     /* bytes 24-27: 0 */
    char FileName[530];    /* bytes 28-557: name in the archive, UTF-8, NUL-terminated, cut */
} TArcEntryInfo;

/* Stopping a command. The owner window's answer to a progress notification (the result of its
 * window procedure for "wm_arcextract") asks the running Tar to stop when it is not 0. While a
 * command runs, notifications come about 30 times a second (with WriteSize 0 while it goes
 * through entries without data), and the stop is looked for at each entry and each piece of
 * data: the command ends soon, removes what it was writing (the pack's temporary archive, the
 * extraction's file in flight), keeps an older archive as it was and every file already
 * complete, and returns TAR32_ERROR_CANCELLED with "cancelled" in its report. A listing is
 * stopped by TarCloseArchive, from any thread: a TarFindFirst or TarFindNext running on the
 * handle then ends soon with TAR32_FIND_END. */

/* The record whose address a progress notification carries. */
typedef struct TArcProgressInfo {
    uint32_t Kind;      /* bytes 0-3: 1 while packing, 2 while extracting */
    uint32_t WriteSize; /* bytes 4-7: file bytes written since the previous notification */
} TArcProgressInfo;
#pragma pack(pop)

#define TAR32_PROGRESS_PACK 1
#define TAR32_PROGRESS_EXTRACT 2

#ifdef __cplusplus
static_assert(sizeof(TArcEntryInfo) == 558, "TArcEntryInfo is 558 bytes");
static_assert(sizeof(TArcProgressInfo) >= 8, "WriteSize lies at bytes 4-7");
#endif

/* Size of the output buffer that callers give to Tar. */
#define TAR32_OUTPUT_SIZE 8192

/* Runs one command; returns when it has finished, with a TAR32_* result.
 *   window:       in, unused (progress goes to the window of TarSetOwnerWindow).
 *   command_line: in, NUL-terminated UTF-8, borrowed for the call.
 *   output:       out, caller's buffer of `size` bytes; receives a NUL-terminated report, cut to
 *                 size - 1 bytes; may be null when size is 0.
 *   size:         in, 32-bit byte count of `output`. */
TAR32_API int32_t Tar(TAR32_HWND window, const char* command_line, char* output, uint32_t size);
/* Opens an archive for listing; returns a new non-zero handle, or 0 when the file cannot be read
 * or is not an archive that Tar -x reads.
 *   window:       in, unused.
 *   archive_path: in, NUL-terminated UTF-8 path, borrowed for the call.
 *   mode:         in, 32-bit; any value opens for reading (TAR32_OPEN_READ). */
TAR32_API TAR32_HARC TarOpenArchive(TAR32_HWND window, const char* archive_path, uint32_t mode);
/* Closes a handle; 0, or TAR32_FIND_BAD_HANDLE for a handle that is not open. Calls on one handle
 * from several threads run one at a time; a close made while another call on the handle runs
 * takes the handle away at once (later calls get TAR32_FIND_BAD_HANDLE), and what the handle
 * holds goes once that call has returned.
 *   archive:      in, 32-bit handle from TarOpenArchive; invalid afterwards. */
TAR32_API int32_t TarCloseArchive(TAR32_HARC archive);
/* Starts (or restarts) the enumeration at the archive's first entry; 0 with `entry` filled, or
 * a negative TAR32_FIND_* result.
 *   archive:      in, 32-bit handle.
 *   pattern:      in, NUL-terminated UTF-8; "*.*" and "*" select every entry, any other text is
 *                 a shell wildcard matched against the whole name; null selects every entry.
 *   entry:        out, caller's 558-byte record, written only when the result is 0. */
TAR32_API int32_t TarFindFirst(TAR32_HARC archive, const char* pattern, TArcEntryInfo* entry);
/* The next entry that the pattern of TarFindFirst selects; results as TarFindFirst. Before any
 * TarFindFirst on the handle: TAR32_FIND_END.
 *   archive:      in, 32-bit handle.
 *   entry:        out, caller's 558-byte record. */
TAR32_API int32_t TarFindNext(TAR32_HARC archive, TArcEntryInfo* entry);
/* Names the window that receives progress notifications from now on; null: none. Returns 0.
 *   window:       in, pointer-sized handle, not owned. */
TAR32_API int32_t TarSetOwnerWindow(TAR32_HWND window);
/* Withdraws the owner window: no notifications from now on. Returns 0. */
TAR32_API int32_t TarClearOwnerWindow(void);

/* The types of the seven entry points, for callers that resolve them at run time. */
typedef int32_t (*TAR32_TAR)(TAR32_HWND, const char*, char*, uint32_t);
typedef TAR32_HARC (*TAR32_OPEN_ARCHIVE)(TAR32_HWND, const char*, uint32_t);
typedef int32_t (*TAR32_CLOSE_ARCHIVE)(TAR32_HARC);
typedef int32_t (*TAR32_FIND_FIRST)(TAR32_HARC, const char*, TArcEntryInfo*);
typedef int32_t (*TAR32_FIND_NEXT)(TAR32_HARC, TArcEntryInfo*);
typedef int32_t (*TAR32_SET_OWNER_WINDOW)(TAR32_HWND);
typedef int32_t (*TAR32_CLEAR_OWNER_WINDOW)(void);

#ifdef __cplusplus
}
#endif

#endif
