// gzip-bench: decodes a gzip file to nowhere with one of the library's gzip readers, for timing.
//   gzip-bench serial FILE              GzipReader (ISA-L on a thread of its own)
//   gzip-bench parallel FILE [THREADS]  ParallelGzipReader (0 or none: the usable cores)
//   gzip-bench pays SIZE                whether parallel_gzip_pays(SIZE) on this machine
// Prints one line: the decoded bytes, the seconds from opening to the last byte, and for the
// parallel reader how its output came about; exit status 0 only when the stream was sound.
#include "GzipReader.h"
#include "ParallelGzipReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using tar32::codec::GzipReader;
using tar32::codec::ParallelGzipReader;

int usage() {
    std::fprintf(stderr, "usage: gzip-bench serial FILE | parallel FILE [THREADS] | pays SIZE\n");
    return 2;
}

template <typename Reader> int decode(Reader& reader, Clock::time_point start, const char* extra) {
    unsigned long long bytes = 0;
    for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
        bytes += piece.size();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bytes %llu seconds %.4f%s\n", bytes, seconds, extra);
    if (reader.failed()) {
        std::fprintf(stderr, "gzip-bench: %s\n", reader.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    if (mode == "pays") {
        std::printf("%d\n", tar32::codec::parallel_gzip_pays(std::strtoull(argv[2], nullptr, 10)));
        return 0;
    }
    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const Clock::time_point start = Clock::now();
    if (mode == "serial") {
        std::uint64_t at = 0;
        GzipReader reader([&](std::uint8_t* buffer, std::size_t want) -> long {
            ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
            if (n > 0)
                at += static_cast<std::uint64_t>(n);
            return n;
        });
        return decode(reader, start, "");
    }
    if (mode == "parallel") {
        ParallelGzipReader::Options options;
        options.threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
        ParallelGzipReader reader(fd, size, options);
        unsigned long long bytes = 0;
        for (auto piece = reader.next(); !piece.empty(); piece = reader.next())
            bytes += piece.size();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto& statistics = reader.statistics();
        std::printf(
            "bytes %llu seconds %.4f chunks %zu from_chunks %llu with_marks %llu here %llu\n",
            bytes, seconds, statistics.chunks_taken,
            static_cast<unsigned long long>(statistics.bytes_from_chunks),
            static_cast<unsigned long long>(statistics.bytes_with_marks),
            static_cast<unsigned long long>(statistics.bytes_inflated_here));
        if (reader.failed()) {
            std::fprintf(stderr, "gzip-bench: %s\n", reader.error().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
