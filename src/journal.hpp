// The journal files in a request's folder, reached only through the
// folder's descriptor, by a name at which no symbolic link is followed, and
// read only as a regular file, of this user or of one who could write the
// request: whoever may write the folder cannot make a run open a device,
// remove anything but a journal of its own, or stop a run on a request
// that they could not write.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "record.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace keytrim {

// A journal in the request's folder: its name, and the file it is.
struct JournalFile {
    std::string name{};
    Inode inode{};
};

// A journal just created, empty, and open for reading and writing.
struct NewJournal {
    Descriptor fd;
    JournalFile file;
};

// Creates the journal `name` in the request's folder, never over anything
// that is there, mode 0600.
Outcome<NewJournal> create_journal(const Folder& folder, std::string name);

// Has `fill` write the journal `made` through the descriptor it is given,
// and flushes it and then the folder, so that both its bytes and its name
// are on the disk (rule 2). On a failure the journal is removed again.
Outcome<JournalFile> complete_journal(const Folder& folder, NewJournal made,
                                      const std::function<Fault(int)>& fill);

// Removes the journal `journal` names, if what stands at its name is still
// that file: another's file put there meanwhile is left alone.
Fault remove_journal(const Folder& folder, const JournalFile& journal) noexcept;

// What stands at a journal's name in the request's folder, as far as
// opening it tells. A user vouches for it who is this user, or one who may
// write the request now (see open_journal).
enum class Opened {
    nothing,
    file,      // a regular file, not the request: opened for reading
    foreign,   // such a file, vouched for, that this user may not read
    stranger,  // anything else of a user who does not vouch for it
    other,     // no regular file: a link, a device, a FIFO, a folder, the request
};

struct Found {
    Opened opened = Opened::nothing;
    Descriptor fd{-1};  // a journal's, open for reading
    std::uint64_t size = 0;
    JournalFile file{};
    mode_t mode = 0;
    bool linked = false;  // it has other names than this one
    bool vouched = true;  // its owner is this user, or one who may write the request now
    uid_t owner = 0;
};

// A record found: its header, and its tail, in the attribute's bytes or
// in its journal.
struct Kept {
    Header header;
    Source tail;
};

// Writes a journal's bytes through `journal`, open for reading and
// writing: its header, with the id `id` of its rewrite and its origin
// `origin`, the record's header `header`, the old tail that header tells
// of, copied from the request open on `request`, and the trailer
// `checksum`, the one the survey of the request took. Then it probes the
// journal: a few of its bytes are written again over themselves right
// after they are read, as the rewrite writes the request after reading
// it, so that a file system that puts such a write elsewhere (fusefat puts
// it at the file's size less its offset, here over the trailer) gives
// itself away in the journal's read-back, before a byte of the request is
// written.
Fault fill_journal(int journal, const Id& id, const Origin& origin, const Header& header,
                   int request, std::uint64_t checksum, Chunks& chunks) noexcept;

// Whether the journal open on `fd`, `size` bytes long, that begins as
// `journal` holds a whole, intact record after its header: its header, and
// its tail in the journal. It is read through `chunks`, its holes not at
// all, once they forget the journal read before, whose descriptor number
// this one may have been given.
Outcome<std::optional<Kept>> read_record(int fd, std::uint64_t size, const Journal& journal,
                                         Chunks& chunks);

// A journal read whole: its first bytes, as far as a record's tail
// begins; what they tell (the id and the origin); and the record it holds,
// where it holds one whole and intact.
struct WholeJournal {
    std::array<char, journal_tail_at> first{};
    std::size_t got = 0;
    std::optional<Journal> journal;  // its view of the record left empty
    std::optional<Kept> record;

    std::string_view start() const noexcept { return {first.data(), got}; }
};

// Reads the journal open on `fd`, `size` bytes long, whole, as read_record
// reads its record.
Outcome<WholeJournal> read_whole_journal(int fd, std::uint64_t size, Chunks& chunks);

// Opens the journal the run made, for reading, if it is still that file.
Outcome<Descriptor> reopen_journal(const Folder& folder, const JournalFile& journal);

// Opens what stands at `name` in the request's folder, without following a
// link and without opening anything but a regular file that is not the
// request open on `request_fd`, `request`, checked before the open and
// again on the descriptor. Whether its owner may write the request now is
// what the kernel answers where this user is root (ACLs and groups
// included: a child becomes that user and asks), else what the mode bits
// and the user database say; a user database that cannot answer is a
// failure. A regular file of one name that its owner does not vouch for is
// opened all the same, and so told (Found::vouched); anything else of
// such a user's is a stranger's, and not opened.
Outcome<Found> open_journal(const Folder& folder, const std::string& name, int request_fd,
                            const struct stat& request);

// The name of the user `uid`, as a message names a journal's owner, or its
// number where the user database gives none.
std::string user_name(uid_t uid);

// The origin of the journal open on `fd`, at `name` in `folder`, written
// for a file of birth `birth`: what it is and where it stands now.
Outcome<Origin> origin_of(const Folder& folder, int fd, std::string_view name, std::uint64_t birth);

}  // namespace keytrim
