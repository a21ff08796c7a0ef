// The calling sequence of a repair's transaction, driven directly on a
// request in a folder of its own: what each call leaves on the disk, and
// that the calls out of their order do nothing. And the fit of a file to
// its record, which a recovery decides by, read a chunk at a time.
#include "core.hpp"
#include "model.hpp"
#include "recovery.hpp"
#include "request.hpp"
#include "restore.hpp"
#include "run.hpp"
#include "support.hpp"
#include "transaction.hpp"
#include "undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A request of a value of `size` in a folder of its own, taken in hand as
// a run takes it when it comes to the transaction.
struct InHand {
    explicit InHand(std::size_t size) : path(dir / "req"), req(test::request(size))
    {
        test::write_file(path, req.broken);
        auto taken = keytrim::InHand::take(path.c_str(),
                                           [](keytrim::Waiting) { ADD_FAILURE() << "a lock"; });
        EXPECT_TRUE(taken && taken->repair);
        hand.emplace(std::move(*taken));
        attributes = hand->recovered.attributes;
    }
    keytrim::Transaction transaction()
    {
        return {hand->folder, hand->file.get(), hand->loaded, *hand->repair, hand->chunks};
    }

    // What the request holds, "broken", "repaired" or "other", and what
    // stands of a record: the request's attribute, and every other name in
    // the folder.
    std::string left() const
    {
        const auto now = test::read_file(path);
        std::string said = now == req.broken     ? "broken; "
                           : now == req.repaired ? "repaired; "
                                                 : "other; ";
        if (::getxattr(path.c_str(), "user.keytrim.undo", nullptr, 0) >= 0 || errno != ENODATA)
            said += "the attribute; ";
        for (const auto& entry : fs::directory_iterator(path.parent_path()))
            if (entry.path() != path)
                said += entry.path().filename().string() + "; ";
        return said;
    }

    const test::TempDir dir;
    const fs::path path;
    const test::Request req;
    std::optional<keytrim::InHand> hand;
    keytrim::Attributes attributes{};
};

const keytrim::Failure failed{.err = EIO};

// Every call on a transaction that is over does nothing: a rollback gives
// back the failure it is handed as it is, and the file and its record stay
// as `run` shows them.
void expect_over(keytrim::Transaction& change, const InHand& run)
{
    const auto before = run.left();
    const auto told = change.rollback(failed);
    EXPECT_EQ(told.err, EIO);
    EXPECT_FALSE(told.unrestored);
    EXPECT_FALSE(change.store(run.attributes));
    EXPECT_FALSE(change.rewrite());
    EXPECT_FALSE(change.commit());
    EXPECT_EQ(change.rollback(failed).err, EIO);
    EXPECT_EQ(run.left(), before);
}

// A record in the attribute, and one in a journal.
const std::vector<std::size_t> sizes{1024, 256 << 10};

std::string stored(std::size_t size)
{
    return size > 1024 ? "the attribute; req.keytrim-undo; " : "the attribute; ";
}

TEST(Transaction, CommitAfterTheRewriteLeavesTheRepairAndNoRecord)
{
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        InHand run(size);
        auto change = run.transaction();
        ASSERT_FALSE(change.store(run.attributes));
        EXPECT_FALSE(change.store(run.attributes));  // a second store does nothing
        EXPECT_EQ(run.left(), "broken; " + stored(size));
        ASSERT_FALSE(change.rewrite());
        EXPECT_EQ(run.left(), "repaired; " + stored(size));  // until the commit
        ASSERT_FALSE(change.commit());
        EXPECT_EQ(run.left(), "repaired; ");
        expect_over(change, run);
    }
}

TEST(Transaction, RollbackPutsBackWhatWasChangedOnceAndRemovesTheRecord)
{
    for (const auto size : sizes) {
        for (const bool rewritten : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (rewritten ? " rewritten" : " stored"));
            InHand run(size);
            auto change = run.transaction();
            EXPECT_FALSE(change.commit());  // nothing stored yet: nothing to commit
            ASSERT_FALSE(change.store(run.attributes));
            EXPECT_FALSE(change.commit());  // nor before the rewrite
            EXPECT_EQ(run.left(), "broken; " + stored(size));
            if (rewritten) {
                ASSERT_FALSE(change.rewrite());
            }
            const auto told = change.rollback(failed);
            EXPECT_EQ(told.err, EIO);
            EXPECT_FALSE(told.unrestored);
            EXPECT_EQ(run.left(), "broken; ");
            expect_over(change, run);
        }
    }
}

TEST(Transaction, OneLeftWithoutACommitIsRolledBackAtItsEnd)
{
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        InHand run(size);
        {
            auto change = run.transaction();
            ASSERT_FALSE(change.store(run.attributes));
            ASSERT_FALSE(change.rewrite());
        }
        EXPECT_EQ(run.left(), "broken; ");
    }
}

// A file of several chunks cut by hand at any length fits its record as
// the model says: among the lengths, where the cleaned bytes of the first
// chunks of the old tail end, where a fit has read just as much of it as
// the file holds; and for a value that ends in more than a chunk of
// whitespace, short of its line feed alone, which only the last chunk
// holds.
TEST(Fit, ReadInChunksIsTheModelsWhereverTheFileIsCut)
{
    const auto req = test::request(600 << 10, 64, 1);
    const std::string spaced = req.broken.substr(0, req.broken.size() - 1) +
                               std::string(keytrim::chunk_size, ' ') + "\n";
    const test::TempDir dir;
    const auto path = dir / "req";
    for (const std::string_view broken : {std::string_view(req.broken), std::string_view(spaced)}) {
        const std::size_t value = *whole::locate(broken);
        const std::size_t at = value + keytrim::first_change(broken.substr(value));
        const keytrim::Record record({.at = at, .head_hash = keytrim::hash(broken.substr(0, at))},
                                     broken.substr(at));
        std::string repaired(broken.substr(0, at));
        repaired.resize(broken.size());
        repaired.resize(at + keytrim::clean(record.tail, std::span(repaired).subspan(at)));
        std::vector<std::size_t> lengths = {at, repaired.size() - 1, repaired.size()};
        for (std::size_t k = keytrim::chunk_size; k < record.tail.size();
             k += keytrim::chunk_size) {
            const std::size_t edge = at + keytrim::cleaned_size(record.tail.substr(0, k), false);
            lengths.insert(lengths.end(), {edge - 1, edge, edge + 1});
        }
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::to_string(broken.size()) + " bytes cut to " + std::to_string(length));
            const std::string file = repaired.substr(0, length);
            test::write_file(path, file);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            auto chunks = keytrim::Chunks::make();
            ASSERT_TRUE(chunks);
            const auto fits = keytrim::fit(fd, record.header, keytrim::Source::of(record.tail),
                                           *chunks);
            ::close(fd);
            ASSERT_TRUE(fits);
            EXPECT_EQ(*fits, whole::left_by(record, file));
        }
    }
}

}  // namespace
