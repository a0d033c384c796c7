// The message record that a windowed control's window procedure receives.
#pragma once

#include "win32/Types.h"

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};
