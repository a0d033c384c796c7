/* The archiver library's C interface: seven entry points, the two records they fill, and the
 * result codes. Every entry point is called on the owner window's thread; none lets an exception
 * out. Text is NUL-terminated UTF-8 (the system's ANSI code page).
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

#pragma pack(push, 1)
/* One archive entry, as TarFindFirst and TarFindNext fill it (558 bytes). */
typedef struct TArcEntryInfo {
    uint32_t OriginalSize; /* bytes 0-3: unpacked size; 0xFFFFFFFF for 4 GiB or more */
    uint8_t Reserved[554]; /* bytes 4-557: see the library's documentation of the layout */
} TArcEntryInfo;

/* The record whose address a progress notification carries. */
typedef struct TArcProgressInfo {
    uint32_t Kind;      /* bytes 0-3: what the notification is about */
    uint32_t WriteSize; /* bytes 4-7: file bytes written since the previous notification */
} TArcProgressInfo;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TArcEntryInfo) == 558, "TArcEntryInfo is 558 bytes");
static_assert(sizeof(TArcProgressInfo) >= 8, "WriteSize lies at bytes 4-7");
#endif

/* Size of the output buffer that callers give to Tar. */
#define TAR32_OUTPUT_SIZE 8192

TAR32_API int32_t Tar(TAR32_HWND window, const char* command_line, char* output, uint32_t size);
TAR32_API TAR32_HARC TarOpenArchive(TAR32_HWND window, const char* archive_path, uint32_t mode);
TAR32_API int32_t TarCloseArchive(TAR32_HARC archive);
TAR32_API int32_t TarFindFirst(TAR32_HARC archive, const char* pattern, TArcEntryInfo* entry);
TAR32_API int32_t TarFindNext(TAR32_HARC archive, TArcEntryInfo* entry);
TAR32_API int32_t TarSetOwnerWindow(TAR32_HWND window);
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
