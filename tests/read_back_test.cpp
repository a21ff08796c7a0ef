// What a run reads back of what it wrote, as the file system keeps it: the
// record before a byte of the request is written, the repaired range
// before the record goes, and the put-back of a repair that did not read
// back. A medium that does not keep what it is told never gets status 0,
// and never loses a request's original bytes. The injector's "flip" makes
// a read give what such a medium gives; a FAT stick through FUSE does it
// for real.
#include "call_log.hpp"
#include "core.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_injected;
using test::TempDir;
using test::write_file;

// The injections that make a file system without user attributes.
const std::string no_attributes =
    call_log::rule("getxattr:1", "ENOTSUP") + "," + call_log::rule("getxattr:2", "ENOTSUP") + "," +
    call_log::rule("setxattr:1", "ENOTSUP") + "," + call_log::rule("setxattr:2", "ENOTSUP");

// The calls of a run's log, in order.
std::vector<call_log::Line> calls_of(const fs::path& log)
{
    return call_log::calls(read_file(log));
}

// The index of the first call at or after `from` of the kind `kind`, or
// calls.size().
std::size_t next(const std::vector<call_log::Line>& calls, std::size_t from,
                 const std::string& kind)
{
    while (from < calls.size() && calls[from].name != kind)
        ++from;
    return from;
}

// The rule that flips what the call `call` ("read 7") gives.
std::string flip(const call_log::Line& call)
{
    return call_log::rule(call.call(), "flip");
}

// Where a run keeps the record: a small tail in the attribute, a larger one
// in a journal the mark names, and, without attributes, any in a journal.
struct Keeping {
    const char* what;
    std::size_t size;
    std::string rules;
};
const Keeping keepings[] = {
    {"in the attribute", 400, ""},
    {"in a journal, marked", 100 << 10, ""},
    {"in a journal, without attributes", 400, no_attributes},
};

std::string with(const std::string& rules, const std::string& more)
{
    return rules.empty() ? more : rules + "," + more;
}

// A plain run of the calls of `keeping` on a fresh request, logged: the
// calls a run makes there.
std::vector<call_log::Line> calls_of_a_run(const fs::path& dir, const test::Request& req,
                                           const Keeping& keeping)
{
    const auto path = dir / "req";
    const auto log = dir / "log";
    write_file(path, req.broken);
    write_file(log, "");
    EXPECT_EQ(run_injected(path, keeping.rules, log).status, 0);
    EXPECT_EQ(read_file(path), req.repaired);
    auto calls = calls_of(log);
    fs::remove(log);
    return calls;
}

// A record that does not read back as it was written ends the run before
// a byte of the request is written, the record removed; the next run on a
// medium that keeps it repairs the request.
TEST(ReadBack, RecordThatDoesNotReadBackWritesNothing)
{
    for (const auto& keeping : keepings) {
        SCOPED_TRACE(keeping.what);
        const TempDir dir;
        const auto path = dir / "req";
        const auto req = test::request(keeping.size, 64, 3);
        const auto calls = calls_of_a_run(dir / ".", req, keeping);
        // The attribute's read-back is the getxattr after its setxattr; a
        // journal's, the first read after the last open before the first
        // write of the request or its mark.
        std::vector<std::string> rules;
        if (keeping.size < 1024 && keeping.rules.empty()) {
            // Read back changed, or kept empty.
            const auto& read = calls[next(calls, next(calls, 0, "setxattr"), "getxattr")];
            rules = {flip(read), call_log::rule(read.call(), "zero")};
        } else {
            const auto cut = next(calls, 0, "ftruncate");
            std::size_t reopen = calls.size();
            for (std::size_t i = 0; i < cut; ++i)
                if (calls[i].name == "open" && next(calls, i, "fsync") < cut)
                    reopen = i;
            ASSERT_LT(reopen, calls.size());
            rules = {flip(calls[next(calls, reopen, "read")])};
        }
        for (const auto& rule : rules) {
            SCOPED_TRACE(rule);
            write_file(path, req.broken);
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            const auto r = run_injected(path, with(keeping.rules, rule));
            // A journal is read back before the request is marked: the
            // request's change time is as it was.
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            if (keeping.size >= 1024 || !keeping.rules.empty()) {
                EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
                EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
            }
            EXPECT_EQ(test::misrefusal(r, path, 5,
                                       "keytrim: " + path.string() +
                                           ": its file system did not keep what was written: copy "
                                           "it to another medium and repair it there; nothing "
                                           "written\n",
                                       req.broken),
                      "");
            EXPECT_EQ(test::record_left(path), "");
            EXPECT_EQ(test::misrepair(run_injected(path, keeping.rules), path, req.repaired), "");
        }
    }
}

