// The immediate-mode drawing layer's context type and public enumerations.
// Enough for code that only carries a context around; the records and the
// functions are in oldskool_graphics.h.
#pragma once

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OldskoolContext OldskoolContext;

// Primitive types. As a context state, OS_IDLE means no primitive is open.
// The drawing calls take only OS_TRIANGLES: OS_POINTS and OS_LINES are
// declared but stop at an assertion.
enum {
    OS_IDLE = 0,
    OS_POINTS = 1,
    OS_LINES = 2,
    OS_TRIANGLES = 3,
};

// Element types. Client arrays take only OS_FLOAT; index lists of
// osDrawElements take OS_UNSIGNED_BYTE, OS_UNSIGNED_SHORT and
// OS_UNSIGNED_INT. Any other type stops at an assertion.
enum {
    OS_FLOAT = 0,
    OS_UNSIGNED_BYTE = 1,
    OS_UNSIGNED_SHORT = 2,
    OS_UNSIGNED_INT = 3,
    OS_BYTE = 4,
    OS_SHORT = 5,
    OS_INT = 6,
};

#ifdef __cplusplus
}
#endif
