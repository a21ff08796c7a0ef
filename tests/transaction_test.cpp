// The calling sequence of a repair's transaction, driven directly on a
// request in a folder of its own: what each call leaves on the disk, and
// that the calls out of their order do nothing.
#include "request.hpp"
#include "support.hpp"
#include "transaction.hpp"
#include "undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;

// Everything a run has in hand when it comes to the transaction, as main
// gets it.
struct InHand {
    explicit InHand(const fs::path& path)
    {
        auto walked = keytrim::Folder::of(path.c_str());
        EXPECT_TRUE(walked);
        folder.emplace(std::move(*walked));
        auto opened = keytrim::open_update(*folder);
        EXPECT_TRUE(opened);
        file.emplace(std::move(*opened));
        const int fd = file->get();
        const auto recovered = keytrim::recover(*folder, fd);
        EXPECT_TRUE(recovered);
        attributes = recovered->attributes;
        loaded = *keytrim::load(fd);
        auto made = keytrim::Chunks::make(loaded.st);
        EXPECT_TRUE(made);
        chunks.emplace(std::move(*made));
        const auto surveyed = keytrim::survey(fd, loaded, recovered->self, *chunks);
        EXPECT_TRUE(surveyed && *surveyed);
        repair = **surveyed;
    }
    keytrim::Transaction transaction() { return {*folder, file->get(), loaded, repair, *chunks}; }

    std::optional<keytrim::Folder> folder;
    std::optional<keytrim::Descriptor> file;
    keytrim::Attributes attributes{};
    keytrim::Loaded loaded{};
    std::optional<keytrim::Chunks> chunks;
    keytrim::Repair repair{};
};

// What stands of a record: the request's attribute, and the folder's
// names but the request's.
std::string record_left(const fs::path& path)
{
    std::string left;
    if (::getxattr(path.c_str(), "user.keytrim.undo", nullptr, 0) >= 0 || errno != ENODATA)
        left += "the attribute; ";
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path() != path)
            left += entry.path().filename().string() + "; ";
    return left;
}

const keytrim::Failure failed{.err = EIO};

// A record in the attribute, and one in a journal.
const std::vector<std::size_t> sizes{1024, 256 << 10};

TEST(Transaction, CommitAfterTheRewriteLeavesTheRepairAndNoRecord)
{
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const test::TempDir dir;
        const auto path = dir / "req";
        const auto req = test::request(size);
        test::write_file(path, req.broken);
        InHand run(path);
        auto change = run.transaction();
        ASSERT_FALSE(change.store(run.attributes));
        EXPECT_FALSE(change.store(run.attributes));  // a second store does nothing
        EXPECT_EQ(record_left(path),
                  size > 1024 ? "the attribute; req.keytrim-undo; " : "the attribute; ");
        ASSERT_FALSE(change.rewrite());
        EXPECT_EQ(test::read_file(path), req.repaired);
        EXPECT_NE(record_left(path), "");  // until the commit
        ASSERT_FALSE(change.commit());
        EXPECT_EQ(record_left(path), "");
        // Nothing after the commit: neither a rollback nor a second rewrite.
        const auto told = change.rollback(failed);
        EXPECT_EQ(told.err, EIO);
        EXPECT_FALSE(told.unrestored);
        EXPECT_FALSE(change.rewrite());
        EXPECT_FALSE(change.commit());
        EXPECT_EQ(test::read_file(path), req.repaired);
        EXPECT_EQ(record_left(path), "");
    }
}

TEST(Transaction, RollbackPutsBackWhatWasChangedOnceAndRemovesTheRecord)
{
    for (const auto size : sizes) {
        for (const bool rewritten : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (rewritten ? " rewritten" : " stored"));
            const test::TempDir dir;
            const auto path = dir / "req";
            const auto req = test::request(size);
            test::write_file(path, req.broken);
            InHand run(path);
            auto change = run.transaction();
            EXPECT_FALSE(change.commit());  // nothing stored yet: nothing to commit
            ASSERT_FALSE(change.store(run.attributes));
            EXPECT_FALSE(change.commit());  // nor before the rewrite
            if (rewritten) {
                ASSERT_FALSE(change.rewrite());
            }
            const auto told = change.rollback(failed);
            EXPECT_EQ(told.err, EIO);
            EXPECT_FALSE(told.unrestored);
            EXPECT_EQ(test::read_file(path), req.broken);
            EXPECT_EQ(record_left(path), "");
            // A second rollback, a rewrite and a commit after it do nothing.
            EXPECT_EQ(change.rollback(failed).err, EIO);
            EXPECT_FALSE(change.rewrite());
            EXPECT_FALSE(change.commit());
            EXPECT_EQ(test::read_file(path), req.broken);
            EXPECT_EQ(record_left(path), "");
        }
    }
}

TEST(Transaction, OneLeftWithoutACommitIsRolledBackAtItsEnd)
{
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const test::TempDir dir;
        const auto path = dir / "req";
        const auto req = test::request(size);
        test::write_file(path, req.broken);
        InHand run(path);
        {
            auto change = run.transaction();
            ASSERT_FALSE(change.store(run.attributes));
            ASSERT_FALSE(change.rewrite());
        }
        EXPECT_EQ(test::read_file(path), req.broken);
        EXPECT_EQ(record_left(path), "");
    }
}

}  // namespace
