// Failures injected from outside the program, at every file call in turn:
// whatever fails, the request is left byte for byte as it was, or fully
// repaired when every byte had reached the file first, and the run reports
// the failure with its errno, and the next run finishes the job. Signals
// get the same treatment.
#include "call_log.hpp"
#include "calls.hpp"
#include "record.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <sys/xattr.h>

namespace {

// The line that follows a failure whose put-back failed too, its record
// kept for the next run.
const std::string unrestored_line =
    "could not restore the original content; its undo record is kept: run keytrim on it again, "
    "once its medium is back if it went away, to put it right\n";

using call_log::Tried;
using test::perror_line;
using test::read_file;
using test::run_injected;
using test::TempDir;
using test::write_file;

const std::string head = "CN=Test Request\nemailAddress=ca@example.org\nSPKAC=";
const std::string value = "MIICQDCCASgwggEiMA0GCSqGSIb3DQEBAQUAA4IBDwAwggEKAoIBAQ";
const std::string broken = head + value.substr(0, 20) + "\r\n" + value.substr(20, 20) + "\r\n" +
                           value.substr(40) + "\r\n";
const std::string repaired = head + value + "\n";

// Whether a run left its undo record on the file.
bool has_record(const std::filesystem::path& path)
{
    return ::getxattr(path.c_str(), keytrim::undo_attribute, nullptr, 0) >= 0;
}

// Whether, by the time the rule for `call` fired, the run had cut the file,
// flushed it after the cut and read it back, and was removing its record:
// the repair was on the disk and known to be, and a failure then is too
// late to undo.
bool repaired_before(const std::string& log, const std::string& call)
{
    bool cut = false;
    bool flushed = false;
    bool committing = false;
    const std::string at = call_log::logged(call);
    for (const auto& made : call_log::calls(log)) {
        cut = cut || made.name == "ftruncate";
        flushed = flushed || (cut && made.name == "fsync");
        committing = committing ||
                     (flushed && (made.name == "removexattr" || made.name == "unlink"));
        if (made.call() == at)
            break;
    }
    return committing;
}

// Whether the rule for `call` fired before the run first stored a record.
bool before_any_record(const std::string& log, const std::string& call)
{
    // The signals are held from the store's first call: for a record in
    // the attribute, the look right before it is set.
    const auto calls = call_log::calls(log);
    const auto set = std::find_if(calls.begin(), calls.end(), [](const call_log::Line& l) {
        return l.name == "setxattr" && l.n == 1;
    });
    const std::string held_from =
        set == calls.end() || set == calls.begin() ? std::string("setxattr:1") : (set - 1)->call();
    return call_log::index_of(log, call) < call_log::index_of(log, held_from);
}

// Whether the Nth close of the traced run was of a descriptor it opened
// only to read, whose failure loses nothing.
bool closed_read_only(const std::string& trace, int n)
{
    std::map<int, std::string> access;
    int closes = 0;
    for (const auto& line : trace::lines(trace)) {
        if (line.kind == "open")
            access[line.fd] = line.access;
        if (line.kind == "close" && ++closes == n)
            return access[line.fd] == "r";
    }
    return false;
}

struct Outcome {
    bool fired;
    bool repaired_before;
    bool closed_read_only;
    test::Result result;
    std::string file;
    std::string log;  // every call the run made, as "CALL N" lines
};

// One run of `keytrim req` on a fresh copy of the broken request, with the
// injected `rules` ending in the one for `call` ("fsync:3").
Outcome attempt(const TempDir& dir, const std::string& before, const std::string& rules,
                const std::string& call)
{
    const auto path = dir / "req";
    const auto log = dir / "log";
    const auto trace = dir / "trace";
    std::filesystem::remove(path);
    write_file(path, before);
    write_file(log, "");
    write_file(trace, "");
    auto result = run_injected(path, rules, log, {"KEYTRIM_INJECT_TRACE=" + trace.string()});
    const std::string calls = read_file(log);
    const std::string at = call_log::logged(call);
    const auto made = call_log::parse(call);
    return {call_log::fired(calls, at),
            repaired_before(calls, at),
            made.name == "close" && closed_read_only(read_file(trace), made.n),
            result,
            read_file(path),
            calls};
}

struct Errno {
    const char* name;
    int value;
};

// Where the run keeps its record: the size of the value and the rules
// that come before the failure pick it.
struct Place {
    const char* what;
    std::string broken;
    std::string repaired;
    std::string rules;  // each ending in ','
    bool journal;
};

std::vector<Place> places()
{
    const auto large = test::request(70 << 10);
    // Cut short by more than two blocks, so that whole blocks of its old
    // bytes lie past the end of the file cut: they are not zeros.
    const std::string ones(3 * 4096, '\x01');
    const std::string spaced = head + value + std::string(3 * 4096, ' ') + ones + "\n";
    return {
        {"record in the attribute", broken, repaired, "", false},
        {"value cut short by blocks of ones", spaced, head + value + ones + "\n", "", false},
        {"attribute refused, record in the journal", broken, repaired,
         call_log::rule("setxattr:1", "ENOTSUP") + ",", true},
        {"record past 64 KiB, in the journal", large.broken, large.repaired, "", true},
    };
}

// Every file call fails in turn with EIO, the writes and flushes also with
// ENOSPC and EDQUOT, until a run makes no such call, for a record in the
// attribute and in the journal; each run is tried as it comes and again
// after a first short write, which adds a write call and a restore to the
// roads taken. The run reports the failure, and the request is as it was,
// or repaired once the flush after its cut had been made. Two failures
// lose nothing and may go unreported: the journal's pointer in the
// attribute, which a file may lack, and the close of a descriptor only
// read.
TEST(Faults, EveryFailedCallLeavesTheRequestWhole)
{
    const Errno eio{"EIO", EIO};
    const Errno full[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};
    const TempDir dir;
    int runs = 0;
    for (const auto& place : places()) {
        for (const std::string& prefix :
             {std::string(), call_log::rule("write:1", "short") + ","}) {
            for (const std::string_view name : harness::call_names) {
                const bool writes = name == "write" || name == "copy" || name == "fdatasync" ||
                                    name == "fsync";
                const auto errs = writes ? std::span<const Errno>(full)
                                         : std::span<const Errno>(&eio, 1);
                for (const auto& e : errs) {
                    runs += call_log::each_call(name, [&](const std::string& call) {
                        if ((place.rules + prefix).find(call_log::rule(call, "")) !=
                            std::string::npos)
                            return Tried::passed_over;  // that call is the refused or the short one
                        const auto rules = place.rules + prefix + call_log::rule(call, e.name);
                        const auto o = attempt(dir, place.broken, rules, call);
                        if (!o.fired)
                            return Tried::not_made;
                        SCOPED_TRACE(std::string(place.what) + ": " + rules);
                        const bool absorbed = o.result.status == 0 &&
                                              ((place.journal && name == "setxattr") ||
                                               o.closed_read_only);
                        EXPECT_EQ(o.result.signal, 0);
                        EXPECT_EQ(o.result.out, "");
                        if (absorbed) {
                            EXPECT_EQ(o.result.err, "");
                            EXPECT_EQ(o.file, place.repaired);
                            EXPECT_EQ(test::record_left(dir / "req"), "");
                        } else {
                            EXPECT_EQ(o.result.status, e.value);
                            EXPECT_EQ(o.result.err, perror_line(e.value));
                            EXPECT_EQ(o.file, o.repaired_before ? place.repaired : place.broken);
                            // Put back as it was, the file keeps no record.
                            if (!o.repaired_before) {
                                EXPECT_EQ(test::record_left(dir / "req"), "");
                            }
                        }
                        // Whatever is left, the next run finishes the job.
                        EXPECT_EQ(test::misrepair(run_injected(dir / "req", ""), dir / "req",
                                                  place.repaired),
                                  "");
                        return Tried::made;
                    });
                }
            }
        }
    }
    EXPECT_GT(runs, 100);
    std::printf("injected %d failed calls\n", runs);
}

// EPERM and EACCES at the journal's creation say that no journal can be
// had there, and the rewrite goes ahead without a record. Once the
// journal is made, they are failures like any other: a FUSE driver gives
// EPERM where it will not write (fusefat, to the journal's probe), and a
// run that went on without its record would hold the original in memory
// alone. So at every write, copy and flush the run ends with the
// failure, the request as it was (or repaired, once its flush after the
// cut was made), and no record left; the next run repairs it.
TEST(Faults, RecordOnceBegunIsNeverGivenUp)
{
    const TempDir dir;
    int runs = 0;
    for (const auto& place : places()) {
        if (!place.journal)
            continue;
        for (const Errno e : {Errno{"EPERM", EPERM}, Errno{"EACCES", EACCES}}) {
            for (const char* name : {"write", "copy", "fdatasync", "fsync", "syncfs"}) {
                runs += call_log::each_call(name, [&](const std::string& call) {
                    if (place.rules.find(call_log::rule(call, "")) != std::string::npos)
                        return Tried::passed_over;
                    const auto rules = place.rules + call_log::rule(call, e.name);
                    const auto o = attempt(dir, place.broken, rules, call);
                    if (!o.fired)
                        return Tried::not_made;
                    SCOPED_TRACE(std::string(place.what) + ": " + rules);
                    EXPECT_EQ(test::misrefusal(o.result, dir / "req", e.value, perror_line(e.value),
                                               o.repaired_before ? place.repaired : place.broken),
                              "");
                    if (!o.repaired_before) {
                        EXPECT_EQ(test::record_left(dir / "req"), "");
                    }
                    EXPECT_EQ(
                        test::misrepair(run_injected(dir / "req", ""), dir / "req", place.repaired),
                        "");
                    return Tried::made;
                });
            }
        }
    }
    EXPECT_GT(runs, 40);
}

// Where the kernel will not copy between the request and its journal
// (EXDEV, EINVAL, EOPNOTSUPP, ENOSYS), the journal's tail is copied a
// chunk at a time instead, from its start or after a first copy that came
// up short. The journal so written holds the old tail: a run killed before
// its cut is put back and repaired by the next, and a run left alone
// repairs the request, for a large record and for a small one that the
// attribute refused.
TEST(Faults, JournalCopiedWithoutTheKernelHoldsTheOldTail)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    for (const auto& place : places()) {
        if (!place.journal)
            continue;
        for (const char* err : {"EXDEV", "EINVAL", "EOPNOTSUPP", "ENOSYS"}) {
            for (const int refused : {1, 2}) {
                const std::string copy = refused == 1 ? call_log::rule("copy:1", err)
                                                      : call_log::rule("copy:1", "short") + "," +
                                                            call_log::rule("copy:2", err);
                for (const bool killed : {true, false}) {
                    const std::string rules =
                        place.rules + copy +
                        (killed ? std::string(",") + call_log::rule("ftruncate:1", "SIGKILL") : "");
                    SCOPED_TRACE(std::string(place.what) + ": " + rules);
                    std::filesystem::remove(path);
                    write_file(path, place.broken);
                    write_file(log, "");
                    const auto r = run_injected(path, rules, log);
                    EXPECT_TRUE(call_log::fired(read_file(log), call_log::logged("copy", refused)));
                    if (killed) {
                        EXPECT_EQ(r.signal, SIGKILL);
                        ASSERT_NE(test::record_left(path), "");
                        EXPECT_EQ(test::misrepair(run_injected(path, ""), path, place.repaired),
                                  "");
                    } else {
                        EXPECT_EQ(test::misrepair(r, path, place.repaired), "");
                    }
                }
            }
        }
    }
}

