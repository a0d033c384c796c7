// A bzip2 decompressor on libbz2 that reads every stream of a file of concatenated streams
// (as pbzip2 and `cat` make) and tells a cut stream, corrupt data and trailing garbage apart,
// as the gzip reader does: after the last stream only zeros may follow (tape padding); once a
// zero byte stands where a stream would begin, every byte after it must be zero too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tar32::codec {

class Bzip2Reader {
  public:
    /// Fills `buffer` with up to `size` compressed bytes; returns the count, 0 at the end,
    /// -1 on a read error.
    using Source = std::function<long(std::uint8_t* buffer, std::size_t size)>;

    explicit Bzip2Reader(Source source);
    ~Bzip2Reader();
    Bzip2Reader(const Bzip2Reader&) = delete;
    Bzip2Reader& operator=(const Bzip2Reader&) = delete;

    /// Up to `size` decompressed bytes; 0 at the end of the data (failed() tells whether
    /// trailing garbage ended it), -1 on an error that error() describes.
    long read(std::uint8_t* buffer, std::size_t size);
    bool failed() const { return !m_error.empty(); }
    /// True when the only fault was data other than zeros after the last whole stream.
    bool trailing_garbage() const { return m_trailing_garbage; }
    const std::string& error() const { return m_error; }

  private:
    struct Stream;
    bool fill(std::size_t wanted);
    bool start_stream();
    long fail(std::string message);

    Source m_source;
    std::vector<std::uint8_t> m_input;
    std::size_t m_begin = 0; // unread input: m_input[m_begin, m_end)
    std::size_t m_end = 0;
    bool m_input_ended = false;
    bool m_read_error = false;
    std::unique_ptr<Stream> m_stream; // the stream being decoded, if any
    std::size_t m_streams = 0;
    bool m_done = false;
    bool m_trailing_garbage = false;
    std::string m_error;
};

} // namespace tar32::codec
