// The injector's trace (KEYTRIM_INJECT_TRACE, see inject.cpp) read back as
// what a run did to the files of one folder: each file known by its device
// and inode, whatever name or descriptor the run reached it through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trace {

// A file as the trace names it: "DEV:INO".
using Id = std::string;

// The file's id, as the trace would give it.
Id id_of(const std::filesystem::path& path);

// One line of the trace, its words read (see inject.cpp for its forms).
struct Line {
    std::string call;    // the call as a rule names it, "CALL:N": "fsync:3"
    std::string kind;    // open, stat, write, copy, cut, sync, syncfs, setxattr,
                         // removexattr, unlink or close
    int fd = -1;         // the descriptor opened, written, flushed or closed;
                         // for a copy, the one copied to
    std::string dir;     // open, stat, unlink: the folder's descriptor that the
                         // path is relative to, or "cwd"
    Id id;               // open: the file opened; unlink: the one unlinked, or "-";
                         // else the file the descriptor was opened on, if the
                         // trace saw it opened
    std::string access;  // open: r, w or rw
    std::string path;    // open, stat, unlink
    std::size_t at = 0;  // write, copy: the offset; cut: the length left
    std::string bytes;   // write, copy, setxattr: what it stored
    std::string text;    // the line as it stands
};

// Every line of a trace, in order. Throws on a line of no known kind.
std::vector<Line> lines(const std::string& text);

// The call of the first or the last of `lines` that `is` holds for, as a
// rule names it ("CALL:N"), for a test to make that call fail or stop in a
// run like the one traced. Throws, saying `what`, when there is none.
std::string first(const std::vector<Line>& lines, const std::function<bool(const Line&)>& is,
                  const std::string& what);
std::string last(const std::vector<Line>& lines, const std::function<bool(const Line&)>& is,
                 const std::string& what);

// The lines that come after the one of `call` ("CALL:N"); none if no line
// is of it.
std::vector<Line> after(const std::vector<Line>& lines, const std::string& call);

// The first cut of a traced run, and the first flush after it of the file
// it cut, which puts the repair on the disk ("CALL:N").
std::string cut(const std::vector<Line>& lines);
std::string flush_after_cut(const std::vector<Line>& lines);

// The N of a call "CALL:N", for a rule on a call that only a fault makes,
// such as the one after a short write: "write:" + (N + 1).
int ordinal(const std::string& call);

struct Event {
    enum Kind { write, cut, set_attribute, remove_attribute, create, unlink, sync, sync_all };
    Kind kind;
    Id file;             // the file acted on, named, or flushed (a folder too)
    std::size_t at = 0;  // where a write goes, the length a cut leaves
    std::string bytes;   // what a write or set_attribute stores
    std::string name;    // the file's name in the folder, as created or known
};

// The events of `text` on the files of `folder`: every change and flush of
// a file in `known` (with the name to give it) or of one the run created
// there (any file it opened for writing there that is not known), the
// creation and unlinking of names in it, and the folder's own flushes. The
// rest (stats, other files) is left out.
std::vector<Event> parse(const std::string& text, const std::filesystem::path& folder,
                         const std::map<Id, std::string>& known);

// Whether events[i] is on the disk by event k: a flush of its file (of the
// folder, for a name made or unlinked), or of the whole file system, came
// after it.
bool durable(const std::vector<Event>& events, std::size_t i, std::size_t k, const Id& folder);

// One line for a failure message: "write to req at 75, 100 bytes".
std::string describe(const Event& e);

}  // namespace trace
