// Failures injected from outside the program, at every file call in turn:
// whatever fails, the request is left byte for byte as it was, or fully
// repaired when every byte had reached the file first, and the run reports
// the failure with its errno, and the next run finishes the job. Signals
// get the same treatment.
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <span>
#include <string>

#include <sys/xattr.h>

namespace {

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
    return ::getxattr(path.c_str(), "user.keytrim.undo", nullptr, 0) >= 0;
}

// Whether the rule for the Nth call of that kind fired in the run logged.
bool fired(const std::string& log, const std::string& call, int n)
{
    return read_file(log).find("fired " + call + " " + std::to_string(n) + "\n") !=
           std::string::npos;
}

struct Outcome {
    bool fired;
    test::Result result;
    std::string file;
};

// One run of `keytrim req` on a fresh copy of the broken request, with the
// injected `rules` ending in the one for the Nth call of `call`.
Outcome attempt(const TempDir& dir, const std::string& rules, const std::string& call, int n)
{
    const auto path = dir / "req";
    const auto log = dir / "log";
    write_file(path, broken);
    write_file(log, "");
    auto result = run_injected(path, rules, log);
    return {fired(log, call, n), result, read_file(path)};
}

struct Errno {
    const char* name;
    int value;
};

// The file calls of a run in the order it first makes them, and what the
// file holds when one of them fails: only once the repaired file is on the
// disk (the record's removal, the close) is the failure too late to undo.
struct Call {
    const char* name;
    bool writes;  // fails with a full disk as well as with EIO
    bool after_repair;
};
constexpr Call calls[] = {
    {"stat", false, false},      {"open", false, false},  {"lock", false, false},
    {"getxattr", false, false},  {"fstat", false, false}, {"read", false, false},
    {"setxattr", false, false},  {"write", true, false},  {"fdatasync", true, false},
    {"ftruncate", false, false}, {"fsync", true, false},  {"removexattr", false, true},
    {"close", false, true}};

// Every file call fails in turn with EIO, the writes and flushes also with
// ENOSPC and EDQUOT, until a run makes no such call; each run is tried as
// it comes and again after a first short write, which adds a write call
// and a restore to the roads taken.
TEST(Faults, EveryFailedCallLeavesTheRequestWhole)
{
    const Errno eio{"EIO", EIO};
    const Errno full[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};
    const TempDir dir;
    int runs = 0;
    for (const std::string prefix : {"", "write:1:short,"}) {
        for (const auto& call : calls) {
            const auto errs = call.writes ? std::span<const Errno>(full)
                                          : std::span<const Errno>(&eio, 1);
            for (const auto& e : errs) {
                for (int n = 1;; ++n) {
                    if (!prefix.empty() && call.name == std::string("write") && n == 1)
                        continue;  // that call is the short one
                    const auto rules = prefix + call.name + ":" + std::to_string(n) + ":" + e.name;
                    const auto o = attempt(dir, rules, call.name, n);
                    if (!o.fired)
                        break;
                    ++runs;
                    SCOPED_TRACE(rules);
                    EXPECT_EQ(o.result.signal, 0);
                    EXPECT_EQ(o.result.status, e.value);
                    EXPECT_EQ(o.result.out, "");
                    EXPECT_EQ(o.result.err, perror_line(e.value));
                    EXPECT_EQ(o.file, call.after_repair ? repaired : broken);
                    // Whatever is left, the next run finishes the job.
                    const auto again = run_injected(dir / "req", "");
                    EXPECT_EQ(again.status, 0);
                    EXPECT_EQ(read_file(dir / "req"), repaired);
                    EXPECT_FALSE(has_record(dir / "req"));
                }
            }
        }
    }
    EXPECT_GT(runs, 20);
    std::printf("injected %d failed calls\n", runs);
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
    const std::string unrestored = ": could not restore the original content\n";
    const TempDir dir;
    const std::string path = dir / "req";
    const Scenario scenarios[] = {
        {"a short write is finished", "write:1:short", 0, "", &repaired},
        {"every write short", "write:1:short,write:2:short,write:3:short", 0, "", &repaired},
        {"a read that comes up short is read on", "read:1:short", 0, "", &repaired},
        {"a write that makes no progress is a full disk", "write:1:zero", ENOSPC,
         perror_line(ENOSPC), &broken},
        {"so is one after a short write, and the restore works", "write:1:short,write:2:zero",
         ENOSPC, perror_line(ENOSPC), &broken},
        {"a write fails after a short one, then its restore fails",
         "write:1:short,write:2:EIO,write:3:EIO", EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, then the restore's write fails",
         "fsync:2:EIO,write:2:ENOSPC", EIO, perror_line(EIO) + "keytrim: " + path + unrestored,
         nullptr},
        {"the cut fails, then the restore's flush fails", "ftruncate:1:EIO,fsync:2:EIO", EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, and the restore works", "fsync:2:EDQUOT", EDQUOT,
         perror_line(EDQUOT), &broken},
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
    bool before_record = true;
    for (const auto& call : calls) {
        before_record = before_record && call.name != std::string("setxattr");
        for (const auto& [name, sig] : signals) {
            for (int n = 1;; ++n) {
                const auto rules = std::string(call.name) + ":" + std::to_string(n) + ":" + name;
                const auto o = attempt(dir, rules, call.name, n);
                if (!o.fired)
                    break;
                ++runs;
                SCOPED_TRACE(rules);
                EXPECT_EQ(o.result.signal, sig);
                EXPECT_EQ(o.file, before_record ? broken : repaired);
                EXPECT_FALSE(has_record(dir / "req"));
            }
        }
    }
    EXPECT_GT(runs, 100);
    std::printf("delivered %d signals\n", runs);
}

}  // namespace