// A repair that does not read back is put back whole. On a FUSE medium,
// whose driver may put a write elsewhere than it was asked, the run says
// that the file system did not keep what was written; where the put-back
// reads back as the file was, the record goes and the run says the
// request is as it was. On a kernel's own file system, which keeps writes
// where they are asked, a difference is another program's write, made in
// the instant of one of the run's own: status 11, as for any other change
// mid-run. Where the put-back does not read back either, the record stays,
// the run says so (and, on FUSE, where the original is), and the next run
// puts it back and repairs it.
TEST(ReadBack, RepairThatDoesNotReadBackIsPutBack)
{
    const auto check = [](const fs::path& folder, bool fuse) {
        for (const auto& keeping : keepings) {
            for (const bool put_back_too : {false, true}) {
                SCOPED_TRACE(std::string(fuse ? "FUSE, " : "") + keeping.what +
                             (put_back_too ? ", and its put-back" : ""));
                const auto path = folder / "req";
                const auto req = test::request(keeping.size, 64, 3);
                const auto calls = calls_of_a_run(folder, req, keeping);
                // The repair's read-back begins with the first read after
                // the cut; the put-back's, with the first read after the
                // put-back's flush, which comes after that read.
                const auto repaired = next(calls, next(calls, 0, "ftruncate"), "read");
                ASSERT_LT(repaired, calls.size());
                std::string rules = with(keeping.rules, flip(calls[repaired]));
                if (put_back_too) {
                    // The put-back's calls follow the flipped read: a run
                    // with it flipped tells them.
                    const auto log = folder / "log";
                    write_file(path, req.broken);
                    write_file(log, "");
                    static_cast<void>(run_injected(path, rules, log));
                    const auto rolled = calls_of(log);
                    fs::remove(log);
                    const auto back = next(rolled, next(rolled, repaired + 1, "fsync"), "read");
                    ASSERT_LT(back, rolled.size());
                    rules = with(rules, flip(rolled[back]));
                    write_file(path, req.broken);
                    static_cast<void>(::removexattr(path.c_str(), keytrim::undo_attribute));
                    for (const auto& j : test::journals(path))
                        fs::remove(j);
                    for (const auto& entry : fs::directory_iterator(folder))
                        if (entry.path().filename().string().starts_with(".keytrim-undo."))
                            fs::remove(entry.path());
                }
                SCOPED_TRACE(rules);
                write_file(path, req.broken);
                // On the stick, through a link in another folder: the
                // message names the journal where it is, beside the file.
                const auto given = fuse ? folder.parent_path() / "link" : path;
                if (fuse && !fs::is_symlink(given))
                    fs::create_symlink(path, given);
                const auto r = run_injected(given, rules);
                EXPECT_EQ(r.status, fuse ? 5 : 11);
                EXPECT_EQ(r.out, "");
                const std::string said = "keytrim: " + given.string() + ": ";
                const std::string kept = said + "could not restore the original content; its undo "
                                                "record is kept: run keytrim on it again, once its "
                                                "medium is back if it went away, to put it right\n";
                if (!fuse) {
                    EXPECT_EQ(r.err,
                              said + "changed while being repaired\n" + (put_back_too ? kept : ""));
                } else if (!put_back_too) {
                    EXPECT_EQ(r.err, said + "its file system did not keep what was written, and "
                                            "it is as it was: copy it to another medium and "
                                            "repair it there\n");
                } else {
                    // On FUSE the record is a journal, whatever its size
                    // (a mount may hide attributes), and where numbers do
                    // not last it is named after the request's name.
                    const std::string where = "in the journal " + path.string() +
                                              std::string(keytrim::journal_suffix) +
                                              ", which examples/keytrim-original gets it out of";
                    EXPECT_EQ(r.err, said +
                                         "its file system did not keep what was written; its "
                                         "original content is " +
                                         where + "\n" + kept);
                }
                EXPECT_EQ(test::record_left(path) != "", put_back_too);
                // The put-back was made: only its reading was flipped.
                EXPECT_EQ(read_file(path), req.broken);
                EXPECT_EQ(test::misrepair(run_injected(path, keeping.rules), path, req.repaired),
                          "");
            }
        }
    };
    const TempDir dir;
    check(dir / ".", false);
    // ntfs through ntfs-3g, which keeps user attributes.
    const auto& ntfs = mounts::removables[2];
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    if (const auto why = mounts::make_removable(ntfs, image, mnt, 64); !why.empty())
        GTEST_SKIP() << ntfs.name << ": " << why << ": a FUSE medium is not checked";
    check(mnt, true);
    mounts::unmount_removable(image, mnt);
}

