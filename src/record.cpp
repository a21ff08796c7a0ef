// Building, reading and checking undo records: pure functions over bytes.
// A record is little-endian throughout, so that one written on any machine
// reads the same everywhere:
//   "KTUNDO1\n", file system, inode, at, head hash, tail length
//                                                 (six 64-bit words)
//   the tail's bytes
//   a checksum of all of the above                      (one 64-bit word)
// A journal is "KTJRNL3\n", the 16 bytes of its id and its origin (six
// 64-bit words: the file's birth, the journal's inode and birth, its
// folder's inode and birth, its name's hash), then a record; runs before
// wrote "KTJRNL2\n" and the id alone.
// A mark is "KTMARK1\n", the 16 bytes of the id, then the journal's name.
#include "record.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string>

namespace keytrim {
namespace {

// Turns undo records, journals and marks into bytes and back, and names the journals, without
// touching a file. A record's checksum and the hashes go through Hasher, which takes its input in
// pieces of whatever size. The decoders test length and magic before they read a field. Of those
// for records, only decode proves the contents by checksum, while decode_header and
// record_header_of serve a caller that holds just the start. Fit is fed matching stretches of a
// file and its old and repaired bytes, and its result is asked for at the end.
constexpr std::string_view magic = "KTUNDO1\n";
constexpr std::string_view journal_magic = "KTJRNL3\n";
constexpr std::string_view unborn_magic = "KTJRNL2\n";
constexpr std::size_t unborn_header_size = 24;
constexpr std::string_view mark_magic = "KTMARK1\n";
// Both multipliers are odd, so multiplying by them modulo 2^64 maps no two words to one. Stored
// checksums and head hashes depend on them: with other values, records already on disk no longer
// decode.
constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15;
constexpr std::uint64_t k2 = 0xc2b2ae3d27d4eb4f;

// Copied with memcpy because p may stand at any address, where reading through a cast pointer
// would be undefined.
std::uint64_t load64(const char* p) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

void store64(char* p, std::uint64_t word) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    std::memcpy(p, &word, 8);
}

static_assert(Encoded::header_size % 8 == 0, "the tail is hashed on from a whole word");

}  // namespace

// A word-at-a-time hash: each word is mixed into the state, a last partial
// word padded with zeros, and the length and a final avalanche make every
// input bit count in every output bit.
void Hasher::mix(std::uint64_t word) noexcept
{
    // The state is rotated and multiplied after each word, so the order of words counts. A zero
    // word changes nothing in the first step, but the second still moves the state on, so a run of
    // zeros has to be mixed word by word.
    state_ ^= std::rotl(word * k2, 31) * k1;
    state_ = std::rotl(state_, 27) * k1 + k2;
}

// The value depends on the bytes alone, not on where they are cut. With 3 bytes pending and 10
// more coming, 5 complete the word and are mixed, and the last 5 wait in part_.
void Hasher::add(std::string_view bytes) noexcept
{
    length_ += bytes.size();
    std::size_t i = 0;
    if (parted_ > 0) {
        i = std::min(bytes.size(), 8 - parted_);
        std::memcpy(part_ + parted_, bytes.data(), i);
        parted_ += i;
        // Still short of a word: going on would set parted_ to 0 below and lose the pending bytes.
        if (parted_ < 8)
            return;
        mix(load64(part_));
        parted_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8)
        mix(load64(bytes.data() + i));
    parted_ = bytes.size() - i;
    std::memcpy(part_, bytes.data() + i, parted_);
}

// Equals add with `count` zero bytes, without needing a buffer of that length. With 3 bytes
// pending and a count of 20, 5 zeros complete the word, one whole word is mixed, and 7 zeros are
// left pending.
void Hasher::add_zeros(std::uint64_t count) noexcept
{
    static constexpr char zeros[8] = {};
    // The outer remainder makes the gap 0, not 8, when no bytes are pending.
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(count, (8 - parted_) % 8));
    add({zeros, first});
    count -= first;
    // mix does not count length, so the whole words are counted here; add counts the zeros before
    // and after them.
    length_ += count - count % 8;
    for (std::uint64_t words = count / 8; words > 0; --words)
        mix(0);
    add({zeros, static_cast<std::size_t>(count % 8)});
}

