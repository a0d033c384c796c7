// The zip reader trusts the central directory, as zip tools do, for names, sizes, CRC-32s and
// types; a local header gives no more than where the data begins. open() reads the directory
// and every local header once (in the file's order, through one buffer), so that the entries'
// spans are known before anything is decoded: spans that overlap are what an overlapping zip
// bomb is made of. Data is decoded through two buffers of 256 KiB whatever an entry's size.
#include "ZipReader.h"

#include "Say.h"
#include "ZipDecoders.h"
#include "ZipDirectory.h"
#include "ZipNames.h"

#include "tar32/Tar32.h"

#include <iconv.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_map>

namespace tar32 {
namespace {

constexpr std::size_t k_buffer_size = 256 * 1024;
constexpr uint32_t k_local_signature = 0x04034b50;
constexpr std::size_t k_local_header_size = 30;
// A data descriptor is at least its CRC-32 and two 32-bit sizes (its signature is optional).
constexpr uint64_t k_least_descriptor = 12;
constexpr std::size_t k_longest_link_target = 4095;
// The place of a local header that lies outside the file.
constexpr uint64_t k_no_offset = UINT64_MAX;

constexpr uint16_t k_flag_encrypted = 1u << 0;
constexpr uint16_t k_flag_descriptor = 1u << 3;
constexpr uint16_t k_flag_strong_encryption = 1u << 6;
constexpr uint16_t k_flag_utf8 = 1u << 11;

constexpr uint16_t k_field_timestamp = 0x5455;    // extended timestamp: UTC times
constexpr uint16_t k_field_unicode_path = 0x7075; // Info-ZIP Unicode Path: a UTF-8 name

constexpr unsigned k_host_unix = 3;
constexpr uint32_t k_dos_read_only = 0x01;
constexpr uint32_t k_dos_folder = 0x10;

// The hosts whose external attributes are DOS attributes: MS-DOS and FAT, OS/2 HPFS, NTFS
// (10 by PKWARE's numbering, 11 by Info-ZIP's), VFAT.
bool has_dos_attributes(unsigned host) {
    return host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
}

uint32_t crc32_of(const void* data, std::size_t size) {
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), size));
}

// A converter of names from one character set to UTF-8.
class NameConverter {
  public:
    explicit NameConverter(const std::string& charset)
        : m_handle(iconv_open("UTF-8", charset.c_str())) {}
    ~NameConverter() {
        if (valid())
            iconv_close(m_handle);
    }
    NameConverter(const NameConverter&) = delete;
    NameConverter& operator=(const NameConverter&) = delete;

    /// The name in UTF-8; none when some of it does not convert.
    std::optional<std::string> convert(const std::string& name) {
        if (!valid())
            return std::nullopt;
        iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
        // One or two bytes in, at most three out.
        std::string out(name.size() * 3, '\0');
        char* in = const_cast<char*>(name.data());
        std::size_t in_left = name.size();
        char* to = out.data();
        std::size_t out_left = out.size();
        if (iconv(m_handle, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1))
            return std::nullopt;
        out.resize(out.size() - out_left);
        return out;
    }

  private:
    bool valid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t m_handle;
};

// The UTF-8 name of the Info-ZIP Unicode Path field, when it belongs to this very name (the
// field carries the CRC-32 of the name it was written with).
std::optional<std::string> unicode_path(const zip::Record& record) {
    std::optional<std::string_view> field = zip::extra_field(record.extra, k_field_unicode_path);
    if (!field || field->size() < 5 || (*field)[0] != 1 ||
        zip::le32(reinterpret_cast<const uint8_t*>(field->data() + 1)) !=
            crc32_of(record.name.data(), record.name.size()))
        return std::nullopt;
    return std::string(field->substr(5));
}

uint32_t mode_of(const zip::Record& record, std::string_view name) {
    const unsigned host = record.made_by >> 8;
    const uint32_t unix_mode = record.external >> 16;
    const bool folder_name = !name.empty() && name.back() == '/';
    uint32_t type = 0;
    uint32_t permissions = 0;
    if (host == k_host_unix && unix_mode != 0) {
        type = unix_mode & S_IFMT;
        permissions = unix_mode & 07777;
    } else {
        const bool dos = has_dos_attributes(host) || host == k_host_unix;
        const bool folder = folder_name || (dos && (record.external & k_dos_folder));
        type = folder ? S_IFDIR : S_IFREG;
        permissions = folder ? 0755 : 0644;
        if (dos && (record.external & k_dos_read_only))
            permissions &= ~0222u;
    }
    if (folder_name)
        type = S_IFDIR;
    else if (type == 0)
        type = S_IFREG;
    return type | permissions;
}

