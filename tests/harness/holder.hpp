// A lock that another program holds on a request, as the lock tests and
// the explorer of what others do take one.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace test {

// A lock held by a child process, let go when this ends.
class Holder {
public:
    // The bytes it holds: the whole file, keytrim's own byte alone, as a
    // run takes it, or the file's bytes below that byte, as a run takes
    // them too.
    enum class Range { whole, runs_byte, file_bytes };

    struct Lock {
        bool write = true;        // a write lock through a descriptor open for writing, or
                                  // a read lock through a read-only one
        bool of_process = false;  // a process's lock (fcntl F_SETLK, as lockf and most
                                  // programs take one), not one of an open file description
        Range range = Range::whole;
        std::optional<unsigned> user;  // taken as this user, in the group of the same number,
        std::vector<unsigned> groups;  // with these supplementary groups
    };

    Holder(const std::filesystem::path& path, const Lock& lock);
    ~Holder() { let_go(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Whether the child took the lock.
    bool held() const { return held_; }
    void let_go();

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace test
