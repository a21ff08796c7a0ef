// Failures injected from outside the program, at every file call in turn:
// whatever fails, the request is left byte for byte as it was, or fully
// repaired when every byte had reached the file first, and the run reports
// the failure with its errno. Termination signals get the same treatment.
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <span>
#include <string>

namespace {

using test::read_file;
using test::run_injected;
using test::TempDir;
using test::write_file;

const std::string head = "CN=Test Request\nemailAddress=ca@example.org\nSPKAC=";
const std::string value = "MIICQDCCASgwggEiMA0GCSqGSIb3DQEBAQUAA4IBDwAwggEKAoIBAQ";
const std::string broken = head + value.substr(0, 20) + "\r\n" + value.substr(20, 20) + "\r\n" +
                           value.substr(40) + "\r\n";
const std::string repaired = head + value + "\n";

std::string perror_line(int err)
{
    return std::string("keytrim: ") + std::strerror(err) + "\n";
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

// Every file call fails in turn with EIO, the writes and flushes also with
// ENOSPC and EDQUOT, until a run makes no such call; each run is tried as
// it comes and again after a first short write, which adds a write call
// and a restore to the roads taken.
TEST(Faults, EveryFailedCallLeavesTheRequestWhole)
{
    const Errno eio{"EIO", EIO};
    const Errno full[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};
    const char* calls[] = {"open",      "fstat",     "read",  "write",
                           "fdatasync", "ftruncate", "fsync", "close"};
    const TempDir dir;
    int runs = 0;
    for (const std::string prefix : {"", "write:1:short,"}) {
        for (const std::string call : calls) {
            const bool writes = call == "write" || call == "fdatasync" || call == "fsync";
            const auto errs = writes ? std::span<const Errno>(full)
                                     : std::span<const Errno>(&eio, 1);
            for (const auto& e : errs) {
                for (int n = 1;; ++n) {
                    if (!prefix.empty() && call == "write" && n == 1)
                        continue;  // that call is the short one
                    const auto rules = prefix + call + ":" + std::to_string(n) + ":" + e.name;
                    const auto o = attempt(dir, rules, call, n);
                    if (!o.fired)
                        break;
                    ++runs;
                    SCOPED_TRACE(rules);
                    EXPECT_EQ(o.result.signal, 0);
                    EXPECT_EQ(o.result.status, e.value);
                    EXPECT_EQ(o.result.out, "");
                    EXPECT_EQ(o.result.err, perror_line(e.value));
                    // Only a failing close comes after the last byte is safe.
                    EXPECT_EQ(o.file, call == "close" ? repaired : broken);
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
        {"the data flush fails, then its restore fails", "fdatasync:1:EIO,write:2:ENOSPC", EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the cut fails, then the restore's flush fails", "ftruncate:1:EIO,fsync:1:EIO", EIO,
         perror_line(EIO) + "keytrim: " + path + unrestored, nullptr},
        {"the last flush fails after the cut, and the restore works", "fsync:1:EDQUOT", EDQUOT,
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
        }
    }
}

// A termination signal at each file call in turn: before the first write it
// ends the run with the file untouched; from the first write on it is held
// back until the file is whole, so the run ends with the file repaired.
TEST(Faults, SignalsNeverLeaveTheRequestHalfWritten)
{
    const char* calls[] = {"open",      "fstat",     "read",  "write",
                           "fdatasync", "ftruncate", "fsync", "close"};
    const std::pair<const char*, int> signals[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    const TempDir dir;
    int runs = 0;
    bool before_write = true;
    for (const std::string call : calls) {
        before_write = before_write && call != "write";
        for (const auto& [name, sig] : signals) {
            for (int n = 1;; ++n) {
                const auto rules = call + ":" + std::to_string(n) + ":" + name;
                const auto o = attempt(dir, rules, call, n);
                if (!o.fired)
                    break;
                ++runs;
                SCOPED_TRACE(rules);
                EXPECT_EQ(o.result.signal, sig);
                EXPECT_EQ(o.file, before_write ? broken : repaired);
            }
        }
    }
    EXPECT_GT(runs, 20);
    std::printf("delivered %d signals\n", runs);
}

}  // namespace