// DOS dates and times as local time. mktime reads the zone's file again on every call when TZ
// is unset, which would be most of a listing's time: it runs once per date and hour, and the
// minutes and seconds are added (zones change their offset on the hour).
class LocalTimes {
  public:
    int64_t at(uint16_t date, uint16_t time) {
        const uint32_t hour = static_cast<uint32_t>(date) << 5 | (time >> 11);
        auto [it, added] = m_hours.try_emplace(hour, 0);
        if (added) {
            std::tm local{};
            local.tm_year = (date >> 9) + 80;
            local.tm_mon = ((date >> 5) & 0x0F) - 1;
            local.tm_mday = date & 0x1F;
            local.tm_hour = time >> 11;
            local.tm_isdst = -1;
            it->second = std::mktime(&local);
        }
        return it->second + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
    }

  private:
    std::unordered_map<uint32_t, int64_t> m_hours; // by date and hour: that hour's first second
};

// The extended timestamp's modification time (UTC) when the entry has one, else its DOS date
// and time, which are local time.
int64_t mtime_of(const zip::Record& record, LocalTimes& times) {
    std::optional<std::string_view> stamp = zip::extra_field(record.extra, k_field_timestamp);
    if (stamp && stamp->size() >= 5 && ((*stamp)[0] & 1))
        return zip::le32(reinterpret_cast<const uint8_t*>(stamp->data() + 1));
    return times.at(record.dos_date, record.dos_time);
}

// Local headers in the order of the file, read through one buffer where they lie close.
class LocalHeaders {
  public:
    explicit LocalHeaders(int fd) : m_fd(fd) {}

