// Keeping the undo record of a rewrite on the disk, and removing it. A
// record of up to 64 KiB is an extended attribute of the request itself
// (but on FUSE, where a mount may hide attributes); a larger one, or one
// the file system will not take as an attribute, is a journal in the
// request's folder, and the attribute then holds the mark that ties the
// two. All the journal work goes through the folder's
// descriptor. docs/DESIGN.md numbers the rules of the protocol that the
// comments cite.
#pragma once

#include "chunks.hpp"
#include "decision.hpp"
#include "io.hpp"
#include "journal.hpp"
#include "record.hpp"
#include "request.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace keytrim {

// Where the record of one rewrite is kept, if anywhere.
class Undo {
public:
    enum class Where { nowhere, attribute, journal };
    // Made by store, for the record it has put on the disk: one in
    // the attribute, or none, with the old tail `in_memory`; or one
    // in a journal, which holds the old tail of `tail` bytes.
    Undo(const Folder& folder, int fd, Where where, std::string in_memory) noexcept
        : folder_(&folder), fd_(fd), where_(where), in_memory_(std::move(in_memory))
    {
    }
    Undo(const Folder& folder, int fd, JournalFile journal, std::uint64_t tail,
         std::string mark) noexcept
        : folder_(&folder), fd_(fd), where_(Where::journal), journal_(std::move(journal)),
          tail_(tail), mark_(std::move(mark))
    {
    }

    // Whether a record is on the disk, and where.
    bool kept() const noexcept { return where_ != Where::nowhere; }
    const JournalFile* journal() const noexcept
    {
        return where_ == Where::journal ? &journal_ : nullptr;
    }

    // The old tail, for a put-back should the rewrite fail: a journal is
    // opened again for it.
    Outcome<Source> old();

    // Removes the record, once the repaired file is on the disk (rule 4).
    Fault drop() noexcept;

    // The look at the request right after the store's own change of it
    // (the record or the mark set), if it made one: store sets it.
    Undo&& seen_as(const struct stat& seen) && noexcept
    {
        seen_ = seen;
        return std::move(*this);
    }
    const std::optional<struct stat>& seen() const noexcept { return seen_; }

private:
    const Folder* folder_;
    int fd_;
    Where where_;
    std::string in_memory_;
    JournalFile journal_{};
    std::optional<Descriptor> journal_fd_;
    std::uint64_t tail_ = 0;
    std::string mark_{};  // what the request's attribute holds, if it is marked
    std::optional<struct stat> seen_{};
};

// Stores the record of `repair` for the request open on `fd` and makes it
// durable, before a byte of the file is written (rules 1 and 2): a small
// one in the attribute, read into memory, a larger one as a journal that
// the kernel copies the tail into. Where no record can be had for lack of
// support or of rights, the rewrite goes ahead without one, the tail held
// in memory for a put-back, if it is no larger than 4 MiB; for lack
// of space, or of memory for a larger tail, it fails.
// `small` is what small_tail read, handed on as it gave it. Right before
// the store changes the file (its record or its mark set), the file must
// still look as `loaded`: else Failure::Kind::changed, and nothing is kept.
Outcome<Undo> store(const Folder& folder, int fd, const Repair& repair,
                    std::optional<std::string> small, Attributes attributes, Chunks& chunks,
                    const struct stat& loaded);

// The old tail of `repair`, read into memory, if a record in the
// attribute can hold it, else nothing: it is read before the rewrite's
// signals are held, as the rest of the file was.
Outcome<std::optional<std::string>> small_tail(int fd, const Repair& repair);

// Removes the request's attribute, a record or a mark, if it has one.
Fault remove_attribute(int fd) noexcept;

// Removes the journal `journal` of the request open on `fd`, and, first,
// where it is `marked`, its mark (rule 7). Once a recovery has put the
// file back, a journal this user may no longer remove `may_stay`.
Fault remove_journal_record(const Folder& folder, int fd, const JournalFile& journal, bool marked,
                            bool may_stay) noexcept;

}  // namespace keytrim
