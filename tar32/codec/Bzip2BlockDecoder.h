// One block of a bzip2 file decoded on its own by libbz2, so that the blocks of a stream can
// be decoded on several threads at once. A block's bits, which may begin at any bit of the
// file, are given to libbz2 as a stream of their own: a stream header with the stream's level,
// a small block of our own that ends on the same bit offset as the block's start (so that the
// file's bytes go in unshifted, and the file's end stays a byte boundary), the block's bits up
// to where the next magic was found, and a stream end whose combined CRC is that of the two
// blocks. libbz2 then checks the block's CRC, and decodes exactly what it would decode in the
// whole stream: a block depends on nothing before it.
//
// The piece's end is only where the next magic was found, which may lie inside the block (a
// false start): the outcome says whether the bits up to that end settle what the block is.
// libbz2 takes in a byte only when it needs a bit of it, so the bytes it has taken tell
// whether its verdict rests on the file's bits alone, or also on the stream end added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tar32::codec {

class Bzip2BlockDecoder {
  public:
    enum class End {
        Magic,   // the next magic found begins at `end`
        FileEnd, // the file ends at `end`
        Cap,     // `end` lies past the longest block an encoder can write at this level
    };
    struct Piece {
        std::uint64_t begin = 0; // the bit where the block's magic begins
        std::uint64_t end = 0;   // the bit after the piece's last one
        End kind = End::FileEnd;
        int level = 9; // the stream's block size, in units of 100 000 bytes
    };
    enum class Outcome {
        Whole,       // the block, checked, ends exactly at `end`: data() holds all of it
        ThenCorrupt, // the block, checked, ends before `end`, and no magic follows it
        Corrupt,     // the data are no sound block; data() is empty
        CutShort,    // the file ends in the block, or after it (then data() holds it, checked)
        Unsettled,   // the block may run on past `end`, over a false start
        TooLong,     // the block runs past a Cap: no encoder writes such a block
        Large,       // the block, checked, has more data than the room: data() are their start
        OutOfMemory,
        ReadError,
    };

    /// The piece of the block whose magic is at bit `begin`, up to the next magic found at bit
    /// `next` (or, when `next_is_magic` is false, the file's end at `next`), cut to a Cap
    /// where that is further than any block of `level` can reach.
    static Piece piece_between(std::uint64_t begin, std::uint64_t next, bool next_is_magic,
                               std::uint64_t file_bits, int level);
    /// Makes what every decoder shares; throws std::bad_alloc if libbz2 has no memory for it.
    /// Safe to call from several threads; the decoders call it too.
    static void prepare();

    /// Reads `piece` of the bzip2 file `fd` of `file_size` bytes (with pread) when decode()
    /// is called.
    Bzip2BlockDecoder(int fd, std::uint64_t file_size, Piece piece);
    ~Bzip2BlockDecoder();
    Bzip2BlockDecoder(const Bzip2BlockDecoder&) = delete;
    Bzip2BlockDecoder& operator=(const Bzip2BlockDecoder&) = delete;

    /// Reads and decodes the piece, keeping at most `room` bytes of the block's data; where
    /// there are more (Large), the block is decoded to its end all the same and then again,
    /// up to where the room ends, for more(). Once only.
    Outcome decode(std::size_t room);
    /// After Large: the next bytes of the block's data (up to `size`), 0 once they are all
    /// out; outcome() then says how the block ended: Whole, ThenCorrupt or CutShort (or
    /// OutOfMemory, if libbz2 found none the second time).
    std::size_t more(std::uint8_t* buffer, std::size_t size);

    Outcome outcome() const { return m_outcome; }
    const Piece& piece() const { return m_piece; }
    /// The block's data decoded by decode(): all of them but after Large.
    std::span<const std::uint8_t> data() const;
    /// The CRC the block stores (and libbz2 checked, once Whole).
    std::uint32_t crc() const { return m_crc; }

  private:
    struct Stream;
    bool load();
    bool open_stream();
    Outcome run(std::size_t room);
    bool skip_kept();
    void grow(std::size_t capacity);
    Outcome stalled();
    Outcome failed(int status);
    Outcome finish(Outcome outcome);
    void feed_tail();

    int m_fd;
    std::uint64_t m_file_size;
    Piece m_piece;
    std::vector<std::uint8_t> m_input; // the stream given to libbz2
    std::size_t m_file_only = 0;       // its first bytes, which hold none of the end we added
    std::size_t m_lead_output = 0;     // the bytes of our own block, before the block's data
    // The block's data (after our own block's), left uninitialised: only the pages written
    // become resident.
    std::unique_ptr<std::uint8_t[]> m_output;
    std::size_t m_capacity = 0;
    std::size_t m_produced = 0;             // of m_output
    std::uint64_t m_counted = 0;            // the data past the room
    std::uint64_t m_delivered = 0;          // of those, by more()
    std::vector<std::uint8_t> m_scratch;    // where they are decoded
    Outcome m_verdict = Outcome::Unsettled; // how a Large block ends
    std::uint32_t m_crc = 0;
    bool m_fed_tail = false;
    bool m_settled = false; // the block's data began before libbz2 took a byte of the end
    Outcome m_outcome = Outcome::Unsettled;
    std::unique_ptr<Stream> m_stream;
};

} // namespace tar32::codec
