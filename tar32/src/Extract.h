// Tar -x: every entry of the archive into the destination folder, refusing what would land
// outside it, and reading the compressed stream to its end so that damage is always reported.
#pragma once

#include "CommandLine.h"

namespace tar32 {

class Report;

void run_extract(const Options& options, Report& report);

} // namespace tar32