struct Scenario {
    const char* what;
    std::string rules;
    int status;
    std::string err;
    const std::string* file;  // nullptr: no promise once the restore failed
};

TEST(Faults, ShortWritesAndFailedRestores)
{
    const std::string unrestored = ": " + unrestored_line;
    const TempDir dir;
    const std::string path = dir / "req";
    // From the trace of a plain run: its cut and the flush after it, and
    // the restore's first writes, which come after the run's last write.
    // With the cut failed, the restore's flush is the next after those made
    // before the cut: the one that would have followed the cut.
    write_file(path, broken);
    const auto traced = test::traced_run(path);
    ASSERT_EQ(read_file(path), repaired);
    const std::string cut = trace::cut(traced.lines);
    const std::string flush = trace::flush_after_cut(traced.lines);
    const int writes = trace::ordinal(trace::last(
        traced.lines, [](const trace::Line& l) { return l.kind == "write"; }, "write"));
    const std::string restore = call_log::logged("write", writes + 1);
    const std::string restore_next = call_log::logged("write", writes + 2);
    const Scenario scenarios[] = {
        {"a short write is finished", call_log::rule("write:1", "short"), 0, "", &repaired},
        {"every write short",
         call_log::rule("write:1", "short") + "," + call_log::rule("write:2", "short") + "," +
             call_log::rule("write:3", "short"),
         0, "", &repaired},
        {"a read that comes up short is read on", call_log::rule("read:1", "short"), 0, "",
         &repaired},
        {"a write that makes no progress is a full disk", call_log::rule("write:1", "zero"), ENOSPC,
         perror_line(ENOSPC), &broken},
        {"so is one after a short write, and the restore works",
         call_log::rule("write:1", "short") + "," + call_log::rule("write:2", "zero"), ENOSPC,
         perror_line(ENOSPC), &broken},
        {"a write fails after a short one, then its restore fails",
         call_log::rule("write:1", "short") + "," + call_log::rule("write:2", "EIO") + "," +
             call_log::rule("write:3", "EIO"),
         EIO, perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, then the restore's write fails",
         call_log::rule(flush, "EIO") + "," + call_log::rule(restore, "ENOSPC"), EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, then the restore's write stops halfway",
         call_log::rule(flush, "EIO") + "," + call_log::rule(restore, "short") + "," +
             call_log::rule(restore_next, "EIO"),
         EIO, perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the cut fails, then the restore's flush fails",
         call_log::rule(cut, "EIO") + "," + call_log::rule(flush, "EIO"), EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, and the restore works",
         call_log::rule(flush, "EDQUOT"), EDQUOT, perror_line(EDQUOT), &broken},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        write_file(path, broken);
        const auto r = run_injected(path, s.rules);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, s.err);
        if (s.file != nullptr) {
            EXPECT_EQ(read_file(path), *s.file);
            EXPECT_FALSE(has_record(path));
        } else {
            // The record stays for the next run, which puts the file back
            // and repairs it.
            EXPECT_TRUE(has_record(path));
            const auto again = run_injected(path, "");
            EXPECT_EQ(again.status, 0);
            EXPECT_EQ(again.out + again.err, "");
            EXPECT_EQ(read_file(path), repaired);
            EXPECT_FALSE(has_record(path));
        }
    }
}

