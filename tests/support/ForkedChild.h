// A test whose child process, forked from this threaded test program, takes a lock or
// allocates: the thread sanitizer's runtime can deadlock there for good (its own locks, held by
// another thread at the fork, are not all taken across it), so such tests are left to the
// other builds, which run them all.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_A_FORKED_CHILD_MAY_HANG()                                                       \
    GTEST_SKIP() << "a child forked under the thread sanitizer may deadlock in its runtime"
#else
#define SKIP_WHERE_A_FORKED_CHILD_MAY_HANG() static_cast<void>(0)
#endif
