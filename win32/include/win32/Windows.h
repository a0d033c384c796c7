// Everything the operating-system layer offers, in one include.
#pragma once

#include "win32/CodePage.h"
#include "win32/Errors.h"
#include "win32/FileFind.h"
#include "win32/Messages.h"
#include "win32/Module.h"
#include "win32/Paths.h"
#include "win32/Types.h"