// A write that stops after its first byte, then fails: that byte is put
// back too. The value's leading space makes it one that changed, where
// the first bytes of most requests' first write are their old ones.
// Without a record (the attribute refused, and so the journal's mark), a
// rewrite whose cut fails, and whose put-back's write fails too, says it
// could not restore the original, and no more: there is no record to run
// keytrim again on.
TEST(Faults, FailedPutBackWithoutARecordSaysNoRecordIsKept)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string unkept = call_log::rule("setxattr:1", "ENOTSUP") + "," +
                               call_log::rule("setxattr:2", "ENOTSUP");
    write_file(path, broken);
    const auto traced = test::traced_run(path, unkept);
    ASSERT_EQ(read_file(path), repaired);
    const int writes = trace::ordinal(trace::last(
        traced.lines, [](const trace::Line& l) { return l.kind == "write"; }, "write"));
    write_file(path, broken);
    const auto r = run_injected(path, unkept + "," +
                                          call_log::rule(trace::cut(traced.lines), "EIO") + "," +
                                          call_log::rule("write", writes + 1, "EIO"));
    EXPECT_EQ(r.status, EIO);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              perror_line(EIO) + "keytrim: " + path + ": could not restore the original content\n");
    EXPECT_EQ(test::record_left(path), "");
}