    /// The header at `offset`, its first 30 bytes; `next` is where the next one is read, to
    /// read both at once when it is near. Null when the file ends first or cannot be read.
    const uint8_t* at(uint64_t offset, uint64_t next) {
        if (offset >= m_window && offset - m_window + k_local_header_size <= m_size)
            return m_buffer.data() + (offset - m_window);
        const bool near = next > offset && next - offset < k_buffer_size - k_local_header_size;
        m_buffer.resize(near ? k_buffer_size : k_local_header_size);
        m_window = offset;
        m_size = 0;
        while (m_size < m_buffer.size()) {
            ssize_t n = ::pread(m_fd, m_buffer.data() + m_size, m_buffer.size() - m_size,
                                static_cast<off_t>(offset + m_size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            m_size += static_cast<std::size_t>(n);
        }
        return m_size >= k_local_header_size ? m_buffer.data() : nullptr;
    }

  private:
    int m_fd;
    std::vector<uint8_t> m_buffer;
    uint64_t m_window = 0; // where the buffer's first byte lies
    std::size_t m_size = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A record's offset in the file, past the prefix; k_no_offset when a negative shift (bytes
// missing at the start) would put it before the file's start.
uint64_t shifted(uint64_t offset, int64_t shift) {
    if (shift >= 0)
        return saturating_add(offset, static_cast<uint64_t>(shift));
    const uint64_t missing = static_cast<uint64_t>(-(shift + 1)) + 1;
    return offset < missing ? k_no_offset : offset - missing;
}

std::string quoted(const std::string& name) {
    return say("\"%1\"", name);
}

Failure zip_bomb(const std::string& why) {
    return failure(TAR32_ERROR_REFUSED, say("overlapping entries: a zip bomb (%1)", why));
}

} // namespace

ZipReader::ZipReader(int fd) : m_fd(fd), m_entry(archive_entry_new()) {}

ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::open(int fd, const std::string& path) {
    std::unique_ptr<ZipReader> reader(new ZipReader(fd));
    Status read = reader->m_entry ? reader->read_directory()
                                  : Status(failure(TAR32_ERROR_INTERNAL, say("out of memory")));
    if (read)
        read = reader->check_layout();
    if (!read) {
        Failure failed = read.failure();
        failed.message = say("%1: %2", path, failed.message);
        return failed;
    }
    reader->check_ppmd();
    return reader;
}

bool ZipReader::needs_libarchive() const {
    return m_needs_libarchive;
}

const std::vector<ZipReader::OverBudget>& ZipReader::over_budget() const {
    return m_over_budget;
}

const std::string& ZipReader::error() const {
    return m_error;
}

// The records in their order; then the names that are kept as bytes so far are converted
// when all of the directory's unflagged names are Shift-JIS.
Status ZipReader::read_directory() {
    Result<zip::DirectoryPlace> place = zip::find_directory(m_fd);
    if (!place)
        return place.failure();
    m_directory_begin = place->offset;
    m_directory_end = place->offset + place->size;
    // Each record takes 46 bytes at least: a count beyond that is not believed.
    m_entries.reserve(static_cast<std::size_t>(std::min(place->entries, place->size / 46)));
    zip::DirectoryReader directory(m_fd, *place);
    NameCharsetGuess guess;
    LocalTimes times;
    std::vector<std::size_t> raw_names;
    zip::Record record;
    for (;;) {
        Result<bool> more = directory.next(record);
        if (!more)
            return more.failure();
        if (!*more)
            break;
        guess.add(record.flags, record.name);
        if (add_entry(record, place->shift))
            raw_names.push_back(m_entries.size() - 1);
        m_entries.back().mtime = mtime_of(record, times);
    }
    const uint64_t count = m_entries.size();
    // Writers without zip64 give the count of a larger directory in 16 bits.
    if (count != place->entries && (place->zip64 || (count & 0xFFFF) != place->entries))
        return failure(TAR32_ERROR_DATA, say("the central directory holds %1 entries where the end "
                                             "record counts %2 (damaged archive)",
                                             count, place->entries));
    if (std::optional<std::string> charset = guess.charset(); charset && !raw_names.empty()) {
        NameConverter converter(*charset);
        for (std::size_t index : raw_names)
            if (std::optional<std::string> name = converter.convert(m_entries[index].name))
                m_entries[index].name = std::move(*name);
    }
    return {};
}

bool ZipReader::add_entry(const zip::Record& record, int64_t shift) {
    Entry entry;
    bool raw = false;
    if (record.flags & k_flag_utf8) {
        entry.name = record.name;
    } else if (std::optional<std::string> name = unicode_path(record)) {
        entry.name = std::move(*name);
    } else {
        entry.name = record.name;
        raw = true;
    }
    entry.local = shifted(record.local_offset, shift);
    entry.compressed_size = record.compressed_size;
    entry.size = record.size;
    entry.crc = record.crc;
    entry.method = record.method;
    entry.flags = record.flags;
    entry.encrypted = (record.flags & (k_flag_encrypted | k_flag_strong_encryption)) ||
                      record.method == zip::k_method_aes;
    entry.mode = mode_of(record, record.name);
    m_entries.push_back(std::move(entry));
    return raw;
}

// Every entry spans from its local header to the end of its data (and its descriptor); in the
// order of the file, each span must end before the next begins, and none may reach into the
// central directory. A local header that is not there leaves its entry damaged, not the file.
Status ZipReader::check_layout() {
    std::vector<std::size_t> order;
    order.reserve(m_entries.size());
    for (std::size_t index = 0; index < m_entries.size(); ++index)
        if (m_entries[index].local != k_no_offset)
            order.push_back(index);
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return m_entries[a].local < m_entries[b].local;
    });
    LocalHeaders headers(m_fd);
    const Entry* previous = nullptr;
    uint64_t previous_end = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Entry& entry = m_entries[order[k]];
        if (previous && entry.local == previous->local)
            return zip_bomb(say("%1 and %2 share one local header", quoted(previous->name),
                                quoted(entry.name)));
        if (previous && previous_end > entry.local)
            return zip_bomb(say("%1 runs into %2", quoted(previous->name), quoted(entry.name)));
        const uint64_t next = k + 1 < order.size() ? m_entries[order[k + 1]].local : UINT64_MAX;
        const uint8_t* header = headers.at(entry.local, next);
        uint64_t end = saturating_add(entry.local, k_local_header_size);
        if (header && zip::le32(header) == k_local_signature) {
            entry.local_good = true;
            entry.data = end + zip::le16(header + 26) + zip::le16(header + 28);
            end = saturating_add(entry.data, entry.compressed_size);
            if (entry.flags & k_flag_descriptor)
                end = saturating_add(end, k_least_descriptor);
        }
        if (entry.local < m_directory_end && end > m_directory_begin)
            return zip_bomb(say("%1 overlaps the central directory", quoted(entry.name)));
        previous = &entry;
        previous_end = end;
    }
    return {};
}

