/* A module for the loader tests: tells which copy of it was loaded, and marks the process when
 * any copy's code has run at all. */
#include <stdlib.h>

__attribute__((visibility("default"))) const char* stub_where(void) {
    return STUB_WHERE;
}

__attribute__((constructor)) static void mark_loaded(void) {
    setenv("WIN32_STUB_RAN_" STUB_WHERE, "1", 1);
}