TEST(Faults, WriteStoppedAfterItsFirstByteIsPutBack)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string old = "CN=x\nSPKAC= ab\n";
    write_file(path, old);
    const auto r = run_injected(path, call_log::rule("write:1", "short") + "," +
                                          call_log::rule("write:2", "EIO"));
    EXPECT_EQ(test::misrefusal(r, path, EIO, perror_line(EIO), old), "");
    EXPECT_FALSE(has_record(path));
}

// A put-back whose call fails may leave the old bytes all the same: a
// read that gave a changed byte (as a FUSE medium may) makes it write a
// block that already held them, and that write is refused. The run says
// it could not restore the original exactly when the file does not read
// back as it was, and only then keeps the record. The request's value is
// shift-proof ("a"s after a space) so that its rewrite leaves whole blocks
// as they were; each read of the put-back gives a changed byte in turn,
// and the write after it fails.
TEST(Faults, PutBackSaysItCouldNotRestoreOnlyWhereTheFileDiffers)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string log = dir / "log";
    const std::string old = "CN=x\nSPKAC= " + std::string(3 * 4096 - 2, 'a') + "\n";
    // The rewrite stops in the value's third block, which a put-back's
    // write of the first leaves apart: at the first of its writes that
    // begins there, or, where it writes the value at once, after half of
    // it and half of the rest. The writes after are the put-back's.
    write_file(path, old);
    const auto traced = test::traced_run(path);
    const trace::Id request = trace::id_of(path);
    std::vector<trace::Line> writes;
    std::copy_if(traced.lines.begin(), traced.lines.end(), std::back_inserter(writes),
                 [&](const trace::Line& l) { return l.kind == "write" && l.id == request; });
    ASSERT_FALSE(writes.empty());
    const auto past = std::find_if(writes.begin(), writes.end(),
                                   [&](const trace::Line& l) { return l.at >= 2 * 4096; });
    const int first = trace::ordinal(writes.front().call);
    const int n = past != writes.end() ? trace::ordinal(past->call) : first + 2;
    const std::string stopped = (past != writes.end()
                                     ? ""
                                     : call_log::rule("write", first, "short") + "," +
                                           call_log::rule("write", first + 1, "short") + ",") +
                                call_log::rule("write", n, "EIO");
    write_file(path, old);
    write_file(log, "");
    EXPECT_EQ(test::misrefusal(run_injected(path, stopped, log), path, EIO, perror_line(EIO), old),
              "");
    // Each read of the put-back in turn gives a changed byte, and the
    // first write it makes beyond those of the put-back above fails.
    const auto made = call_log::calls(read_file(log));
    auto after = std::find_if(made.begin(), made.end(), [n](const call_log::Line& l) {
        return l.call() == call_log::logged("write", n);
    });
    const auto writes_made = std::count_if(
        made.begin(), made.end(), [](const call_log::Line& l) { return l.name == "write"; });
    const std::string failing = call_log::logged("write", static_cast<int>(writes_made) + 1);
    int as_it_was = 0;
    for (; after != made.end(); ++after) {
        if (after->name != "read")
            continue;
        const std::string rules = stopped + "," + call_log::rule(after->call(), "flip") + "," +
                                  call_log::rule(failing, "EIO");
        SCOPED_TRACE(rules);
        write_file(path, old);
        write_file(log, "");
        const auto r = run_injected(path, rules, log);
        if (!call_log::fired(read_file(log), failing))
            continue;
        const bool restored = read_file(path) == old;
        as_it_was += restored ? 1 : 0;
        EXPECT_EQ(r.status, EIO);
        EXPECT_EQ(r.err,
                  perror_line(EIO) + (restored ? "" : "keytrim: " + path + ": " + unrestored_line));
        EXPECT_EQ(has_record(path) || !test::journals(path).empty(), !restored);
        static_cast<void>(test::run_injected(path, ""));
    }
    EXPECT_GT(as_it_was, 0);
}

