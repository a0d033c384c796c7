// How many threads a pool of the library should start: the project's one count of cores.
#pragma once

#include "workers/Cores.h"

namespace tar32::codec {

using workers::usable_cores;

} // namespace tar32::codec