// A FAT stick of a few hundred MiB through fusefat, which puts a write made
// after a read on the same open file at the file's size less its offset:
// over a spool of small requests, wrapped at 64 or 76 columns, with LF or
// CR LF, no run gives status 0 over a file that is not its repair, and no
// request loses its original, as the stick shows once put back in: each is
// repaired, or as it was and told so, with its record gone or kept.
TEST(ReadBack, FatStickThroughFuseNeverRepairsIntoAnotherFile)
{
    const auto& fat = mounts::removables[0];
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    if (const auto why = mounts::make_removable(fat, image, mnt, 400); !why.empty())
        GTEST_SKIP() << fat.name << ": " << why << ": a stick that misplaces writes is not checked";
    struct Case {
        std::string name;
        std::string broken;
        std::string repaired;
        int status = -1;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 16; ++i) {
        const std::size_t size = 300 + static_cast<std::size_t>(i) * 128;  // 300 B to 2.2 KiB
        const std::size_t width = i % 2 == 0 ? 64 : 76;
        const std::string eol = (i / 2) % 2 == 0 ? "\n" : "\r\n";
        auto value = test::request(size, size, static_cast<unsigned>(i + 1), "").repaired;
        value.pop_back();  // its line feed
        std::string wrapped;
        for (std::size_t k = 0; k < value.size(); k += width)
            wrapped += value.substr(k, width) + eol;
        const std::string head = "CN=Request " + std::to_string(i) + "\nSPKAC=";
        cases.push_back({"req" + std::to_string(i) + ".txt", head + wrapped, head + value + "\n"});
    }
    int refused = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = mnt / c.name;
        write_file(path, c.broken);
        const auto r = test::run({.argv = {"keytrim", path}});
        c.status = r.status;
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0) {
            EXPECT_EQ(read_file(path), c.repaired);
        } else {
            ++refused;
            EXPECT_EQ(r.status, 5) << r.err;
            EXPECT_TRUE(read_file(path) == c.broken || test::record_left(path) != "") << r.err;
        }
    }
    // What the stick kept, read after it is put back in.
    ASSERT_EQ(mounts::replug(fat, image, mnt), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = read_file(mnt / c.name);
        if (c.status == 0) {
            EXPECT_EQ(now, c.repaired);
        } else {
            EXPECT_TRUE(now == c.broken || test::record_left(mnt / c.name) != "")
                << testing::PrintToString(now);
        }
    }
    mounts::unmount_removable(image, mnt);
    std::printf("%s, 400 MiB: %d of %zu requests refused, the rest repaired\n", fat.name, refused,
                cases.size());
}

}  // namespace