// The call a run makes right after its cut, as a rule "CALL:N:" for its
// log: a run killed there has written and cut the file.
std::string after_the_cut(const std::string& log)
{
    const auto made = call_log::calls(log);
    const auto cut = std::find_if(made.begin(), made.end(),
                                  [](const call_log::Line& l) { return l.name == "ftruncate"; });
    if (cut == made.end() || cut + 1 == made.end())
        return "no cut in the log:";
    return call_log::rule((cut + 1)->call(), "");
}

// Rules that kill a run halfway through its first write to the request, as
// the trace of a run like it has it: that write comes up short, and the run
// dies at the next, which only the short write makes.
std::string amid_the_write(const std::vector<trace::Line>& lines, const trace::Id& request)
{
    const std::string first = trace::first(
        lines, [&](const trace::Line& l) { return l.kind == "write" && l.id == request; },
        "write to the request");
    return call_log::rule(first, "short") + "," +
           call_log::rule("write", trace::ordinal(first) + 1, "");
}

// Whether the rule for the Nth call of that kind fired before the record's
// removal began, in a run that found one: during the put-back.
bool fired_in_put_back(const std::string& log, const std::string& call, int n)
{
    const std::string at = call_log::logged(call, n);
    for (const auto& line : call_log::lines(log)) {
        if (line.made() && (line.name == "unlink" || line.name == "removexattr"))
            return false;
        if (line.mark == "fired" && line.call() == at)
            return true;
    }
    return false;
}

