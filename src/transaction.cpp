// Taking a request in hand, and the undo record's life around its
// rewrite: what each call does, and in which state it leaves the
// transaction.
#include "transaction.hpp"

#include "restore.hpp"

namespace keytrim {

Outcome<InHand> InHand::take(const char* path, const std::function<void(Waiting)>& waiting)
{
    auto folder = Folder::of(path);
    if (!folder)
        return folder.failure();
    auto file = open_update(*folder);
    if (!file)
        return file.failure();
    const int fd = file->get();
    if (auto failure = lock(fd, static_cast<std::uint64_t>(folder->looked().st_size), waiting))
        return *failure;
    const auto recovered = recover(*folder, fd);
    if (!recovered)
        return recovered.failure();
    const auto loaded = load(fd);
    if (!loaded)
        return loaded.failure();
    auto chunks = Chunks::make(loaded->st);
    if (!chunks)
        return chunks.failure();
    const auto surveyed = survey(fd, *loaded, recovered->self, *chunks);
    if (!surveyed)
        return surveyed.failure();
    return InHand{.folder = std::move(*folder),
                  .file = std::move(*file),
                  .recovered = *recovered,
                  .loaded = *loaded,
                  .chunks = std::move(*chunks),
                  .repair = *surveyed};
}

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
    auto undo = keytrim::store(*folder_, fd_, *repair_, small->value_or(""), attributes, *chunks_,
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
    if (!stopped_.failure) {
        stopped_.failure = read_back();
        read_back_failed_ = stopped_.failure.has_value();
    }
    state_ = stopped_.failure ? State::stopped : State::rewritten;
    return stopped_.failure;
}

Fault Transaction::read_back() noexcept
{
    const auto tail = undo_->old();
    if (!tail)
        return tail.failure();
    const auto view = as_kept(fd_);
    if (!view)
        return view.failure();
    // The chunks forget the request's descriptor, whose bytes they may
    // hold, before and after a read through another one.
    chunks_->forget();
    const int fd = view->get() >= 0 ? view->get() : fd_;
    Hasher head;
    auto failure = chunks_->hash(fd, 0, repair_->at(), head);
    const auto repaired = failure ? Outcome<bool>(*failure)
                                  : holds(fd, repair_->at(), *tail, Tail::cleaned, *chunks_);
    chunks_->forget();
    if (!repaired)
        return repaired.failure();
    if (*repaired && head.value() == repair_->header.head_hash)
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

Outcome<bool> Transaction::put_back_reads_back(const Source& tail) noexcept
{
    const auto view = as_kept(fd_);
    if (!view)
        return view.failure();
    chunks_->forget();
    auto as_it_was = holds(view->get() >= 0 ? view->get() : fd_, repair_->at(), tail, Tail::old,
                           *chunks_);
    chunks_->forget();
    return as_it_was;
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
    if (state_ != State::stored && state_ != State::rewritten && state_ != State::stopped)
        return why;
    // Once the rewrite touched the file, the old tail goes back over what it
    // changed; a journal is opened again for it. A repair that did not read
    // back is put back whole, as after a failed call, and so is one that
    // another program wrote into in the instant of a write: the run's own
    // bytes were all written over theirs. What was put back then is read
    // back as the file system keeps it; another program's change seen by a
    // look leaves the file that program's too, which is not read back.
    if (stopped_.cut || stopped_.reached > 0) {
        const auto tail = undo_->old();
        Rewritten stopped = stopped_;
        if (read_back_failed_)
            stopped.failure = failure_of(Failure::Kind::not_kept);
        why.unrestored = !tail || undo_rewrite(fd_, *repair_, stopped, *tail, *chunks_).has_value();
        if (!why.unrestored && (why.kind != Failure::Kind::changed || read_back_failed_)) {
            const auto holds = put_back_reads_back(*tail);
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
