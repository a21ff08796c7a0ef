// A journal and its request cannot come apart silently: whatever is moved,
// copied, linked, forged or planted between a run stopped halfway and the
// next ones, each run ends with the request exactly repaired, or refused
// with nothing written and nothing lost, and the record gone once the
// request is repaired.
#include "call_log.hpp"
#include "core.hpp"
#include "model.hpp"
#include "record.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Request;
using test::request;
using test::Result;
using test::run;
using test::TempDir;
using test::write_file;

// A value whose record is too large for any attribute: it goes to a
// journal.
const Request large = request(70 * 1024);
// Short enough to be repaired under the 4096-byte file-size limit that one scenario sets. Written
// over a request whose large repair was stopped, it gives contents that the record of that repair
// no longer fits.
const Request small = request(1500);

// Returns the undo attribute's bytes, or an empty string when lgetxattr fails, so an attribute
// that is absent and one that is there but empty look the same here. The call does not follow a
// symbolic link: given one, it asks about the link itself and not the file it leads to.
std::string attribute_of(const fs::path& path)
{
    // 65536 bytes is the largest value Linux lets an extended attribute have, so a record cannot
    // be cut by this buffer or fail with ERANGE.
    std::string bytes(65536, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), keytrim::undo_attribute, bytes.data(),
                                  bytes.size());
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// With flags of 0 the call creates the attribute or replaces the one that is there, so a loop may
// forge several in turn on the same file. A failed ASSERT here returns from this helper alone; the
// scenario that called it goes on.
void set_attribute(const fs::path& path, const std::string& bytes)
{
    ASSERT_EQ(::setxattr(path.c_str(), keytrim::undo_attribute, bytes.data(), bytes.size(), 0), 0);
}

// The names in `dir` that are journals, sorted.
std::vector<std::string> journals_in(const fs::path& dir)
{
    std::vector<std::string> names = test::listing(dir);
    // The suffix counts wherever it stands in a name, because a journal may carry more characters
    // after it. It follows that a request whose own name holds the suffix is listed too, and so
    // are files a scenario planted under such a name.
    std::erase_if(names, [](const std::string& name) {
        return name.find(keytrim::journal_suffix) == std::string::npos;
    });
    return names;
}

// Kills a run on `path` right after its write, before the cut: the file
// half rewritten, its record on the disk.
void interrupt(const fs::path& path, bool unprivileged = false,
               const std::string& at = call_log::rule("ftruncate:1", "SIGKILL"))
{
    const auto r =
        run({.argv = {"keytrim", path}, .env = test::injection(at), .unprivileged = unprivileged});
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
    if (at.find("ftruncate") == std::string::npos)
        return;
    ASSERT_NE(read_file(path), large.broken);
    ASSERT_NE(read_file(path), large.repaired);
}

// A run with nothing injected, so with whatever attributes the file system has; test::run_injected
// with no_attributes is its counterpart. The scenarios that pass `unprivileged` have first given
// the request to user 65534.
Result keytrim_on(const fs::path& path, bool unprivileged = false)
{
    return run({.argv = {"keytrim", path}, .unprivileged = unprivileged});
}

// The run exited 0 without a word, the file is exactly `want`, and it has
// no record left on it.
testing::AssertionResult repaired(const Result& r, const fs::path& path,
                                  const std::string& want = large.repaired)
{
    // Silence is part of success: a run that repairs the file but prints a warning fails here.
    // `want` defaults to the large request, so a scenario that has put other bytes in the file
    // must pass that request's repaired form.
    if (r.signal != 0 || r.status != 0 || !r.out.empty() || !r.err.empty())
        return testing::AssertionFailure() << "status " << r.status << ", signal " << r.signal
                                           << ", printed " << testing::PrintToString(r.out + r.err);
    if (read_file(path) != want)
        return testing::AssertionFailure() << path << " is not as repaired";
    // Journals are not looked at, since one that belongs to another file rightly stays after a
    // good repair; scenarios check them with journals_in. An empty attribute passes this test as
    // well, because attribute_of returns the same for it as for none.
    if (!attribute_of(path).empty())
        return testing::AssertionFailure() << path << " keeps its attribute";
    return testing::AssertionSuccess();
}

// The run stopped with `status` and `err` and changed nothing of the file:
// its bytes and its attribute are what they were before it.
testing::AssertionResult refused(const Result& r, const fs::path& path, int status,
                                 const std::string& err, const std::string& bytes,
                                 const std::string& attribute)
{
    // The message is compared in full, so a wrong path or a second line of output fails as surely
    // as a wrong status. `bytes` and `attribute` are the state the run must leave, which for a
    // half-written request is its half-written contents and its mark.
    if (r.signal != 0 || r.status != status || !r.out.empty() || r.err != err)
        return testing::AssertionFailure()
               << "status " << r.status << " (not " << status << "), signal " << r.signal
               << ", printed " << testing::PrintToString(r.out + r.err) << " (not "
               << testing::PrintToString(err) << ")";
    if (read_file(path) != bytes)
        return testing::AssertionFailure() << path << " was written";
    if (attribute_of(path) != attribute)
        return testing::AssertionFailure() << path << "'s attribute changed";
    return testing::AssertionSuccess();
}

// Expected, with ENOENT, when the request carries a mark but the journal it names is not there or
// belongs to another repair. `path` is the name the run was given, while `journal` lies beside the
// real file, so through a symbolic link the two are in different folders.
std::string missing(const fs::path& path, const std::string& journal)
{
    return "keytrim: " + path.string() + ": an interrupted repair needs its journal " + journal +
           ", which is missing or not its own; run keytrim through the name that repair was "
           "given\n";
}

// Expected with EACCES, when the journal the mark names is there but the user of the run has no
// right to read it.
std::string unreadable(const fs::path& path, const std::string& journal)
{
    return "keytrim: " + path.string() + ": an interrupted repair needs its journal " + journal +
           ", which this user may not read; run keytrim as the user who ran it\n";
}

// Expected with EMLINK, from runs without attributes on a request that has two links. With
// attributes the same request is accepted, since the mark on the file names the journal whichever
// link is used.
std::string many_names(const fs::path& path)
{
    return "keytrim: " + path.string() +
           ": has more than one name, and without extended attributes a run through another "
           "could not find its undo journal: remove the other links and run again; nothing "
           "written\n";
}

std::string of_another(const fs::path& path, const std::string& journal)
{
    return "keytrim: " + path.string() + ": the journal " + journal +
           " was written for another file that this one may be a copy of; nothing written "
           "(examples/keytrim-original gets that file's original out of it)\n";
}

std::string outdated(const fs::path& path, const std::string& journal)
{
    return "keytrim: " + path.string() + ": the journal " + journal +
           " of an interrupted repair of this file no longer fits it; nothing written "
           "(examples/keytrim-original gets the original out of it)\n";
}

