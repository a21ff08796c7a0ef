// One repair's change to the request, from its undo record to the record's
// removal: the one owner of the record's life, over what the run has of
// the request in hand (run.hpp), which it borrows. docs/DESIGN.md gives its states and the rules of
// the protocol that the comments cite.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "request.hpp"
#include "rewrite.hpp"
#include "undo.hpp"

#include <optional>

namespace keytrim {

// The calls come in one order: store, then rewrite, then commit, or, after
// a failure of the rewrite or of its read-back, rollback.
//
//   begun --store--> stored --rewrite--> rewritten --commit--> committed
//                    |    |
//                    |    +--rewrite: a call failed, or a change seen--> stopped
//                    |    +--rewrite: written whole, but not read back--> unkept
//                    |
//                    +--rollback--> rolled back <--rollback-- rewritten, stopped, unkept
//
// A failed store leaves it begun, with nothing on the disk. From storing
// the record to the transaction's end, every signal a program sends is
// held, so that only SIGKILL and a power cut stop the run in between: what
// the record is for. One that came in meanwhile takes its effect at the
// end, once the failure, if any, is told. A rollback in any other state, a
// second one and one after a commit among them, does nothing; so does a
// commit but after a whole rewrite that reads back. One that is neither
// committed nor rolled back by its end rolls back then.
class Transaction {
public:
    // The transaction of `repair`, of the request open on `fd` in `folder`
    // as it was loaded, read through `chunks`: all of them borrowed, for
    // as long as it lives.
    Transaction(const Folder& folder, int fd, const Loaded& loaded, const Repair& repair,
                Chunks& chunks) noexcept
        : folder_(&folder), fd_(fd), loaded_(&loaded), repair_(&repair), chunks_(&chunks)
    {
    }
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    // Checks that the rewrite may begin (see ready), then stores the
    // record and makes it durable, before a byte of the file is written.
    Fault store(Attributes attributes);

    // Makes the repair, through to the flush of the repaired file, and
    // reads it back.
    Fault rewrite() noexcept;

    // Removes the record, once the repaired file is on the disk.
    Fault commit() noexcept;

    // Puts back what a rewrite changed (a failed one, a repair that did not
    // read back, or a whole one not committed), and removes the record
    // where the file is as it was: `why`,
    // the failure to tell, comes back with Failure::unrestored set where it
    // may differ, and the record is then left for the next run.
    Failure rollback(Failure why) noexcept;

private:
    // Whether the repaired file reads back, as its file system keeps it, as
    // the repair: its head, and the old tail, cleaned, from the first byte
    // changed to the new end. Nothing, or Failure::Kind::not_kept, or, on a
    // kernel's own file system, which puts writes where they are asked,
    // Failure::Kind::changed.
    Fault read_back() noexcept;
    // `why`, a repair that did not read back, as it is told once the old
    // bytes were put back, or not.
    Failure not_kept(const Failure& why) const;

    enum class State { begun, stored, rewritten, stopped, unkept, committed, rolled_back };
    const Folder* folder_;
    int fd_;
    const Loaded* loaded_;
    const Repair* repair_;
    Chunks* chunks_;
    State state_ = State::begun;
    std::optional<HeldSignals> signals_;
    std::optional<Undo> undo_;
    Rewritten stopped_{};  // how far a failed rewrite got, and why it failed
};

}  // namespace keytrim
