// The undo record of a rewrite: what a run needs to put a request back as
// it was, should it be stopped between its first write and the moment the
// repaired file is safe on the disk. Building, reading and checking a record
// is pure; where a record is kept is the file work's business (undo.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keytrim {

// Where a record is kept: the attribute of the request, or, for a record
// too large for one, a journal named after the request with this suffix.
inline constexpr const char* undo_attribute = "user.keytrim.undo";
inline constexpr std::string_view journal_suffix = ".keytrim-undo";

// A hash of bytes, for recognising a head and for the record's checksum;
// not a defence against anyone who can write the file anyway.
std::uint64_t hash(std::string_view bytes) noexcept;

// The same hash, of bytes that come in pieces of any sizes: a run of zeros
// (a hole in a file) need not be in memory.
class Hasher {
public:
    void add(std::string_view bytes) noexcept;
    void add_zeros(std::uint64_t count) noexcept;
    std::uint64_t value() const noexcept;

private:
    void mix(std::uint64_t word) noexcept;

    std::uint64_t state_ = 0x9e3779b97f4a7c15;
    std::uint64_t length_ = 0;
    char part_[8] = {};  // the bytes of a word not yet whole
    std::size_t parted_ = 0;
};

// What a record says, in its fixed words: the file (its file system and
// inode), the offset of the first byte the rewrite changes, a hash of the
// bytes before that offset, and the length of the old bytes from there to
// the old end, its tail. The file system is told by its own id, which stays
// the same when it is mounted again; a record written before that holds
// its device number.
struct Header {
    std::uint64_t fs = 0;
    std::uint64_t ino = 0;
    std::uint64_t at = 0;
    std::uint64_t head_hash = 0;
    std::uint64_t tail_size = 0;

    bool operator==(const Header&) const = default;
};

// A whole record: its header, and the tail, whose length the header is
// made to give.
struct Record {
    Record(const Header& fixed, std::string_view old) noexcept : header(fixed), tail(old)
    {
        header.tail_size = tail.size();
    }
    Header header;
    std::string_view tail;
};

// A record as bytes: `header`, then the tail itself, then `trailer`, which
// holds a checksum of the rest. The tail is a view of the caller's bytes;
// bytes() makes the one string that an attribute is set from.
struct Encoded {
    static constexpr std::size_t header_size = 48;
    static constexpr std::size_t trailer_size = 8;
    std::array<char, header_size> header{};
    std::array<char, trailer_size> trailer{};
    std::string_view tail;

    // The bytes of a whole record of a tail of `tail` bytes.
    static constexpr std::uint64_t size_of(std::uint64_t tail) noexcept
    {
        return header_size + tail + trailer_size;
    }
    // The bytes of the whole record, and the record as one string.
    std::size_t size() const noexcept { return size_of(tail.size()); }
    std::string bytes() const;
};

Encoded encode(const Record& record) noexcept;

std::array<char, Encoded::header_size> encode_header(const Header& header) noexcept;
// The header that `bytes` begin with, or nothing when they do not begin as
// a record does.
std::optional<Header> decode_header(std::string_view bytes) noexcept;
// The trailer holds the checksum, a Hasher's value of the header's bytes
// and then the tail's. checksum_of gives the Hasher that has taken the
// header: the caller adds the tail, at once or a piece at a time.
Hasher checksum_of(const Header& header) noexcept;
std::array<char, Encoded::trailer_size> encode_trailer(std::uint64_t checksum) noexcept;
std::uint64_t decode_trailer(std::string_view bytes) noexcept;

// The record held in `bytes`, or nothing when they are not a whole, intact
// record (a torn write, another program's data). The tail is a view into
// `bytes`.
std::optional<Record> decode(std::string_view bytes) noexcept;

// A record too large for the attribute is kept in a journal, a file in the
// request's folder, and the attribute then holds a mark that ties the two:
// the id of that one rewrite, which the journal holds too, and the
// journal's name in the folder. The mark holds no path.
using Id = std::array<unsigned char, 16>;
struct Mark {
    Id id{};
    std::string_view journal;  // a name in the request's folder
};

std::string encode_mark(const Mark& mark);
// The mark in `bytes`, or nothing when they are not one, or name anything
// but a file in the request's own folder.
std::optional<Mark> decode_mark(std::string_view bytes) noexcept;

// The journal's name for the request named `request`: the request's name
// with journal_suffix, or, where that name is taken or too long, with the
// start of the id after it too, the request's name cut short to fit and
// then ended with the hash of the whole name.
std::string journal_name(std::string_view request, const Id* fresh = nullptr);

