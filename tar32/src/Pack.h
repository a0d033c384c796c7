// Tar -c: a pax tar of everything under the base folder, gzip-compressed with -z, written to a
// temporary file beside the archive and renamed over it only when complete.
#pragma once

#include "CommandLine.h"

namespace tar32 {

class Report;

void run_pack(const Options& options, Report& report);

} // namespace tar32
