// Times the bzip2 readers on one file: reads it whole `--repeat` times with Bzip2Reader
// (--serial) or ParallelBzip2Reader on `--threads` threads (0: every usable core), and prints
// the seconds of the fastest run, the data's size, and with --check a checksum of them
// (FNV-1a, 0 without), so that the readers' results can be compared. The checksum is taken on
// the reading thread, a byte at a time: a run with it times that too.
//
//     bzip2-bench [--serial | --threads N] [--repeat N] [--read SIZE] [--check] FILE
#include "Bzip2Reader.h"
#include "ParallelBzip2Reader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Options {
    bool serial = false;
    unsigned threads = 0;
    int repeat = 1;
    std::size_t read_size = 1 << 16;
    bool check = false;
    const char* file = nullptr;
};

struct Run {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 0;
    std::string error;
};

template <class Reader> Run drain(Reader& reader, const Options& options) {
    std::vector<std::uint8_t> buffer(options.read_size);
    Run run;
    run.hash = options.check ? 1469598103934665603ull : 0;
    long n;
    while ((n = reader.read(buffer.data(), buffer.size())) > 0) {
        for (long i = 0; options.check && i < n; ++i)
            run.hash = (run.hash ^ buffer[static_cast<std::size_t>(i)]) * 1099511628211ull;
        run.bytes += static_cast<std::uint64_t>(n);
    }
    run.error = reader.failed() ? reader.error() : "";
    return run;
}

Run read_once(const Options& options, int fd, std::uint64_t size) {
    const auto start = std::chrono::steady_clock::now();
    Run run;
    if (options.serial) {
        std::uint64_t offset = 0;
        tar32::codec::Bzip2Reader reader([&](std::uint8_t* buffer, std::size_t room) {
            ssize_t got = pread(fd, buffer, room, static_cast<off_t>(offset));
            offset += got > 0 ? static_cast<std::uint64_t>(got) : 0;
            return static_cast<long>(got);
        });
        run = drain(reader, options);
    } else {
        tar32::codec::ParallelBzip2Reader reader(fd, size, options.threads);
        run = drain(reader, options);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--serial")
            options.serial = true;
        else if (arg == "--check")
            options.check = true;
        else if (arg == "--threads" && has_value)
            options.threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (arg == "--repeat" && has_value)
            options.repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--read" && has_value)
            options.read_size = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        else if (!options.file && arg[0] != '-')
            options.file = argv[i];
        else
            return false;
    }
    return options.file != nullptr;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: bzip2-bench [--serial | --threads N] [--repeat N] "
                             "[--read SIZE] [--check] FILE\n");
        return 2;
    }
    int fd = open(options.file, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::perror(options.file);
        return 1;
    }
    Run best;
    for (int i = 0; i < options.repeat; ++i) {
        Run run = read_once(options, fd, static_cast<std::uint64_t>(status.st_size));
        if (i == 0 || run.seconds < best.seconds)
            best = run;
    }
    std::printf("%.6f %llu %016llx %s\n", best.seconds, static_cast<unsigned long long>(best.bytes),
                static_cast<unsigned long long>(best.hash),
                best.error.empty() ? "ok" : ("error: " + best.error).c_str());
    close(fd);
    return best.error.empty() ? 0 : 1;
}