// libarchive decodes PPMd with a model as large as the stream's header asks for.
void ZipReader::check_ppmd() {
    for (std::size_t index = 0; index < m_entries.size(); ++index) {
        const Entry& entry = m_entries[index];
        if (entry.method != zip::k_method_ppmd || entry.encrypted)
            continue;
        m_needs_libarchive = true;
        uint8_t header[2];
        if (!entry.local_good || entry.compressed_size < 2 ||
            !zip::read_at(m_fd, entry.data, header, 2))
            continue;
        if (uint64_t memory = zip::ppmd_memory(header); memory > TAR32_MEMORY_BUDGET)
            m_over_budget.push_back({index, entry.name, zip::over_budget(memory, "model")});
    }
}

int ZipReader::next_header(archive_entry*& entry) {
    m_error.clear();
    m_refused = false;
    m_decoder.reset();
    m_state = DataState::Idle;
    if (m_next == m_entries.size()) {
        m_current = nullptr;
        return ARCHIVE_EOF;
    }
    m_current = &m_entries[m_next++];
    const Entry& current = *m_current;
    entry = m_entry.get();
    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, current.name.c_str());
    archive_entry_set_mode(entry, current.mode);
    archive_entry_set_size(entry, S_ISDIR(current.mode) ? 0 : static_cast<int64_t>(current.size));
    archive_entry_set_mtime(entry, current.mtime, 0);
    if (current.encrypted)
        archive_entry_set_is_data_encrypted(entry, 1);
    if (!current.local_good)
        return fail_entry(say("its local header is missing or damaged (damaged archive)"));
    if (S_ISLNK(current.mode) && !current.encrypted)
        return read_link_target(entry);
    return ARCHIVE_OK;
}

int ZipReader::fail_entry(std::string reason) {
    m_error = std::move(reason);
    m_state = DataState::Failed;
    m_decoder.reset();
    return ARCHIVE_FAILED;
}

// A link's target is its data, decoded as a file's would be (size and CRC-32 checked).
int ZipReader::read_link_target(archive_entry* entry) {
    if (m_current->size > k_longest_link_target)
        return fail_entry(say("its link target is longer than %1 bytes", k_longest_link_target));
    std::string target;
    for (;;) {
        Result<std::size_t> block = next_block();
        if (!block)
            return fail_entry(say("its link target cannot be read: %1", block.failure().message));
        if (*block == 0)
            break;
        target.append(reinterpret_cast<const char*>(m_out.data()), *block);
    }
    if (target.find('\0') != std::string::npos)
        return fail_entry(say("its link target holds a NUL byte (damaged archive)"));
    archive_entry_copy_symlink(entry, target.c_str());
    m_state = DataState::Done;
    return ARCHIVE_OK;
}

int ZipReader::read_data_block(const void*& block, std::size_t& size, int64_t& offset) {
    block = nullptr;
    size = 0;
    offset = m_state == DataState::Idle ? 0 : static_cast<int64_t>(m_given);
    if (m_state == DataState::Failed)
        return ARCHIVE_FAILED;
    if (!m_current || m_state == DataState::Done || !S_ISREG(m_current->mode))
        return ARCHIVE_EOF;
    Result<std::size_t> produced = next_block();
    if (!produced)
        return fail_entry(produced.failure().message);
    if (*produced == 0) {
        m_state = DataState::Done;
        m_decoder.reset();
        return ARCHIVE_EOF;
    }
    block = m_out.data();
    size = *produced;
    offset = static_cast<int64_t>(m_given - size);
    return ARCHIVE_OK;
}

