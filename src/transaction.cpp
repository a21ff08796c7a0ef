// The undo record's life around a request's rewrite: what each call does,
// and in which state it leaves the transaction.
#include "transaction.hpp"

#include "restore.hpp"

namespace keytrim {

Transaction::~Transaction()
{
    static_cast<void>(rollback(Failure{}));
}

Fault Transaction::store(Attributes attributes)
{
    if (state_ != State::begun)
        return std::nullopt;
    if (auto failure = ready(fd_, *loaded_, *repair_))
        return failure;
    // A tail small enough for the attribute is read before the signals are
    // held, as the rest of the file was.
    auto small = small_tail(fd_, *repair_);
    if (!small)
        return small.failure();
    signals_.emplace();
    auto undo = keytrim::store(*folder_, fd_, *repair_, std::move(*small), attributes, *chunks_,
                               loaded_->st);
    if (!undo)
        return undo.failure();
    undo_.emplace(std::move(*undo));
    state_ = State::stored;
    return std::nullopt;
}

Fault Transaction::rewrite() noexcept
{
    if (state_ != State::stored)
        return std::nullopt;
    // What guards the rewrite against a stop halfway: the record, where one
    // is on the disk, else a flush of the new bytes before the cut.
    const Guard guard = undo_->kept() ? Guard::record : Guard::data_flush;
    stopped_ = keytrim::rewrite(fd_, *loaded_, undo_->seen().value_or(loaded_->st), *repair_, guard,
                                *chunks_);
    if (stopped_.failure) {
        state_ = State::stopped;
        return stopped_.failure;
    }
    stopped_.failure = read_back();
    state_ = stopped_.failure ? State::unkept : State::rewritten;
    return stopped_.failure;
}

Fault Transaction::read_back() noexcept
{
    const auto tail = undo_->old();
    if (!tail)
        return tail.failure();
    const auto repaired = reads_back(fd_, repair_->at(), repair_->header.head_hash, *tail,
                                     Tail::cleaned, *chunks_);
    if (!repaired)
        return repaired.failure();
    if (*repaired)
        return std::nullopt;
    // A kernel's own file system keeps writes where they were asked for: a
    // difference there is another program's write, made in the instant of
    // one of the run's own (a slow disk can hold one), which no look before
    // or after it tells. A FUSE driver may have put the run's own writes
    // elsewhere.
    return failure_of(on_fuse(fd_) ? Failure::Kind::not_kept : Failure::Kind::changed);
}

Failure Transaction::not_kept(const Failure& why) const
{
    if (!why.unrestored)
        return failure_of(Failure::Kind::repair_not_kept);
    if (!undo_->kept())
        return why;
    const JournalFile* journal = undo_->journal();
    Failure told = failure_of(journal != nullptr ? Failure::Kind::kept_in_journal
                                                 : Failure::Kind::kept_in_attribute);
    told.unrestored = true;
    if (journal != nullptr) {
        told.journal = journal->name;
        told.folder = folder_->shown();
    }
    return told;
}

Fault Transaction::commit() noexcept
{
    if (state_ != State::rewritten)
        return std::nullopt;
    state_ = State::committed;
    return undo_->drop();
}

Failure Transaction::rollback(Failure why) noexcept
{
    if (state_ != State::stored && state_ != State::rewritten && state_ != State::stopped &&
        state_ != State::unkept)
        return why;
    // Once the rewrite touched the file, the old tail goes back over what it
    // changed; a journal is opened again for it. Whose the file is now is
    // told by the state: a rewrite stopped by another program's change seen
    // by a look leaves the file that program's too, and only the run's own
    // blocks go back, which are not read back. A failed call leaves it the
    // run's alone, and so does a repair that did not read back, even where
    // another program wrote into it in the instant of a write: the run's own
    // bytes were all written over theirs. Such a file is put back whole,
    // and read back as its file system keeps it.
    if (stopped_.cut || stopped_.reached > 0) {
        const Whose whose = state_ == State::stopped && stopped_.failure &&
                                    stopped_.failure->kind == Failure::Kind::changed
                                ? Whose::own
                                : Whose::all;
        const auto tail = undo_->old();
        why.unrestored = !tail ||
                         undo_rewrite(fd_, *repair_, stopped_, *tail, whose, *chunks_).has_value();
        if (!why.unrestored && whose == Whose::all) {
            const auto holds = reads_back(fd_, repair_->at(), std::nullopt, *tail, Tail::old,
                                          *chunks_);
            why.unrestored = !holds || !*holds;
        }
    }
    // A repair that did not read back as written names where its original
    // is, if it could not be put back; else it says the file is as it was.
    if (why.kind == Failure::Kind::not_kept)
        why = not_kept(why);
    state_ = State::rolled_back;
    // Put back as it was, the file needs its record no more. Should
    // dropping it fail too, the record left fits the old file: the next run
    // puts back nothing and removes it. `why` is the failure to tell.
    if (!why.unrestored)
        static_cast<void>(undo_->drop());
    why.record_kept = why.unrestored && undo_->kept();
    return why;
}

}  // namespace keytrim