// Failures of a put-back's calls: its first write, a later one, its
// setting of the old length, its flush.
struct Failing {
    std::string rules;
    const char* call;
    int n;
};
const Failing put_back_failures[] = {
    {call_log::rule("write:1", "EIO"), "write", 1},
    {call_log::rule("write:1", "short") + "," + call_log::rule("write:2", "EIO"), "write", 2},
    {call_log::rule("write:2", "EIO"), "write", 2},
    {call_log::rule("ftruncate:1", "EIO"), "ftruncate", 1},
    {call_log::rule("fsync:1", "EIO"), "fsync", 1},
    {call_log::rule("fdatasync:1", "EIO"), "fdatasync", 1},
};

// A run killed after its write, before or after its cut, leaves its record;
// the next run puts the request back, and each call of that put-back fails
// in turn: the recovery reports the failure and that the request is not
// restored, keeps the record, and a plain run after it ends with the
// request exactly repaired, for a record in the attribute and in the
// journal. Only a write that failed after those before it had put back
// every byte that differed leaves the request as it was: that run goes on
// and repairs it.
TEST(Faults, FailedRecoveryKeepsTheRecordForTheNextRun)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    const std::string unrestored = "keytrim: " + path.string() + ": " + unrestored_line;
    int runs = 0;
    for (const auto& place : places()) {
        write_file(path, place.broken);
        write_file(log, "");
        const auto traced = test::traced_run(path, place.rules,
                                             {"KEYTRIM_INJECT_LOG=" + log.string()});
        ASSERT_EQ(traced.result.status, 0);
        // Killed after its cut, a run has left the file repaired: there is
        // nothing to put back, and a recovery only flushes it; when that
        // fails, there was nothing to restore.
        const std::string calls = read_file(log);
        for (const auto& kill :
             {call_log::rule("ftruncate:1", ""), amid_the_write(traced.lines, trace::id_of(path)),
              after_the_cut(calls)}) {
            const bool repaired_already = kill == after_the_cut(calls);
            for (const auto& failure : put_back_failures) {
                SCOPED_TRACE(std::string(place.what) + ": " + place.rules + kill +
                             "SIGKILL, then " + failure.rules);
                std::filesystem::remove(path);
                write_file(path, place.broken);
                ASSERT_EQ(run_injected(path, place.rules + kill + "SIGKILL").signal, SIGKILL);
                ASSERT_NE(test::record_left(path), "");
                write_file(log, "");
                const auto r = run_injected(path, failure.rules, log);
                if (!fired_in_put_back(read_file(log), failure.call, failure.n))
                    continue;  // this put-back makes no such call
                ++runs;
                EXPECT_EQ(r.signal, 0);
                if (r.status == 0 && std::string_view(failure.call) == "write") {
                    // The writes before had put back every byte that
                    // differed, and the run went on: stopped at the flush
                    // that follows the failed write, it leaves the file as
                    // it was.
                    EXPECT_EQ(test::misrepair(r, path, place.repaired), "");
                    const auto made = call_log::calls(read_file(log));
                    const auto failed = std::find_if(made.begin(), made.end(), [&](const auto& l) {
                        return l.call() == call_log::logged(failure.call, failure.n);
                    });
                    const auto flush = std::find_if(failed, made.end(), [](const auto& l) {
                        return l.name == "fsync" || l.name == "fdatasync";
                    });
                    ASSERT_NE(flush, made.end());
                    write_file(path, place.broken);
                    ASSERT_EQ(run_injected(path, place.rules + kill + "SIGKILL").signal, SIGKILL);
                    const auto stopped = run_injected(
                        path, failure.rules + "," + call_log::rule(flush->call(), "SIGKILL"));
                    EXPECT_EQ(stopped.signal, SIGKILL);
                    EXPECT_EQ(read_file(path), place.broken);
                    EXPECT_EQ(test::misrepair(run_injected(path, ""), path, place.repaired), "");
                    continue;
                }
                EXPECT_EQ(r.status, EIO);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, perror_line(EIO) + (repaired_already ? "" : unrestored));
                EXPECT_NE(test::record_left(path), "")
                    << "the record went with the request unrestored";
                EXPECT_EQ(test::misrepair(run_injected(path, ""), path, place.repaired), "");
            }
        }
    }
    EXPECT_GT(runs, 12);
    std::printf("%d recoveries failed\n", runs);
}