Status ZipReader::start_data() {
    const Entry& entry = *m_current;
    if (entry.encrypted)
        return failure(TAR32_ERROR_FORMAT, say("encrypted; this library reads no passwords"));
    if (!entry.local_good)
        return failure(TAR32_ERROR_DATA, say("its local header is missing or damaged"));
    Result<std::unique_ptr<zip::Decoder>> decoder =
        zip::make_decoder(entry.method, entry.flags, entry.size);
    if (!decoder)
        return decoder.failure();
    m_decoder = std::move(*decoder);
    m_in.resize(k_buffer_size);
    m_out.resize(k_buffer_size);
    m_read = m_given = 0;
    m_crc = 0;
    m_ended = m_starved = false;
    m_in_at = m_in_end = 0;
    m_state = DataState::Reading;
    return {};
}

// Up to a buffer of decoded data; 0 once the stream ended and its size and CRC-32 are right.
Result<std::size_t> ZipReader::next_block() {
    if (m_state != DataState::Reading) {
        if (Status started = start_data(); !started)
            return started.failure();
    }
    const Entry& entry = *m_current;
    uint8_t* out = m_out.data();
    std::size_t room = m_out.size();
    while (room > 0 && !m_ended) {
        if (Status filled = fill_input(); !filled)
            return filled.failure();
        const uint8_t* in = m_in.data() + m_in_at;
        std::size_t in_size = m_in_end - m_in_at;
        const std::size_t in_before = in_size;
        const std::size_t room_before = room;
        const bool last = m_read == entry.compressed_size;
        Result<zip::Step> step = m_decoder->decode(in, in_size, out, room, last);
        if (!step) {
            m_refused = step.failure().error == ENOMEM; // the decoders' mark of a refusal
            return step.failure();
        }
        m_in_at = static_cast<std::size_t>(in - m_in.data());
        if (*step == zip::Step::End) {
            m_ended = true;
        } else if (in_size == in_before && room == room_before) {
            if (last || m_in_end - m_in_at == m_in.size())
                return failure(TAR32_ERROR_DATA, say("its data ends before its compressed stream "
                                                     "does (damaged or truncated archive)"));
            m_starved = true;
        }
    }
    const std::size_t produced = m_out.size() - room;
    if (produced > entry.size - m_given)
        return failure(TAR32_ERROR_DATA, say("it decodes to more than the %1 bytes its directory "
                                             "entry declares (a zip bomb?)",
                                             entry.size));
    m_crc = static_cast<uint32_t>(crc32_z(m_crc, m_out.data(), produced));
    m_given += produced;
    if (produced == 0) {
        if (Status checked = check_end(); !checked)
            return checked.failure();
    }
    return produced;
}

Status ZipReader::check_end() const {
    const Entry& entry = *m_current;
    if (m_given != entry.size)
        return failure(TAR32_ERROR_DATA, say("it decodes to %1 bytes, fewer than the %2 its "
                                             "directory entry declares (damaged archive)",
                                             m_given, entry.size));
    if (m_crc != entry.crc)
        return failure(TAR32_ERROR_DATA, say("CRC-32 mismatch (damaged data)"));
    return {};
}

// The decoder gets all that is left of the entry's data, a buffer at a time; what it did not
// take yet stays at the buffer's front, with more read after it when it waits for more.
Status ZipReader::fill_input() {
    if (m_in_at < m_in_end && !m_starved)
        return {};
    std::memmove(m_in.data(), m_in.data() + m_in_at, m_in_end - m_in_at);
    m_in_end -= m_in_at;
    m_in_at = 0;
    m_starved = false;
    const auto want = static_cast<std::size_t>(
        std::min<uint64_t>(m_in.size() - m_in_end, m_current->compressed_size - m_read));
    if (want == 0)
        return {};
    errno = 0;
    if (!zip::read_at(m_fd, m_current->data + m_read, m_in.data() + m_in_end, want)) {
        if (errno != 0)
            return failure(TAR32_ERROR_DATA, say("cannot read: %1", system_text(errno)), errno);
        return failure(TAR32_ERROR_DATA, say("the file ends inside its data (truncated archive)"));
    }
    m_in_end += want;
    m_read += want;
    return {};
}

} // namespace tar32
