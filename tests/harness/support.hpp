// Running the built keytrim the way its callers do, and the small file
// helpers that the program tests share. Every test runs the program
// through here: alone, several at once behind a gate, with faults injected.
#pragma once

#include "trace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace test {

// What one run of the program left behind.
struct Result {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
    double cpu = 0;  // the CPU time it took, user and system, in seconds
};

struct Launch {
    std::vector<std::string> argv;   // argv[0] included
    std::vector<std::string> env;    // NAME=value added to the environment
    bool unprivileged = false;       // as root, run a copy as the user "nobody"
    std::size_t address_space = 0;   // a limit on the run's address space, if not 0
    std::size_t file_size = 0;       // a limit (RLIMIT_FSIZE) on the files it writes, if not 0
    std::vector<int> closed;         // standard descriptors (0, 1, 2) it starts without;
                                     // its output to a closed 1 or 2 reads as ""
    std::string exe;                 // the binary to run, if not the one built
    unsigned group = 65534;          // unprivileged, the group to run in
    unsigned user = 65534;           // unprivileged, the user to run as
    std::vector<unsigned> groups{};  // unprivileged, the supplementary groups
};

// The program under test, and the fault-injecting library beside it.
std::string program();
std::string injector();

// Children started on one gate wait, before they exec, until it opens, so
// that all of them are let go at the same moment.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open();
    int waiting_end() const { return fds_[0]; }
    int open_end() const { return fds_[1]; }

private:
    int fds_[2];
};

// A run started and not yet finished; one left unfinished is killed.
class Running {
public:
    Running(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    Running(Running&& other) noexcept;
    Running& operator=(Running&&) = delete;
    ~Running();
    pid_t pid() const { return pid_; }

    // Reads the run's standard error until it holds `text`, or the run
    // closes it: whether it came. What was read is the start of what
    // finish gives.
    bool wait_for_err(std::string_view text);

private:
    friend Result finish(Running&& running);
    pid_t pid_;
    int out_;
    int err_;
    std::string err_read_;
};

// Starts the program with the given words and returns at once; behind a
// gate, it waits for the gate to open. A run that hangs is killed. A run
// whose program could not be started ends with status 127 and a line
// "cannot run PATH: TEXT" on standard error.
Running start(const Launch& launch, Gate* gate = nullptr);

// Waits for a started run to end, reading both of its streams meanwhile.
Result finish(Running&& running);

// start, then finish.
Result run(const Launch& launch);

// The environment that injects the faults of `rules` (see inject.cpp), logs
// every call to `log` and traces what the calls did to `trace`, if named.
std::vector<std::string> injection(const std::string& rules, const std::string& log = {},
                                   const std::string& trace = {});

// Runs `keytrim PATH` with the faults of `rules` injected, and the variables
// of `env` (NAME=value) added, such as the release file of a hold.
Result run_injected(const std::string& path, const std::string& rules, const std::string& log = {},
                    const std::vector<std::string>& env = {});

// A run of `keytrim PATH` with the faults of `rules` injected and the
// variables of `env` added, and the lines of its trace, from which a test
// picks the call to fail or stop in its next run (trace::first and
// trace::last). The run changes the request as any run would; its trace
// is kept outside the request's folder.
struct Traced {
    Result result;
    std::vector<trace::Line> lines;
};
Traced traced_run(const std::filesystem::path& path, const std::string& rules = {},
                  const std::vector<std::string>& env = {});

// A child process of the test, killed and reaped when it goes if it is
// still there.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }

    // Its exit status once it ends, or -1 if a signal ended it.
    int wait();

private:
    pid_t pid_;
};

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    std::filesystem::path dir_;
};

// A request whose SPKAC value is `size` base64 characters, broken after its
// first `unbroken` and then every 64 with CR LF, and the same request
// repaired. Seed 0 takes the characters in turn, another seed at random.
struct Request {
    std::string broken;
    std::string repaired;
};
Request request(std::size_t size, std::size_t unbroken = 64, unsigned seed = 0,
                const std::string& head = "CN=Test Request\nemailAddress=ca@example.org\nSPKAC=");

// How many names a run walks to reach `path`, an absolute path without
// links or "." and "..": it opens "/" and then each name as a path
// descriptor, looks at each, and closes each folder once it is past it.
std::size_t names_in(const std::filesystem::path& path);

// What perror prints for `err` in a run named "keytrim".
std::string perror_line(int err);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Whether the file holds exactly `want`; when it does not, the first offset
// that differs and the bytes from there, rather than megabytes of both.
testing::AssertionResult holds(const std::filesystem::path& path, const std::string& want);

// The names of the file's extended attributes (an undo record is one), as
// listxattr gives them, or "" if it has none.
std::string attributes(const std::filesystem::path& path);

bool is_root();

// Why other users (the user "nobody" stands for them) cannot reach the
// folders the tests make, or "": where the temporary folder is closed to
// them, as one that mktemp -d makes is, a test that acts as another user
// skips with this, which says what to do instead. "" where the test is
// not root, which cannot act as another user.
std::string closed_to_others();

// At most `max` bytes of `bytes` as a C string literal would spell them,
// with "..." if there were more: short enough for a failure message.
std::string escaped(std::string_view bytes, std::size_t max = 24);

// The names of the entries of `dir`, sorted.
std::vector<std::string> listing(const std::filesystem::path& dir);

// The names in the request's folder that are journals of it: its name
// followed by the journal's suffix, and whatever follows that.
std::vector<std::filesystem::path> journals(const std::filesystem::path& request);

// A journal as runs wrote it before they kept where it was made: its
// header "KTJRNL2\n" and its id, no origin, and its record naming the file
// system by `fs`, by default by the f_fsid of the file system at `on`, as
// runs then did; "" where `journal` holds no record.
std::string older_form(const std::string& journal, const std::filesystem::path& on,
                       std::optional<std::uint64_t> fs = {});

// What is left of an undo record on or beside the request, or "" if none.
std::string record_left(const std::filesystem::path& request);

// Gives `path`, of mode 0644 or 0664, an access ACL entry for the user
// `user`, who may then read it and, where `write`, write it too, as
// "setfacl -m u:USER:rw-" (or r--) does; the other entries as its mode
// says. "", or why not.
std::string grant(const std::filesystem::path& path, unsigned user, bool write);

// What is wrong with a run that should have repaired the request into
// `want`, or "" if nothing: its status, both streams, every byte of the
// file (the first that differs shown escaped) and any record left.
std::string misrepair(const Result& result, const std::filesystem::path& request,
                      const std::string& want);

// What is wrong with a run that should have refused the request, or ""
// if nothing: its exit status, which is to be `status`, its output, which
// is to be none, its standard error, which is to be `err`, and every byte
// of the file, which is to hold `bytes`. What it left of a record is the
// caller's to check.
std::string misrefusal(const Result& result, const std::filesystem::path& request, int status,
                       const std::string& err, const std::string& bytes);

}  // namespace test
