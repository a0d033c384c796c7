#include "Umask.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tar32 {

uint32_t process_umask() {
    // Read without changing it: umask() would set it process-wide for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
    return 022;
}

} // namespace tar32