std::uint64_t Hasher::value() const noexcept
{
    // Padding is done on a copy, so the hasher itself can take more bytes after its value was
    // read.
    Hasher last = *this;
    if (parted_ > 0) {
        std::memset(last.part_ + parted_, 0, 8 - parted_);
        last.mix(load64(last.part_));
    }
    // Without the length, "a" and "a" followed by a zero byte would hash alike, as both pad to the
    // same word.
    std::uint64_t h = last.state_ ^ (length_ * k2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccd;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53;
    h ^= h >> 33;
    return h;
}

std::uint64_t hash(std::string_view bytes) noexcept
{
    Hasher h;
    h.add(bytes);
    return h.value();
}

std::string Encoded::bytes() const
{
    std::string all;
    all.reserve(size());
    // The lengths are passed because header and trailer hold zero bytes, at which a C string would
    // end.
    all.append(header.data(), header.size()).append(tail).append(trailer.data(), trailer.size());
    return all;
}

std::array<char, Encoded::header_size> encode_header(const Header& header) noexcept
{
    std::array<char, Encoded::header_size> bytes{};
    char* p = bytes.data();
    std::memcpy(p, magic.data(), 8);
    store64(p + 8, header.fs);
    store64(p + 16, header.ino);
    store64(p + 24, header.at);
    store64(p + 32, header.head_hash);
    store64(p + 40, header.tail_size);
    return bytes;
}

// Only the magic and the length of the header are checked. The tail size is whatever the bytes
// say, so a caller must hold it against the real length before using it.
std::optional<Header> decode_header(std::string_view bytes) noexcept
{
    if (bytes.size() < Encoded::header_size || bytes.substr(0, 8) != magic)
        return std::nullopt;
    const char* p = bytes.data();
    return Header{.fs = load64(p + 8),
                  .ino = load64(p + 16),
                  .at = load64(p + 24),
                  .head_hash = load64(p + 32),
                  .tail_size = load64(p + 40)};
}

Hasher checksum_of(const Header& header) noexcept
{
    const auto bytes = encode_header(header);
    Hasher h;
    h.add({bytes.data(), bytes.size()});
    return h;
}

std::array<char, Encoded::trailer_size> encode_trailer(std::uint64_t checksum) noexcept
{
    std::array<char, Encoded::trailer_size> bytes{};
    store64(bytes.data(), checksum);
    return bytes;
}

// Too few bytes give 0, which a stored checksum could also be, so the length has to be checked
// first, as decode does.
std::uint64_t decode_trailer(std::string_view bytes) noexcept
{
    return bytes.size() < Encoded::trailer_size ? 0 : load64(bytes.data());
}

Encoded encode(const Record& record) noexcept
{
    Encoded e;
    e.header = encode_header(record.header);
    e.tail = record.tail;
    Hasher sum = checksum_of(record.header);
    sum.add(record.tail);
    e.trailer = encode_trailer(sum.value());
    return e;
}

std::optional<Record> decode(std::string_view bytes) noexcept
{
    constexpr std::size_t fixed = Encoded::header_size + Encoded::trailer_size;
    const auto header = decode_header(bytes);
    if (!header || bytes.size() < fixed || header->tail_size != bytes.size() - fixed)
        return std::nullopt;
    const auto tail = bytes.substr(Encoded::header_size, bytes.size() - fixed);
    Hasher sum = checksum_of(*header);
    sum.add(tail);
    if (decode_trailer(bytes.substr(bytes.size() - Encoded::trailer_size)) != sum.value())
        return std::nullopt;
    return Record(*header, tail);
}

// Tells whether a file may be a journal whose writing was cut short: "KTJ" passes, "KTX" does not.
// An empty file passes too, and so does one whose first eight bytes are zeros; what follows those
// eight is not looked at.
bool could_be_journal(std::string_view bytes) noexcept
{
    const auto start = bytes.substr(0, journal_magic.size());
    return journal_magic.starts_with(start) || unborn_magic.starts_with(start) ||
           std::all_of(start.begin(), start.end(), [](char c) { return c == 0; });
}

namespace {

constexpr std::size_t fresh_tail = 9;  // "-" and eight hex digits

// Appends the low `digits` hex digits of `value` to `to`, the highest first.
void append_hex(std::string& to, std::uint64_t value, int digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        to += hex[(value >> shift) & 15];
}

std::string with_fresh_tail(std::string name, const Id& fresh)
{
    name += '-';
    for (std::size_t i = 0; i < 4; ++i)
        append_hex(name, fresh[i], 2);
    return name;
}

bool fresh_tail_of(std::string_view rest) noexcept
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return rest.size() == fresh_tail && rest[0] == '-' &&
           std::all_of(rest.begin() + 1, rest.end(), hex);
}

}  // namespace