// A signal at each file call in turn: before the rewrite begins it ends the
// run with the file untouched; from the storing of the undo record on it is
// held back until the file is whole, so the run ends with the file
// repaired. Every signal that ends a process by default is tried.
TEST(Faults, SignalsNeverLeaveTheRequestHalfWritten)
{
    const std::pair<const char*, int> signals[] = {
        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},       {"SIGQUIT", SIGQUIT},
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},     {"SIGPIPE", SIGPIPE},
        {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}};
    const TempDir dir;
    int runs = 0;
    for (const std::string_view name : harness::call_names) {
        for (const auto& signal : signals) {
            runs += call_log::each_call(name, [&](const std::string& call) {
                const auto rules = call_log::rule(call, signal.first);
                const auto o = attempt(dir, broken, rules, call);
                if (!o.fired)
                    return Tried::not_made;
                SCOPED_TRACE(rules);
                EXPECT_EQ(o.result.signal, signal.second);
                const bool before_record = before_any_record(o.log, call_log::logged(call));
                EXPECT_EQ(o.file, before_record ? broken : repaired);
                EXPECT_FALSE(has_record(dir / "req"));
                return Tried::made;
            });
        }
    }
    EXPECT_GT(runs, 100);
    std::printf("delivered %d signals\n", runs);
}

// A signal at each call of a recovery, from its first put-back write to
// the removal of its record, is held back until the request is put back
// and the record gone: the run then ends by the signal with the request
// whole, as it was, and no record left; the next run repairs it.
TEST(Faults, SignalsNeverLeaveARecoveryHalfDone)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    int runs = 0;
    for (const auto& place : places()) {
        for (const char* call : {"write", "fsync", "removexattr", "unlink"}) {
            SCOPED_TRACE(std::string(place.what) + ", SIGTERM at the recovery's first " + call);
            std::filesystem::remove(path);
            write_file(path, place.broken);
            ASSERT_EQ(
                run_injected(path, place.rules + call_log::rule("ftruncate:1", "SIGKILL")).signal,
                SIGKILL);
            write_file(log, "");
            const auto r = run_injected(path, call_log::rule(call, 1, "SIGTERM"), log);
            if (!call_log::fired(read_file(log), call_log::logged(call, 1)))
                continue;
            ++runs;
            EXPECT_EQ(r.signal, SIGTERM);
            EXPECT_EQ(read_file(path), place.broken);
            EXPECT_EQ(test::record_left(path), "");
            EXPECT_EQ(test::misrepair(run_injected(path, ""), path, place.repaired), "");
        }
    }
    EXPECT_GE(runs, 10);
}

// A journal that cannot be removed is reported with the failure's status,
// whether a recovery or the end of a repair removes it, and the next run
// finds it all the same: in a recovery the journal's mark is gone by then,
// and it is found as this file's journal at its usual name; a journal
// under a fresh name, which only a mark names, is marked again.
TEST(Faults, FailedRemovalOfAJournalIsReportedAndMadeGood)
{
    const TempDir dir;
    const auto large = test::request(70 << 10);
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "at the end of a repair, under a fresh name" : "in a recovery");
        // A name too long for the usual journal name takes a fresh one.
        const auto path = dir / (fresh ? std::string(250, 'n') : std::string("req"));
        write_file(path, large.broken);
        if (!fresh) {
            ASSERT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
        }
        const auto r = run_injected(path, call_log::rule("unlink:1", "EIO"));
        EXPECT_EQ(r.status, EIO);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, perror_line(EIO));
        EXPECT_NE(test::record_left(path), "");
        EXPECT_EQ(test::misrepair(run_injected(path, ""), path, large.repaired), "");
        EXPECT_EQ(test::listing(dir / "."), std::vector<std::string>{path.filename().string()});
        std::filesystem::remove(path);
    }
}

