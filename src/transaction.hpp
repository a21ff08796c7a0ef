// One repair's change to the request, from its undo record to the record's
// removal: the one owner of the record's life, over the request as a run
// has it in hand. docs/DESIGN.md gives its states and the rules of the
// protocol that the comments cite.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "recovery.hpp"
#include "request.hpp"
#include "rewrite.hpp"
#include "undo.hpp"

#include <functional>
#include <optional>

namespace keytrim {

// A request in hand: everything a run has of it when it comes to its
// transaction. `take` walks to its folder, opens it, takes the run's lock
// (`waiting` says when another program's lock holds it up), acts on the
// record a stopped run left, loads it and surveys its repair: none where
// it has no marker. The file stays open and locked as long as this lives.
struct InHand {
    Folder folder;
    Descriptor file;
    Recovered recovered;
    Loaded loaded;
    Chunks chunks;
    std::optional<Repair> repair;

    static Outcome<InHand> take(const char* path, const std::function<void(Waiting)>& waiting);
};

// The calls come in one order: store, then rewrite, then commit, or, after
// a failure of the rewrite, rollback.
//
//   begun --store--> stored --rewrite--> rewritten --commit--> committed
//                      |                    |
//                      |              (a failed rewrite)
//                      |                    v
//                      +--rollback-->  rolled back <--rollback-- stopped
//
// A failed store leaves it begun, with nothing on the disk. From storing
// the record to the transaction's end, every signal a program sends is
// held, so that only SIGKILL and a power cut stop the run in between: what
// the record is for. One that came in meanwhile takes its effect at the
// end, once the failure, if any, is told. A rollback in any other state, a second
// one and one after a commit among them, does nothing; so does a commit
// but after a whole rewrite. One that is neither committed nor rolled back
// by its end rolls back then.
class Transaction {
public:
    // The transaction of the repair of `request`, which has one.
    explicit Transaction(InHand& request) noexcept
        : folder_(&request.folder), fd_(request.file.get()), loaded_(&request.loaded),
          repair_(&*request.repair), chunks_(&request.chunks)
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

    // Puts back what a failed rewrite changed, and removes the record
    // where the file is as it was: `why`, the failure to tell, comes back
    // with Failure::unrestored set where it may differ, and the record is
    // then left for the next run.
    Failure rollback(Failure why) noexcept;

private:
    // Whether the repaired file reads back, as its file system keeps it, as
    // the repair: its head, and the old tail, cleaned, from the first byte
    // changed to the new end. Nothing, or Failure::Kind::not_kept, or, on a
    // kernel's own file system, which puts writes where they are asked,
    // Failure::Kind::changed.
    Fault read_back() noexcept;
    // Whether the put-back of `tail` reads back as the old file.
    Outcome<bool> put_back_reads_back(const Source& tail) noexcept;
    // `why`, a repair that did not read back, as it is told once the old
    // bytes were put back, or not.
    Failure not_kept(const Failure& why) const;

    enum class State { begun, stored, rewritten, stopped, committed, rolled_back };
    const Folder* folder_;
    int fd_;
    const Loaded* loaded_;
    const Repair* repair_;
    Chunks* chunks_;
    State state_ = State::begun;
    std::optional<HeldSignals> signals_;
    std::optional<Undo> undo_;
    Rewritten stopped_{};            // how far a failed rewrite got
    bool read_back_failed_ = false;  // whole, but not as it reads back
};

}  // namespace keytrim