// The name carries no length and runs to the end of the mark, so nothing may be appended after it.
std::string encode_mark(const Mark& mark)
{
    std::string bytes(mark_magic);
    bytes.append(reinterpret_cast<const char*>(mark.id.data()), mark.id.size());
    bytes.append(mark.journal);
    return bytes;
}

std::optional<Mark> decode_mark(std::string_view bytes) noexcept
{
    constexpr std::size_t fixed = mark_magic.size() + std::tuple_size_v<Id>;
    if (!bytes.starts_with(mark_magic) || bytes.size() <= fixed)
        return std::nullopt;
    Mark mark;
    std::memcpy(mark.id.data(), bytes.data() + mark_magic.size(), mark.id.size());
    mark.journal = bytes.substr(fixed);
    // Only a name that keytrim gives a journal, in the folder itself.
    if (mark.journal.size() > std::size_t{NAME_MAX} ||
        mark.journal.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
        !named_as_journal(mark.journal))
        return std::nullopt;
    return mark;
}

bool named_as_journal(std::string_view name) noexcept
{
    const auto suffix = name.rfind(journal_suffix);
    if (suffix == 0 || suffix == std::string_view::npos)
        return false;
    const auto rest = name.substr(suffix + journal_suffix.size());
    return rest.empty() || fresh_tail_of(rest);
}

// A fresh name may shorten the request's name to fit a file name, so that
// a long name still has a journal. Cut short, it ends with the hash of the
// whole name, in 16 hex digits: names that begin alike have journals of
// their own.
std::string fresh_stem(std::string_view request)
{
    constexpr std::size_t room = std::size_t{NAME_MAX} - journal_suffix.size() - fresh_tail;
    if (request.size() <= room)
        return std::string(request);
    std::string stem(request.substr(0, room - 16));
    append_hex(stem, hash(request), 16);
    return stem;
}

bool journal_name_for(std::string_view name, std::string_view request)
{
    if (name == journal_name(request))
        return true;
    if (name.size() < fresh_tail || !fresh_tail_of(name.substr(name.size() - fresh_tail)))
        return false;
    return name.substr(0, name.size() - fresh_tail) ==
           fresh_stem(request) + std::string(journal_suffix);
}

std::string journal_name(std::string_view request, const Id* fresh)
{
    std::string name = (fresh != nullptr ? fresh_stem(request) : std::string(request)) +
                       std::string(journal_suffix);
    return fresh != nullptr ? with_fresh_tail(std::move(name), *fresh) : name;
}

std::string journal_name_of(std::uint64_t ino, const Id* fresh)
{
    std::string name = std::string(journal_suffix) + "." + std::to_string(ino);
    return fresh != nullptr ? with_fresh_tail(std::move(name), *fresh) : name;
}