// The injections that make a file system without user attributes.
const std::string no_attributes =
    call_log::rule("getxattr:1", "ENOTSUP") + "," + call_log::rule("getxattr:2", "ENOTSUP") + "," +
    call_log::rule("setxattr:1", "ENOTSUP") + "," + call_log::rule("setxattr:2", "ENOTSUP");

// A mark as a run writes it, with an id of zeros, naming `journal`.
std::string mark_naming(const std::string& journal)
{
    // The mark is well formed, so what a run does with it depends on the name inside: the
    // scenarios use it for names with control characters, names that lead out of the folder, and
    // names of things that are not regular files.
    return keytrim::encode_mark({.id = {}, .journal = journal});
}

// The journal name a run with attributes uses for a request called "req" when that name is free.
// The scenarios therefore keep to "req" for the request they follow. Without attributes the name
// comes from the inode instead, through keytrim::journal_name_of.
const std::string usual = std::string("req") + std::string(keytrim::journal_suffix);

// One story about a request and its journal. When `play` is called, `d` already holds "req" with
// the bytes of large.broken, written by the loop in StaysTiedToItsRequest, and `o` is an empty
// folder on the same file system, so files can be renamed between the two.
struct Scenario {
    const char* what;
    // Set for stories that change owners, make device nodes or start runs as another user. Without
    // root they are named on the output and passed over.
    bool needs_root;
    // Runs in a fresh folder `d` beside a folder `o`, each holding nothing.
    std::function<void(const fs::path& d, const fs::path& o)> play;
};