// Whether `name` is one that journal_name gives for `request`, fresh or not.
bool journal_name_for(std::string_view name, std::string_view request);

// Whether `name` is one that journal_name gives for some request's name,
// fresh or not.
bool named_as_journal(std::string_view name) noexcept;

// The journal's name for the file with inode `ino`, where no mark can name
// one: after the file, not after a name of it, so that a run through any
// of its names in the folder finds it; where that name is held by another
// user's file, with the start of the rewrite's id after it too.
std::string journal_name_of(std::uint64_t ino, const Id* fresh = nullptr);

// The inode that a name journal_name_of gives is after, or nothing for a
// name of another form.
std::optional<std::uint64_t> inode_named(std::string_view name) noexcept;

// Where a journal was made and as what file: the birth of the request it
// was written for (see Identity), its own inode and birth, its folder's
// inode and birth, and a hash of its name. A journal that is still that
// file but stands elsewhere was moved there; one that is another file is a
// copy.
struct Origin {
    std::uint64_t birth = 0;
    std::uint64_t ino = 0;
    std::uint64_t own_birth = 0;
    std::uint64_t folder = 0;
    std::uint64_t folder_birth = 0;
    std::uint64_t name = 0;
};

// A journal is a header with the id of its rewrite and its origin, then the
// record. Journals that runs wrote before the origin was kept have a
// shorter header without it, and still read.
// A run writes a journal's header at its start, the record's header right
// after it, at journal_header_size, then the tail, at journal_tail_at, and
// the trailer right after the tail.
inline constexpr std::size_t journal_header_size = 72;
inline constexpr std::uint64_t journal_tail_at = journal_header_size + Encoded::header_size;
std::array<char, journal_header_size> journal_header(const Id& id, const Origin& origin) noexcept;

// The most bytes the record of a rewrite that changes the last `tail`
// bytes of a file takes, in a journal, its header included.
constexpr std::uint64_t stored_size(std::uint64_t tail) noexcept
{
    return journal_header_size + Encoded::size_of(tail);
}

struct Journal {
    Id id{};
    std::optional<Origin> origin;  // none in a journal of the older form
    std::size_t record_at = journal_header_size;
    std::string_view record;  // not yet checked

    // Where the record's tail begins.
    std::uint64_t tail_at() const noexcept { return record_at + Encoded::header_size; }
};
// The id, the origin and the record of a journal's bytes, or nothing when
// they do not begin as a journal does.
std::optional<Journal> decode_journal(std::string_view bytes) noexcept;

// The header of the record of a journal `size` bytes long that begins as
// `journal`, where the journal is as long as the record the header tells
// of: its header, its tail and the trailer, after the journal's header.
// Else nothing: the journal is torn, or another file. The tail and the
// trailer are still to be checked against each other.
std::optional<Header> record_header_of(const Journal& journal, std::uint64_t size) noexcept;

// Whether `bytes` may be a journal torn by a power cut while it was
// written: they begin as every journal does, or with zeros where its
// beginning never reached the disk, or are nothing at all.
bool could_be_journal(std::string_view bytes) noexcept;

// Whether a file is one that the run that wrote a record could have left:
// the head unchanged, a length from the new one to the old one, and every
// byte from the record's offset on either the old byte or the repaired byte
// at that position. Only then may the old bytes be put back without losing
// anyone's change; and a file already repaired needs none put back, since
// it would be repaired to itself.
enum class Left { no, partly, repaired };

// That check from the record's offset on, made on pieces, so that no tail
// need be in memory whole: at each position in turn, the file's byte
// (`now`), the old byte and the repaired one. The head is checked apart.
class Fit {
public:
    Fit(std::uint64_t old_size, std::uint64_t now_size) noexcept
        : old_size_(old_size), now_size_(now_size)
    {
    }
    // The next bytes of the file, and the old and repaired bytes at the
    // same positions: as many, or fewer where the old or the repaired tail
    // ends sooner.
    void feed(std::string_view now, std::string_view old, std::string_view fresh) noexcept;
    // Whether more is worth feeding: a file that cannot fit stays one.
    bool open() const noexcept { return repaired_ || partly_; }
    // The verdict on a file whose head is the record's, once the whole of
    // its tail was fed and the repaired tail is known to be `fresh_size`
    // bytes long.
    Left result(std::uint64_t fresh_size) const noexcept;

private:
    std::uint64_t old_size_;
    std::uint64_t now_size_;
    bool repaired_ = true;
    bool partly_ = true;
};

}  // namespace keytrim
