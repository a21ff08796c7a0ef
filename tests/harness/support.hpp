// Running the built keytrim the way its callers do, and the small file
// helpers that the program tests share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// What one run of the program left behind.
struct Result {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // NAME=value added to the environment
    bool unprivileged = false;      // as root, run a copy as the user "nobody"
    std::size_t address_space = 0;  // a limit on the run's address space, if not 0
    std::size_t file_size = 0;      // a limit (RLIMIT_FSIZE) on the files it writes, if not 0
    std::vector<int> closed;        // standard descriptors (0, 1, 2) it starts without;
                                    // its output to a closed 1 or 2 reads as ""
    std::string exe;                // the binary to run, if not the one built
};

// The program under test, and the fault-injecting library beside it.
std::string program();
std::string injector();

// Runs the program with the given words; a run that hangs is killed. A run
// whose program could not be started ends with status 127 and a line
// "cannot run PATH: TEXT" on standard error.
Result run(const Launch& launch);

// The environment that injects the faults of `rules` (see inject.cpp) and
// logs every call to `log`, if one is named.
std::vector<std::string> injection(const std::string& rules, const std::string& log = {});

// Runs `keytrim PATH` with the faults of `rules` injected, and the variables
// of `env` (NAME=value) added, such as the release file of a hold.
Result run_injected(const std::string& path, const std::string& rules, const std::string& log = {},
                    const std::vector<std::string>& env = {});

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

// What perror prints for `err` in a run named "keytrim".
std::string perror_line(int err);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

bool is_root();

}  // namespace test