const Scenario scenarios[] = {
    {"the folder moved with its journal", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         // `o` is still empty here, which is what lets fs::remove delete it; the whole folder `d`
         // then takes its name. Inode numbers, attributes and the journal's place beside the
         // request all survive the move.
         fs::remove(o);
         fs::rename(d, o);
         EXPECT_TRUE(repaired(keytrim_on(o / "req"), o / "req"));
         EXPECT_EQ(journals_in(o), std::vector<std::string>{});
         fs::create_directory(d);
     }},
    {"moved to another folder with its journal, the two files, not the folder", false,
     [](const fs::path& d, const fs::path& o) {
         // The journal no longer stands where it was made, but the mark's id
         // ties it wherever it stands.
         interrupt(d / "req");
         fs::rename(d / "req", o / "req");
         fs::rename(d / usual, o / usual);
         EXPECT_TRUE(repaired(keytrim_on(o / "req"), o / "req"));
         EXPECT_EQ(journals_in(o), std::vector<std::string>{});
         fs::remove(o / "req");
     }},
    {"renamed in its folder", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req");
         // The journal keeps the name made from "req". The next run is given "renamed" and can
         // still find it, because the attribute travels with the inode and holds the journal's
         // name.
         fs::rename(d / "req", d / "renamed");
         EXPECT_TRUE(repaired(keytrim_on(d / "renamed"), d / "renamed"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"stopped before it marked the file, or after it dropped the mark", false,
     [](const fs::path& d, const fs::path&) {
         for (const std::string& at :
              {call_log::rule("setxattr:1", "SIGKILL"), call_log::rule("unlink:1", "SIGKILL")}) {
             write_file(d / "req", large.broken);
             interrupt(d / "req", false, at);
             EXPECT_EQ(journals_in(d), std::vector<std::string>{usual}) << at;
             EXPECT_EQ(attribute_of(d / "req"), "") << at;
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req")) << at;
             EXPECT_EQ(journals_in(d), std::vector<std::string>{}) << at;
         }
     }},
    {"copied with its journal but without attributes, as tar does by default: told", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         ASSERT_EQ(
             std::system(
                 ("tar -C " + d.string() + " -cf - . | tar -C " + o.string() + " -xf -").c_str()),
             0);
         // Makes sure of the premise: the copy arrived without its mark. Its inode is new as well,
         // so the journal copied along with it speaks of a file that is not this one.
         ASSERT_EQ(attribute_of(o / "req"), "");
         const std::string half = read_file(o / "req");
         EXPECT_TRUE(refused(keytrim_on(o / "req"), o / "req", ENOENT,
                             of_another(o / "req", (o / usual).string()), half, ""));
         // Onto a file system without attributes too.
         EXPECT_TRUE(refused(test::run_injected(o / "req", no_attributes), o / "req", ENOENT,
                             of_another(o / "req", (o / usual).string()), half, ""));
         EXPECT_EQ(journals_in(o), std::vector<std::string>{usual});
         // The refusal on the copy must cost the original nothing: its mark and its journal are
         // still in place, and it is repaired as usual.
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"another request's journal moved in, or copied in, under this one's names", false,
     [](const fs::path& d, const fs::path& o) {
         // Whoever may write the folder makes a request of this one's
         // bytes and more, lets the run on it make its journal, and moves
         // that journal here: it fits this request, and is not its own. A
         // journal taken from where it was made tells nothing, and is left
         // alone; a copy of one is what a copy of a folder holds, but this
         // request is whole, no state that journal's run could have left:
         // it is repaired, and the journal left alone too.
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         for (const std::string& name : {usual, keytrim::journal_name_of(st.st_ino)}) {
             for (const bool copied : {false, true}) {
                 SCOPED_TRACE(name + (copied ? ", copied" : ", moved"));
                 write_file(d / "req", large.broken);
                 fs::remove(o / "evil");  // and the mark of the last round's run
                 write_file(o / "evil", large.broken + "EVIL" + std::string(70000, ' '));
                 ASSERT_EQ(run({.argv = {"keytrim", o / "evil"},
                                .env = test::injection(call_log::rule("ftruncate:1", "SIGKILL"))})
                               .signal,
                           SIGKILL);
                 const fs::path taken = o / ("evil" + std::string(keytrim::journal_suffix));
                 if (copied)
                     fs::copy_file(taken, d / name);
                 else
                     fs::rename(taken, d / name);
                 fs::remove(taken);
                 EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
                 EXPECT_EQ(journals_in(d), std::vector<std::string>{name});
                 fs::remove(d / name);
             }
         }
     }},
    {"a stale record, under a file-size limit too low to put it back", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req");
         // Writing in place keeps the inode, so the mark of the stopped run is still on the file
         // while the contents are another request's. Putting back the large request, over 70 KiB,
         // would break the 4096-byte limit, so the run passes only if it sees that the record is
         // stale before it writes.
         write_file(d / "req", small.broken);  // by hand, in place
         const auto r = run({.argv = {"keytrim", d / "req"}, .file_size = 4096});
         EXPECT_TRUE(repaired(r, d / "req", small.repaired));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"the user's own file at the journal's name, left alone unless a private torn one", false,
     [](const fs::path& d, const fs::path&) {
         const std::string zeros = std::string(4096, '\0') + "precious";
         const struct {
             std::string bytes;
             fs::perms mode;
             bool kept;
         } files[] = {
             {"", fs::perms(0644), true},           {zeros, fs::perms(0644), true},
             {"K", fs::perms(0644), true},          {zeros, fs::perms(0640), true},
             {zeros, fs::perms(0604), true},        {"KTJRNL2\n", fs::perms(0620), true},
             {"precious", fs::perms(0600), true},   {zeros, fs::perms(0600), false},
             {"KTJRNL2\n", fs::perms(0600), false}, {"", fs::perms(0600), false},
             {"KTJRNL2\n", fs::perms(0777), true},
         };
         for (const auto& f : files) {
             write_file(d / usual, f.bytes);
             fs::permissions(d / usual, f.mode);
             write_file(d / "req", small.broken);
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req", small.repaired));
             EXPECT_EQ(fs::exists(d / usual), f.kept) << test::escaped(f.bytes);
             if (f.kept) {
                 EXPECT_EQ(read_file(d / usual), f.bytes);
             }
             fs::remove(d / usual);
         }
         // Another of the user's files, linked at the journal's name; and
         // the request itself at the name a journal of it has without
         // attributes.
         write_file(d / "precious", zeros);
         fs::permissions(d / "precious", fs::perms(0600));
         fs::create_hard_link(d / "precious", d / usual);
         write_file(d / "req", small.broken);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req", small.repaired));
         EXPECT_EQ(read_file(d / usual), zeros);
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         const fs::path self = d / keytrim::journal_name_of(st.st_ino);
         fs::rename(d / "req", self);
         write_file(self, zeros + "\nSPKAC=AB\r\nCD\n");
         fs::permissions(self, fs::perms(0600));
         EXPECT_TRUE(repaired(keytrim_on(self), self, zeros + "\nSPKAC=ABCD\n"));
     }},
    {"a mark naming a journal with controls in its name", false,
     [](const fs::path& d, const fs::path&) {
         // ESC, C1 as UTF-8 spells it, a stray C1 byte, an accented
         // letter, C1 spelt too long, DEL; then a space and characters of
         // three and four bytes at the edges of their ranges, which are
         // shown, and a surrogate, which is not a character; the last
         // character there is, shown, and what would come after it, not.
         const std::string name = std::string("x\x1b[2J\xc2\x9b"
                                              "1m\x9b\xc3\xa9\xe0\x82\x9b"
                                              "3\x7f y\xe0\xa0\x80\xe1\xa0\x80\xed\x9f\xbf"
                                              "\xf0\x90\x80\x80\xed\xa0\x80"
                                              "\xf4\x8f\xbf\xbf\xf4\x90\x80\x80") +
                                  usual;
         // Each byte that is not shown becomes one question mark. ESC gives one, the two-byte C1
         // gives two, the overlong three-byte form and the surrogate give three each, and the
         // sequence past the last character gives four. The accented letter and the characters at
         // the edges of their ranges come through unchanged.
         const std::string shown = std::string("x?[2J??1m?\xc3\xa9???3? y\xe0\xa0\x80\xe1\xa0\x80"
                                               "\xed\x9f\xbf\xf0\x90\x80\x80???"
                                               "\xf4\x8f\xbf\xbf????") +
                                   usual;
         // No file of that name exists, so the run is refused as for a missing journal. The mark
         // on the file must stay byte for byte as it was set; the question marks belong to the
         // message alone.
         set_attribute(d / "req", mark_naming(name));
         EXPECT_TRUE(refused(keytrim_on(d / "req"), d / "req", ENOENT,
                             missing(d / "req", (d / shown).string()), large.broken,
                             mark_naming(name)));
     }},
    {"a long name, its journal's usual name planted by another user", true,
     [](const fs::path& d, const fs::path&) {
         fs::permissions(d, static_cast<fs::perms>(01777));
         // Linux allows a name 255 bytes. At 240 the usual journal name still fits, so it can be
         // planted, but there is little room left for a longer one, and the run has to find
         // another name that fits.
         const std::string name(240, 'n');
         const std::string planted = name + std::string(keytrim::journal_suffix);
         write_file(d / planted, "another user's");
         ASSERT_EQ(::chown((d / planted).c_str(), 65534, 65534), 0);
         write_file(d / name, large.broken);
         interrupt(d / name);
         // Shows that the stopped run did keep a record in spite of the taken name; otherwise the
         // repair below would start from half-written bytes.
         EXPECT_NE(attribute_of(d / name), "") << "no record kept";
         EXPECT_TRUE(repaired(keytrim_on(d / name), d / name));
         EXPECT_EQ(read_file(d / planted), "another user's");
     }},
    {"a name too long for the journal's usual one, and one holding the journal's suffix", false,
     [](const fs::path& d, const fs::path&) {
         for (const std::string& name :
              {std::string(250, 'n'), "x" + usual + ".req", usual + usual}) {
             write_file(d / name, large.broken);
             interrupt(d / name);
             EXPECT_NE(attribute_of(d / name), "") << "no record kept";
             EXPECT_TRUE(repaired(keytrim_on(d / name), d / name));
             EXPECT_EQ(test::journals(d / name), std::vector<fs::path>{}) << name;
             // The request has to go before journals_in is asked, since two of the three names
             // hold the journal's suffix themselves and would be listed as journals.
             fs::remove(d / name);
             EXPECT_EQ(journals_in(d), std::vector<std::string>{}) << name;
         }
     }},
    {"a user whose group is not its own id", true,
     [](const fs::path& d, const fs::path&) {
         fs::permissions(d, static_cast<fs::perms>(01777));
         ASSERT_EQ(::chown((d / "req").c_str(), 65534, 100), 0);
         const auto as_user = [&](const std::string& at) {
             return run({.argv = {"keytrim", d / "req"},
                         .env = test::injection(at),
                         .unprivileged = true,
                         .group = 100});
         };
         ASSERT_EQ(as_user(call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
         EXPECT_TRUE(repaired(as_user(""), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"a folder its user may write but not read", true,
     [](const fs::path& d, const fs::path&) {
         ASSERT_EQ(::chown((d / "req").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         fs::permissions(d, static_cast<fs::perms>(0300));
         interrupt(d / "req", true);
         EXPECT_NE(attribute_of(d / "req"), "") << "no record kept";
         EXPECT_TRUE(repaired(keytrim_on(d / "req", true), d / "req"));
         // Without attributes too, where the folder cannot be searched.
         write_file(d / "req", large.broken);
         interrupt(d / "req", true, no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
         EXPECT_TRUE(repaired(run({.argv = {"keytrim", d / "req"},
                                   .env = test::injection(no_attributes),
                                   .unprivileged = true}),
                              d / "req"));
         fs::permissions(d, fs::perms::owner_all);
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"without attributes: a request set aside, a new one under its name", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req", false,
                   no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
         const auto journal = journals_in(d);
         ASSERT_EQ(journal.size(), 1U);
         fs::rename(d / "req", o / "req");
         const Request other = request(70 * 1024, 64, 1);
         write_file(d / "req", other.broken);
         EXPECT_TRUE(
             repaired(test::run_injected(d / "req", no_attributes), d / "req", other.repaired));
         EXPECT_EQ(journals_in(d), journal);
         fs::remove(d / "req");
         fs::rename(o / "req", d / "req");
         EXPECT_TRUE(repaired(test::run_injected(d / "req", no_attributes), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"without attributes: found through a hard link, a symbolic link and a new name", false,
     [](const fs::path& d, const fs::path& o) {
         for (const std::string name : {"hard", "soft", "renamed"}) {
             write_file(d / "req", large.broken);
             interrupt(d / "req", false,
                       no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
             fs::path other = d / name;
             if (name == "hard")
                 fs::create_hard_link(d / "req", other);
             else if (name == "soft")
                 fs::create_symlink(d / "req", other = o / name);
             else
                 fs::rename(d / "req", other);
             if (name == "hard") {
                 // Put back, and then refused, as a file of two names is.
                 EXPECT_TRUE(refused(test::run_injected(other, no_attributes), other, EMLINK,
                                     many_names(other), large.broken, ""));
                 fs::remove(d / "req");
             }
             EXPECT_TRUE(repaired(test::run_injected(other, no_attributes), other)) << name;
             EXPECT_EQ(journals_in(d), std::vector<std::string>{}) << name;
             fs::remove(other);
         }
     }},
    {"without attributes: a request of two names, one in another folder, is not written", false,
     [](const fs::path& d, const fs::path& o) {
         // A run through the name in the other folder could not find the
         // journal, and would repair half-written bytes.
         fs::create_hard_link(d / "req", o / "req");
         // Each name is tried in turn, because the count of links is the same through both;
         // neither folder may be left with a journal after a refusal.
         for (const fs::path& name : {d / "req", o / "req"}) {
             EXPECT_TRUE(refused(test::run_injected(name, no_attributes), name, EMLINK,
                                 many_names(name), large.broken, ""));
             EXPECT_EQ(journals_in(d), std::vector<std::string>{});
             EXPECT_EQ(journals_in(o), std::vector<std::string>{});
         }
         // With attributes, the mark names the journal, and a run through
         // the other name says which it needs.
         interrupt(o / "req");
         EXPECT_TRUE(refused(keytrim_on(d / "req"), d / "req", ENOENT,
                             missing(d / "req", (d / usual).string()), read_file(o / "req"),
                             attribute_of(o / "req")));
         EXPECT_TRUE(repaired(keytrim_on(o / "req"), o / "req"));
         EXPECT_EQ(read_file(d / "req"), large.repaired);
     }},
    {"without attributes: replaced under its name by a copy, as rsync and editors do: told", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req", false,
                   no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
         const auto journal = journals_in(d);
         ASSERT_EQ(journal.size(), 1U);
         const std::string half = read_file(d / "req");
         fs::copy_file(d / "req", d / "new");
         fs::rename(d / "new", d / "req");
         // Only names of the journal's form are looked at, never opened
         // otherwise: another file of the user's beside it is not.
         write_file(d / "other", "precious");
         const fs::path trace = o / "trace";
         const auto r = test::run_injected(d / "req", no_attributes, {},
                                           {"KEYTRIM_INJECT_TRACE=" + trace.string()});
         EXPECT_TRUE(refused(r, d / "req", ENOENT, of_another(d / "req", (d / journal[0]).string()),
                             half, ""));
         EXPECT_EQ(journals_in(d), journal);
         EXPECT_EQ(read_file(trace).find(" other\n"), std::string::npos) << read_file(trace);
     }},
    {"without attributes: its journal no longer fits, and stays", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req", false,
                   no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
         const auto journal = journals_in(d);
         ASSERT_EQ(journal.size(), 1U);
         write_file(d / "req", small.broken);  // by hand, in place
         const auto r = test::run_injected(d / "req", no_attributes);
         EXPECT_TRUE(refused(r, d / "req", ENOENT, outdated(d / "req", (d / journal[0]).string()),
                             small.broken, ""));
         EXPECT_EQ(journals_in(d), journal);
     }},
    {"a journal its user may no longer remove, once the request is put back", true,
     [](const fs::path& d, const fs::path&) {
         ASSERT_EQ(::chown((d / "req").c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         interrupt(d / "req", true);
         // Mode 0555 takes away the right to remove names from the folder, while the request
         // itself can still be written. The repair must succeed without a message, even though the
         // journal cannot be unlinked and is left behind.
         fs::permissions(d, static_cast<fs::perms>(0555));
         EXPECT_TRUE(repaired(keytrim_on(d / "req", true), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         fs::permissions(d, static_cast<fs::perms>(0755));
     }},
    {"a copy with its attributes run first, then the original", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req");
         ASSERT_EQ(
             std::system(("cp -a " + (d / "req").string() + " " + (d / "copy").string()).c_str()),
             0);
         // cp -a carries the mark along, so the copy names the journal made for the original. It
         // may be repaired with that journal's help but must not remove it: the original is still
         // half written and needs it in the next run.
         EXPECT_TRUE(repaired(keytrim_on(d / "copy"), d / "copy"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});  // the original's
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"a folder copied with its attributes: each copy repaired, nothing left in either", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         // If `o` existed, cp would put the copy inside it as a subfolder; with it gone, `o`
         // itself becomes the copy of `d`.
         fs::remove(o);
         ASSERT_EQ(std::system(("cp -a " + d.string() + " " + o.string()).c_str()), 0);
         // Both inodes are new here, as after tar, but the mark came along, and it ties the copied
         // request to the copied journal. That is why this copy is repaired where the one without
         // attributes is refused.
         EXPECT_TRUE(repaired(keytrim_on(o / "req"), o / "req"));
         EXPECT_EQ(journals_in(o), std::vector<std::string>{});
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"its journal renamed in its folder to a copy's journal name: left alone there", false,
     [](const fs::path& d, const fs::path& o) {
         // Whoever may rename in the folder may give the journal the name
         // of a copy's: it is still the file the run made, moved from its
         // name, and tells nothing of the copy, which is repaired from the
         // bytes it holds. Moved back, it puts the request back.
         for (const bool attributes : {true, false}) {
             SCOPED_TRACE(attributes ? "attributes" : "no attributes");
             const std::string rules = attributes ? "" : no_attributes;
             write_file(d / "req", large.broken);
             interrupt(d / "req", false,
                       (attributes ? "" : rules + ",") + call_log::rule("ftruncate:1", "SIGKILL"));
             const auto made = journals_in(d);
             ASSERT_EQ(made.size(), 1U);
             const std::string half = read_file(d / "req");
             fs::copy_file(d / "req", d / "copy");
             struct stat copy {};
             ASSERT_EQ(::stat((d / "copy").c_str(), &copy), 0);
             const std::string moved = attributes ? "copy" + std::string(keytrim::journal_suffix)
                                                  : keytrim::journal_name_of(copy.st_ino);
             const std::string journal = read_file(d / made.front());
             fs::rename(d / made.front(), d / moved);
             // What a run makes of the copy's bytes where there is no record.
             write_file(o / "alone", half);
             ASSERT_EQ(test::run_injected(o / "alone", rules).status, 0);
             EXPECT_TRUE(repaired(test::run_injected(d / "copy", rules), d / "copy",
                                  read_file(o / "alone")));
             EXPECT_EQ(read_file(d / moved), journal);
             fs::rename(d / moved, d / made.front());
             EXPECT_TRUE(repaired(test::run_injected(d / "req", rules), d / "req"));
             EXPECT_EQ(journals_in(d), std::vector<std::string>{});
             fs::remove(d / "copy");
             fs::remove(o / "alone");
         }
     }},
    {"moved away, and a new request under its name", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         fs::rename(d / "req", o / "req");
         const std::string half = read_file(o / "req");
         const std::string mark = attribute_of(o / "req");
         write_file(d / "req", small.broken);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req", small.repaired));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});  // the moved one's
         // The same bytes again: the moved one's journal fits, and is
         // another file's, which this whole request needs nothing of.
         write_file(d / "req", large.broken);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         EXPECT_TRUE(refused(keytrim_on(o / "req"), o / "req", ENOENT,
                             missing(o / "req", (o / usual).string()), half, mark));
         fs::rename(d / usual, o / usual);
         EXPECT_TRUE(repaired(keytrim_on(o / "req"), o / "req"));
         EXPECT_EQ(journals_in(o), std::vector<std::string>{});
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
     }},
    {"a symbolic link in another folder: the journal beside the file it leads to", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         const std::string half = read_file(d / "req");
         const std::string mark = attribute_of(d / "req");
         fs::create_symlink(d / "req", o / "link");
         fs::rename(d / usual, d / "aside");
         // The run is given the link, but the state is checked on the file itself, since
         // attribute_of would look at the link. The message keeps the name the user typed and
         // gives the journal's place in the target's folder.
         EXPECT_TRUE(refused(keytrim_on(o / "link"), d / "req", ENOENT,
                             missing(o / "link", (d / usual).string()), half, mark));
         fs::rename(d / "aside", d / usual);
         EXPECT_TRUE(repaired(keytrim_on(o / "link"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
         EXPECT_EQ(journals_in(o), std::vector<std::string>{});
     }},
    {"a hard link in another folder", false,
     [](const fs::path& d, const fs::path& o) {
         interrupt(d / "req");
         fs::create_hard_link(d / "req", o / "req");
         const std::string half = read_file(d / "req");
         EXPECT_TRUE(refused(keytrim_on(o / "req"), o / "req", ENOENT,
                             missing(o / "req", (o / usual).string()), half,
                             attribute_of(d / "req")));
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(read_file(o / "req"), large.repaired);
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"forged: a path, as an attribute, to a device, another folder's file, itself", false,
     [](const fs::path& d, const fs::path& o) {
         write_file(o / "other", "precious");
         write_file(o / usual, "precious");
         // The attribute holds a header and a path, which is not a form the run accepts as a
         // record. It must drop it without following the path: /dev/zero would supply bytes
         // without end, and the last target is the request itself.
         for (const fs::path& target : {fs::path("/dev/zero"), o / "other", o / usual, d / "req"}) {
             write_file(d / "req", small.broken);
             set_attribute(d / "req", "KTJRNL1\n" + target.string());
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req", small.repaired)) << target;
         }
         EXPECT_EQ(read_file(o / "other"), "precious");
         EXPECT_EQ(read_file(o / usual), "precious");
     }},
    {"forged: a mark naming another folder's file, or one not a journal's", false,
     [](const fs::path& d, const fs::path& o) {
         write_file(o / usual, "precious");
         write_file(d / "other", "precious");
         // The first name has a slash and leads into the other folder, the second lacks the
         // journal's suffix, and the third is the parent folder. None can be a journal beside the
         // request, so the mark is dropped and the request repaired as if it had none.
         for (const std::string& name : {"../" + o.filename().string() + "/" + usual,
                                         std::string("other"), std::string("..")}) {
             write_file(d / "req", small.broken);
             set_attribute(d / "req", mark_naming(name));
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req", small.repaired)) << name;
         }
         EXPECT_EQ(read_file(o / usual), "precious");
         EXPECT_EQ(read_file(d / "other"), "precious");
     }},
    {"forged: garbage", false,
     [](const fs::path& d, const fs::path&) {
         // Among these are a mark that ends after its id and so has no name, an empty attribute, a
         // mark with a name too long for a file, and one with a different header. Each must be
         // cleared away without stopping the repair.
         for (const std::string& bytes :
              {std::string("\x01\x02 garbage"), std::string(2000, '\0'),
               std::string("KTMARK1\n") + std::string(16, 'x'), std::string(),
               mark_naming(std::string(243, 'x') + std::string(keytrim::journal_suffix)),
               "KTMARK0\n" + std::string(16, 'x') + usual}) {
             write_file(d / "req", large.broken);
             set_attribute(d / "req", bytes);
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req")) << test::escaped(bytes);
             // With a size of 0 getxattr returns the length of the value, so an empty attribute
             // gives 0 and a missing one gives -1. Asked this way, the empty one in the list is
             // told from none, which attribute_of cannot do.
             EXPECT_LT(::getxattr((d / "req").c_str(), keytrim::undo_attribute, nullptr, 0), 0)
                 << test::escaped(bytes) << " left";
             EXPECT_EQ(journals_in(d), std::vector<std::string>{});
         }
     }},
    {"forged: a journal for this inode on another file system, and one as runs before wrote", false,
     [](const fs::path& d, const fs::path&) {
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         const std::size_t head = *whole::locate(large.broken);
         const std::size_t at = head +
                                keytrim::first_change(std::string_view(large.broken).substr(head));
         const auto journal_for = [&](std::uint64_t fs) {
             const auto e =
                 keytrim::encode({{.fs = fs,
                                   .ino = st.st_ino,
                                   .at = at,
                                   .head_hash = keytrim::hash(large.broken.substr(0, at))},
                                  std::string_view(large.broken).substr(at)});
             // As runs wrote a journal before they kept the file's birth.
             return "KTJRNL2\n" + std::string(16, '\0') + e.bytes();
         };
         // A run names the file by its inode and its birth.
         interrupt(d / "req");
         const std::string left = read_file(d / usual);
         const auto journal = keytrim::decode_journal(left);
         ASSERT_TRUE(journal);
         ASSERT_TRUE(journal->origin);
         EXPECT_NE(journal->origin->birth, 0U);
         const auto record = keytrim::decode(journal->record);
         ASSERT_TRUE(record);
         EXPECT_EQ(record->header.ino, st.st_ino);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         write_file(d / "req", large.broken);
         // Another file system: not this file's, and it fits; the request
         // is whole, and is repaired, the journal left alone.
         write_file(d / usual, journal_for(st.st_dev + 12345));
         fs::permissions(d / usual, fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         // Its device number, as records held before, and no birth: where
         // the file system gives the file one, it cannot be told from a
         // file that took a freed inode number, and is another file's.
         write_file(d / "req", large.broken);
         write_file(d / usual, journal_for(st.st_dev));
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         write_file(d / "req", large.broken);
         fs::remove(d / usual);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
     }},
    {"forged: another request's mark", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req");
         write_file(d / "clean", large.broken);
         // "clean" is whole, but its mark says that a repair of it was stopped and names the
         // journal of "req". The run has to see that the record is not needed here, and leave the
         // journal for the request that does need it.
         set_attribute(d / "clean", attribute_of(d / "req"));
         EXPECT_TRUE(repaired(keytrim_on(d / "clean"), d / "clean"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
    {"its journal swapped for another request's journal", false,
     [](const fs::path& d, const fs::path&) {
         interrupt(d / "req");
         const Request other = request(8192, 64, 1);
         write_file(d / "other", other.broken);
         interrupt(d / "other");
         // The rename replaces the journal of "req", so the name in its mark exists but holds
         // another repair's record. Applying that would spoil the request, so the run reports the
         // journal as not its own and leaves the half-written bytes alone.
         fs::rename(d / ("other" + std::string(keytrim::journal_suffix)), d / usual);
         const std::string half = read_file(d / "req");
         const std::string mark = attribute_of(d / "req");
         EXPECT_TRUE(refused(keytrim_on(d / "req"), d / "req", ENOENT,
                             missing(d / "req", (d / usual).string()), half, mark));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
     }},
    {"forged: a mark naming a device or a FIFO under a journal's name", true,
     [](const fs::path& d, const fs::path&) {
         // Device 1,5 is /dev/zero, which can be read for ever, and opening a FIFO to read waits
         // until someone writes. The run has to refuse both without hanging, and reports them as
         // it does a missing journal.
         ASSERT_EQ(::mknod((d / usual).c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
         ASSERT_EQ(::mkfifo((d / "req.keytrim-undo-00000000").c_str(), 0600), 0);
         for (const std::string& name : {usual, std::string("req.keytrim-undo-00000000")}) {
             write_file(d / "req", large.broken);
             set_attribute(d / "req", mark_naming(name));
             EXPECT_TRUE(refused(keytrim_on(d / "req"), d / "req", ENOENT,
                                 missing(d / "req", (d / name).string()), large.broken,
                                 mark_naming(name)))
                 << name;
         }
     }},
    {"a name planted by another user in a sticky folder", true,
     [](const fs::path& d, const fs::path&) {
         fs::permissions(d, static_cast<fs::perms>(01777));
         write_file(d / usual, "another user's");
         ASSERT_EQ(::chown((d / usual).c_str(), 65534, 65534), 0);
         write_file(d / "small", small.broken);
         EXPECT_TRUE(repaired(keytrim_on(d / "small"), d / "small", small.repaired));
         write_file(d / "req", large.broken);
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         write_file(d / "req", large.broken);
         interrupt(d / "req");
         // The usual name is held by another user's file, which the run neither uses nor removes,
         // so its journal went to a second name. The mark holds that name, and the next run finds
         // the journal by it.
         EXPECT_EQ(journals_in(d).size(), 2U);  // its own beside the planted one
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{usual});
         EXPECT_EQ(read_file(d / usual), "another user's");
     }},
    {"without attributes, a journal's name held by a user who may not write the request", true,
     [](const fs::path& d, const fs::path& o) {
         // The run goes on, its journal at a fresh name that the next run
         // finds; the planted file is left alone.
         fs::permissions(d, static_cast<fs::perms>(01777));
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         const std::string planted = keytrim::journal_name_of(st.st_ino);
         write_file(d / planted, "");
         ASSERT_EQ(::chown((d / planted).c_str(), 65534, 65534), 0);
         interrupt(d / "req", false,
                   no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"));
         const auto left = journals_in(d);
         ASSERT_EQ(left.size(), 2U);
         EXPECT_TRUE(left[0] == planted || left[1] == planted);
         EXPECT_TRUE(repaired(test::run_injected(d / "req", no_attributes), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{planted});
         // One in the request's group, which may write it: the name is
         // held, and the run says by what.
         write_file(d / "req", large.broken);
         ASSERT_EQ(::chown((d / "req").c_str(), 0, 65534), 0);
         ASSERT_EQ(::chmod((d / "req").c_str(), 0664), 0);
         EXPECT_TRUE(refused(test::run_injected(d / "req", no_attributes), d / "req", EEXIST,
                             "keytrim: " + (d / "req").string() + ": the journal name " +
                                 (d / planted).string() +
                                 " is held by a file that is not its journal: move that file "
                                 "away and run again; nothing written\n",
                             large.broken, ""));
         EXPECT_EQ(read_file(d / planted), "");
         // The way out the message gives.
         fs::rename(d / planted, o / "aside");
         EXPECT_TRUE(repaired(test::run_injected(d / "req", no_attributes), d / "req"));
     }},
    {"anything of a user who may not write the request at its journal's names, in a sticky spool",
     true,
     [](const fs::path& d, const fs::path& o) {
         // A symbolic link, a FIFO, a folder or a second name of a file of
         // their own, at each of the request's journal names, with and
         // without attributes: each tells nothing of daemon's request,
         // which is repaired, killed runs too, and is left as it was put.
         fs::permissions(d, static_cast<fs::perms>(01777));
         ASSERT_EQ(::chown((d / "req").c_str(), 1, 1), 0);
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         write_file(o / "theirs", "theirs");
         ASSERT_EQ(::chown((o / "theirs").c_str(), 65534, 65534), 0);
         const struct {
             const char* what;
             std::function<int(const fs::path&)> put;
             mode_t type;
         } things[] = {
             {"a link", [&](const fs::path& at) { return ::symlink("req", at.c_str()); }, S_IFLNK},
             {"a FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644); }, S_IFIFO},
             {"a folder", [](const fs::path& at) { return ::mkdir(at.c_str(), 0755); }, S_IFDIR},
             {"a second name",
              [&](const fs::path& at) { return ::link((o / "theirs").c_str(), at.c_str()); },
              S_IFREG},
         };
         for (const std::string& name : {keytrim::journal_name_of(st.st_ino), usual})
             for (const auto& thing : things)
                 for (const std::string& attributes : {std::string(), no_attributes}) {
                     SCOPED_TRACE(name + ", " + thing.what + (attributes.empty() ? "" : ", none"));
                     ASSERT_EQ(thing.put(d / name), 0);
                     ASSERT_EQ(::lchown((d / name).c_str(), 65534, 65534), 0);
                     write_file(d / "req", large.broken);
                     EXPECT_TRUE(repaired(test::run_injected(d / "req", attributes), d / "req"));
                     write_file(d / "req", large.broken);
                     interrupt(d / "req", false,
                               attributes + (attributes.empty() ? "" : ",") +
                                   call_log::rule("ftruncate:1", "SIGKILL"));
                     EXPECT_TRUE(repaired(test::run_injected(d / "req", attributes), d / "req"));
                     EXPECT_EQ(journals_in(d), std::vector<std::string>{name});
                     struct stat left {};
                     ASSERT_EQ(::lstat((d / name).c_str(), &left), 0);
                     EXPECT_EQ(left.st_mode & S_IFMT, thing.type);
                     EXPECT_EQ(left.st_uid, 65534U);
                     fs::remove(d / name);
                 }
         EXPECT_EQ(read_file(o / "theirs"), "theirs");
     }},
    {"the run's own journal given a second name by someone, elsewhere or at its other name", true,
     [](const fs::path& d, const fs::path& o) {
         // Where anyone may link anything: the journal is still this
         // run's record, put back and its own name removed; no message
         // sends the operator around it. A second name of another file of
         // the run's user at a journal's name holds no journal, and is
         // left as it is.
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         const std::string inode_named = keytrim::journal_name_of(st.st_ino);
         for (const std::string& attributes : {std::string(), no_attributes}) {
             const std::string journal = attributes.empty() ? usual : inode_named;
             for (const fs::path& second :
                  {o / "x", d / (attributes.empty() ? inode_named : usual)}) {
                 SCOPED_TRACE(second.string() + (attributes.empty() ? "" : ", no attributes"));
                 write_file(d / "req", large.broken);
                 interrupt(d / "req", false,
                           attributes + (attributes.empty() ? "" : ",") +
                               call_log::rule("ftruncate:1", "SIGKILL"));
                 ASSERT_EQ(::link((d / journal).c_str(), second.c_str()), 0);
                 const std::string kept = read_file(second);
                 EXPECT_TRUE(repaired(test::run_injected(d / "req", attributes), d / "req"));
                 EXPECT_FALSE(fs::exists(d / journal));
                 EXPECT_EQ(read_file(second), kept);
                 fs::remove(second);
             }
             write_file(o / "secret", "root's alone");
             fs::permissions(o / "secret", fs::perms::owner_read | fs::perms::owner_write);
             for (const std::string& name : {inode_named, usual}) {
                 SCOPED_TRACE(name + (attributes.empty() ? "" : ", no attributes"));
                 ASSERT_EQ(::link((o / "secret").c_str(), (d / name).c_str()), 0);
                 write_file(d / "req", large.broken);
                 interrupt(d / "req", false,
                           attributes + (attributes.empty() ? "" : ",") +
                               call_log::rule("ftruncate:1", "SIGKILL"));
                 EXPECT_TRUE(repaired(test::run_injected(d / "req", attributes), d / "req"));
                 EXPECT_EQ(journals_in(d), std::vector<std::string>{name});
                 EXPECT_EQ(read_file(d / name), "root's alone");
                 fs::remove(d / name);
             }
             fs::remove(o / "secret");
         }
     }},
    {"root's journal taken by the user whose folder it was made in, put beside another request",
     true,
     [](const fs::path& d, const fs::path& o) {
         // The user's own folder, and a sticky spool that root repairs,
         // where another user's request lives: the user's request is made
         // of that one's bytes and more, root's run on it is stopped, and
         // the user moves root's journal beside the other request. Root's
         // runs there leave it alone and repair the request as it is.
         ASSERT_EQ(::chown(o.c_str(), 65534, 65534), 0);
         fs::permissions(d, static_cast<fs::perms>(01777));
         ASSERT_EQ(::chown((d / "req").c_str(), 65533, 65533), 0);
         struct stat st {};
         ASSERT_EQ(::stat((d / "req").c_str(), &st), 0);
         for (const std::string& name : {usual, keytrim::journal_name_of(st.st_ino)}) {
             SCOPED_TRACE(name);
             fs::remove(o / "evil");  // and the mark of the last round's run
             write_file(o / "evil", large.broken + "EVIL" + std::string(70000, ' '));
             ASSERT_EQ(::chown((o / "evil").c_str(), 65534, 65534), 0);
             ASSERT_EQ(run({.argv = {"keytrim", o / "evil"},
                            .env = test::injection(call_log::rule("ftruncate:1", "SIGKILL"))})
                           .signal,
                       SIGKILL);
             const fs::path taken = o / ("evil" + std::string(keytrim::journal_suffix));
             ASSERT_EQ(
                 run({.argv = {"mv", taken, d / name}, .unprivileged = true, .exe = "/bin/mv"})
                     .status,
                 0);
             write_file(d / "req", large.broken);
             EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
             EXPECT_TRUE(repaired(test::run_injected(d / "req", no_attributes), d / "req"));
             EXPECT_EQ(journals_in(d), std::vector<std::string>{name});
             fs::remove(d / name);
         }
     }},
    {"a journal the run may not read, its own with no rights; root reads its owner's", true,
     [](const fs::path& d, const fs::path&) {
         fs::permissions(d, static_cast<fs::perms>(01777));
         ASSERT_EQ(::chown((d / "req").c_str(), 65534, 65534), 0);
         interrupt(d / "req", true);
         const std::string half = read_file(d / "req");
         const std::string mark = attribute_of(d / "req");
         // The mode is now 0, which shuts out the journal's own user but not root, who is not held
         // by permission bits. The same journal thus gives a refusal for the first and a repair
         // for the second.
         fs::permissions(d / usual, fs::perms::none);
         EXPECT_TRUE(refused(keytrim_on(d / "req", true), d / "req", EACCES,
                             unreadable(d / "req", (d / usual).string()), half, mark));
         // The journal of the user who owns the request: root puts it back.
         EXPECT_TRUE(repaired(keytrim_on(d / "req"), d / "req"));
         EXPECT_EQ(journals_in(d), std::vector<std::string>{});
     }},
};

TEST(Journal, StaysTiedToItsRequest)
{
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        if (s.needs_root && !test::is_root()) {
            std::printf("as root only, not checked: %s\n", s.what);
            continue;
        }
        const TempDir dir;
        const fs::path d = dir / "d";
        const fs::path o = dir / "o";
        fs::create_directory(d);
        fs::create_directory(o);
        write_file(d / "req", large.broken);
        s.play(d, o);
    }
}

// The calls of a run's trace that reach a file it was not given: opens of
// anything but the request, its folder and its journals, and unlinks of
// anything but its journals, each as its trace line.
std::vector<std::string> reached_beyond(const std::string& trace, const trace::Id& folder,
                                        const trace::Id& request, const std::set<trace::Id>& walked)
{
    std::set<trace::Id> journals;
    std::vector<std::string> beyond;
    for (const auto& line : trace::lines(trace)) {
        const trace::Id& id = line.id;
        if (line.kind == "open") {
            // The name is compared by its start, so a journal with more characters after the usual
            // name counts too. The lines are read in the order of the calls: an open makes the
            // file known as a journal, and a later unlink is accepted if it is of that same file.
            if (fs::path(line.path).filename().string().starts_with(usual))
                journals.insert(id);
            // Files are compared by identity and not by path, because after the swap the same path
            // leads to another folder.
            if (id != folder && id != request && !walked.contains(id) && !journals.contains(id))
                beyond.push_back(line.text);
        } else if (line.kind == "unlink") {
            if (!journals.contains(id))
                beyond.push_back(line.text);
        }
    }
    return beyond;
}

// The journal's name given to another file of the user's while the run is
// held just before it unlinks its journal (at the flush that takes its
// mark away): the run leaves that file alone.
// A FIFO put in the place of the run's journal while the run is held
// right before it opens the journal again to read it back: the run is not
// held by it, ends with nothing written, and leaves the FIFO alone.
TEST(Journal, FifoInThePlaceOfTheJournalHoldsNoRun)
{
    const TempDir dir;
    const fs::path d = dir / "d";
    fs::create_directory(d);
    write_file(d / "req", large.broken);
    const auto plain = test::traced_run(d / "req");
    ASSERT_EQ(plain.result.status, 0);
    // The second open of the journal's name: its read-back.
    const auto at_journal = [](const trace::Line& l) {
        return l.kind == "open" && fs::path(l.path).filename() == usual;
    };
    const std::string made = trace::first(plain.lines, at_journal, "the journal's creation");
    const std::string reopened = trace::first(trace::after(plain.lines, made), at_journal,
                                              "the journal's read-back");

    write_file(d / "req", large.broken);
    const auto log = dir / "log";
    write_file(log, "");
    const auto release = dir / "release";
    test::Launch launch{.argv = {"keytrim", d / "req"},
                        .env = test::injection(call_log::rule(reopened, "hold"), log)};
    launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
    auto running = test::start(launch);
    const bool held = call_log::wait_for_hold(log, reopened);
    if (held) {
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::rename(dir / "fifo", d / usual);
    }
    write_file(release, "");
    const auto r = test::finish(std::move(running));
    ASSERT_TRUE(held) << read_file(log);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, ESTALE);
    EXPECT_EQ(read_file(d / "req"), large.broken);
    EXPECT_TRUE(fs::is_fifo(d / usual));
}

TEST(Journal, NameGivenToAnotherFileBeforeTheUnlinkIsLeftAlone)
{
    const TempDir dir;
    const fs::path d = dir / "d";
    fs::create_directory(d);
    write_file(d / "req", large.broken);
    const auto log = dir / "log";
    const auto plain = test::traced_run(d / "req");
    ASSERT_EQ(plain.result.status, 0);
    // The last flush is the one after the mark is removed.
    const std::string flush = trace::last(
        plain.lines, [](const trace::Line& l) { return l.kind == "sync"; }, "flush");

    write_file(d / "req", large.broken);
    write_file(d / "other", "precious");
    write_file(log, "");
    const auto release = dir / "release";
    test::Launch launch{.argv = {"keytrim", d / "req"},
                        .env = test::injection(call_log::rule(flush, "hold"), log)};
    launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
    auto running = test::start(launch);
    const bool held = call_log::wait_for_hold(log, flush);
    if (held)
        fs::rename(d / "other", d / usual);
    write_file(release, "");
    const auto r = test::finish(std::move(running));
    ASSERT_TRUE(held) << read_file(log);
    EXPECT_TRUE(repaired(r, d / "req"));
    EXPECT_EQ(read_file(d / usual), "precious");
}

// As root, in a folder whose writer swaps it for a symbolic link to a
// folder of their own while the run is held at any of its flushes, in a
// first run and in a recovery: the run goes on in the folder it was given,
// repairs the request there, and opens, writes and removes nothing else.
TEST(Journal, FolderSwappedForALinkMidRunChangesNothing)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only: a folder swapped for a link under root's run is not checked";
    for (const bool recovery : {false, true}) {
        // How many flushes such a run makes, from a run left alone.
        int flushes = 0;
        {
            const TempDir dir;
            fs::create_directory(dir / "d");
            write_file(dir / "d" / "req", large.broken);
            if (recovery)
                interrupt(dir / "d" / "req");
            const auto r = run(
                {.argv = {"keytrim", dir / "d" / "req"}, .env = test::injection("", dir / "log")});
            ASSERT_EQ(r.status, 0);
            flushes = static_cast<int>(call_log::count(read_file(dir / "log"), "fsync"));
        }
        ASSERT_GE(flushes, 4);
        for (int n = 1; n <= flushes; ++n) {
            const std::string at = std::string(recovery ? "a recovery" : "a run") +
                                   " held at fsync " + std::to_string(n);
            SCOPED_TRACE(at);
            const TempDir dir;
            const fs::path d = dir / "d";
            const fs::path x = dir / "x";
            fs::create_directory(d);
            fs::create_directory(x);
            write_file(d / "req", large.broken);
            write_file(x / "req", "precious request");
            write_file(x / usual, "precious journal");
            if (recovery)
                interrupt(d / "req");
            const trace::Id folder = trace::id_of(d);
            const trace::Id request = trace::id_of(d / "req");
            // The folders above it, which the walk to it opens as path
            // descriptors before the swap.
            std::set<trace::Id> walked;
            for (fs::path up = dir / "."; up != up.root_path(); up = up.parent_path())
                walked.insert(trace::id_of(up.parent_path()));
            const auto log = dir / "log";
            const auto traced = dir / "trace";
            const auto release = dir / "release";
            const std::string flush = call_log::logged("fsync", n);
            test::Launch launch{.argv = {"keytrim", d / "req"},
                                .env = test::injection(call_log::rule(flush, "hold"), log, traced)};
            launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
            auto running = test::start(launch);
            const bool held = call_log::wait_for_hold(log, flush);
            if (held) {
                fs::rename(d, dir / "moved");
                fs::create_directory_symlink("x", d);
            }
            write_file(release, "");
            const auto r = test::finish(std::move(running));
            ASSERT_TRUE(held);
            EXPECT_TRUE(repaired(r, dir / "moved" / "req"));
            EXPECT_EQ(journals_in(dir / "moved"), std::vector<std::string>{});
            EXPECT_EQ(read_file(x / "req"), "precious request");
            EXPECT_EQ(read_file(x / usual), "precious journal");
            EXPECT_EQ(journals_in(x), std::vector<std::string>{usual});
            EXPECT_EQ(reached_beyond(read_file(traced), folder, request, walked),
                      std::vector<std::string>{});
        }
    }
}

}  // namespace