// A run killed halfway, then every call of the next run fails in turn with
// EIO, the calls of its recovery first: the run reports the failure with
// its errno (and, where the file was written to, that it could not be
// restored), or lets it pass only where it loses nothing (the close of a
// descriptor only read, a put-back's read or write of bytes that were as
// they were already, after which the run repairs the request); a failed look for data or a hole is
// no failure at all, as on a file system that cannot tell: the file is read as all data. And a
// plain run after it ends with the request exactly repaired and no record left.
TEST(Faults, EveryFailedCallOfARecoveryIsReported)
{
    const TempDir dir;
    const auto path = dir / "req";
    const std::string unrestored = "keytrim: " + path.string() + ": " + unrestored_line;
    int runs = 0;
    bool unkilled = false;  // a run to stop halfway was not: nothing after it is tried
    for (const auto& place : places()) {
        runs += call_log::each_call([&](const std::string& call) {
            if (unkilled)
                return Tried::not_made;
            if (place.rules.find(call_log::rule(call, "")) != std::string::npos)
                return Tried::passed_over;
            std::filesystem::remove(path);
            write_file(path, place.broken);
            const int stopped =
                run_injected(path, place.rules + call_log::rule("ftruncate:1", "SIGKILL")).signal;
            EXPECT_EQ(stopped, SIGKILL);
            if (stopped != SIGKILL) {
                unkilled = true;
                return Tried::not_made;
            }
            const auto log = dir / "log";
            const auto trace = dir / "trace";
            write_file(log, "");
            write_file(trace, "");
            const auto rule = call_log::rule(call, "EIO");
            const auto result = run_injected(path, place.rules + rule, log,
                                             {"KEYTRIM_INJECT_TRACE=" + trace.string()});
            const auto made = call_log::parse(call);
            const struct {
                bool fired;
                bool closed_read_only;
                test::Result result;
            } o{call_log::fired(read_file(log), call),
                made.name == "close" && closed_read_only(read_file(trace), made.n), result};
            if (!o.fired)
                return Tried::not_made;
            SCOPED_TRACE(std::string(place.what) + ": a recovery with " + rule);
            EXPECT_EQ(o.result.signal, 0);
            EXPECT_EQ(o.result.out, "");
            if (made.name.starts_with("lseek_")) {
                EXPECT_EQ(o.result.status, 0);
                EXPECT_EQ(o.result.err, "");
            } else if (o.closed_read_only && o.result.status == 0) {
                EXPECT_EQ(o.result.err, "");
            } else if (o.result.status == 0 && (made.name == "read" || made.name == "write")) {
                // A put-back's read or write of bytes that needed none
                // left the request as it was: the run went on and
                // repaired it.
                EXPECT_EQ(o.result.err, "");
                EXPECT_EQ(read_file(path), place.repaired);
            } else {
                EXPECT_EQ(o.result.status, EIO);
                if (o.result.err != perror_line(EIO)) {
                    EXPECT_EQ(o.result.err, perror_line(EIO) + unrestored);
                }
            }
            EXPECT_EQ(test::misrepair(run_injected(path, ""), path, place.repaired), "");
            return Tried::made;
        });
        if (unkilled)
            return;
    }
    EXPECT_GT(runs, 60);
    std::printf("injected %d failed calls into recoveries\n", runs);
}

// An attribute that is there but may not be read, as a security module
// may refuse it, is not taken for none: it may be the mark of a journal
// under a fresh name, which no other name finds. The run stops with the
// error and writes nothing, and a run that may read it makes the request
// good.
TEST(Faults, AttributeThatCannotBeReadStopsTheRun)
{
    const TempDir dir;
    const auto large = test::request(70 << 10);
    const auto path = dir / std::string(250, 'n');  // its journal takes a fresh name
    write_file(path, large.broken);
    ASSERT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    const std::string half = read_file(path);
    const auto r = run_injected(path, call_log::rule("getxattr:1", "EACCES"));
    EXPECT_EQ(test::misrefusal(r, path, EACCES, perror_line(EACCES), half), "");
    EXPECT_EQ(test::misrepair(run_injected(path, ""), path, large.repaired), "");
}

}  // namespace