// The reverse of journal_name_of, with or without a fresh tail; a name it could not have made
// gives nothing.
std::optional<std::uint64_t> inode_named(std::string_view name) noexcept
{
    const std::string prefix = std::string(journal_suffix) + ".";
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto digits = std::min(name.find('-'), name.size());
    const auto rest = name.substr(digits);
    // The largest 64-bit number has 20 digits.
    if (digits == 0 || digits > 20 || (!rest.empty() && !fresh_tail_of(rest)))
        return std::nullopt;
    if (name[0] == '0' && digits > 1)  // as to_string never spells it
        return std::nullopt;
    std::uint64_t ino = 0;
    for (const char c : name.substr(0, digits)) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so ino never wraps: after 1844674407370955161 a final 5 still
        // fits, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (c < '0' || c > '9' || ino > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        ino = ino * 10 + digit;
    }
    return ino;
}

namespace {

// The origin's words, in the order they stand in a journal's header right
// after its id: written and read at the same offsets.
constexpr std::array<std::uint64_t Origin::*, 6> origin_words = {
    &Origin::birth,  &Origin::ino,          &Origin::own_birth,
    &Origin::folder, &Origin::folder_birth, &Origin::name};
constexpr std::size_t origin_at = journal_magic.size() + std::tuple_size_v<Id>;
static_assert(journal_header_size == origin_at + origin_words.size() * 8);

}  // namespace

std::array<char, journal_header_size> journal_header(const Id& id, const Origin& origin) noexcept
{
    std::array<char, journal_header_size> header{};
    std::memcpy(header.data(), journal_magic.data(), journal_magic.size());
    std::memcpy(header.data() + journal_magic.size(), id.data(), id.size());
    for (std::size_t i = 0; i < origin_words.size(); ++i)
        store64(header.data() + origin_at + 8 * i, origin.*origin_words[i]);
    return header;
}

std::optional<Journal> decode_journal(std::string_view bytes) noexcept
{
    const bool born = bytes.starts_with(journal_magic);
    const std::size_t size = born ? journal_header_size : unborn_header_size;
    if (bytes.size() < size || !(born || bytes.starts_with(unborn_magic)))
        return std::nullopt;
    Journal journal;
    std::memcpy(journal.id.data(), bytes.data() + journal_magic.size(), journal.id.size());
    if (born) {
        Origin origin;
        for (std::size_t i = 0; i < origin_words.size(); ++i)
            origin.*origin_words[i] = load64(bytes.data() + origin_at + 8 * i);
        journal.origin = origin;
    }
    journal.record_at = size;
    journal.record = bytes.substr(size);
    return journal;
}

// `size` is the length of the whole journal, of which journal.record may hold only the start. With
// the record at 72 and 56 bytes of header and trailer, a size of 138 demands a tail of 10. The
// checksum is not verified.
std::optional<Header> record_header_of(const Journal& journal, std::uint64_t size) noexcept
{
    // Compared so that no tail length, however large, wraps around.
    constexpr std::uint64_t fixed = Encoded::size_of(0);
    const auto header = decode_header(journal.record);
    if (!header || size < journal.record_at + fixed ||
        header->tail_size != size - journal.record_at - fixed)
        return std::nullopt;
    return header;
}

// The three views must start at the same position. A verdict once lost stays lost. For old "a b"
// and fresh "ab", the content "abb" is partly repaired: its second byte is the new one, its third
// the old one.
void Fit::feed(std::string_view now, std::string_view old, std::string_view fresh) noexcept
{
    // Repaired: every byte is the repaired one. Partly: every byte is the
    // old one or the repaired one at its position.
    if (repaired_)
        repaired_ = now.substr(0, fresh.size()) == fresh.substr(0, now.size()) &&
                    fresh.size() >= now.size();
    if (!partly_)
        return;
    // Checked first, since the loop reads old[i] for each byte of `now`.
    if (old.size() < now.size()) {
        partly_ = false;
        return;
    }
    for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i] != old[i] && (i >= fresh.size() || now[i] != fresh[i])) {
            partly_ = false;
            return;
        }
}

Left Fit::result(std::uint64_t fresh_size) const noexcept
{
    if (repaired_ && now_size_ == fresh_size)
        return Left::repaired;
    if (!partly_ || now_size_ < fresh_size || now_size_ > old_size_)
        return Left::no;
    return Left::partly;
}

}  // namespace keytrim
