/* A module for the loader tests: tells which copy of it was loaded. */
__attribute__((visibility("default"))) const char* stub_where(void) { return STUB_WHERE; }
