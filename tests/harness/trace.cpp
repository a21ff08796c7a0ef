// Reading the injector's trace back; see trace.hpp.
#include "trace.hpp"

#include "hex.hpp"
#include "record.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace trace {
namespace {

// The path is the last thing on a trace line, so taking all that remains after the separating
// blanks keeps a path with spaces in it whole. With nothing left, the result is "".
std::string rest_of(std::istringstream& words)
{
    std::string rest;
    std::getline(words >> std::ws, rest);
    return rest;
}

}  // namespace

// stat follows a symbolic link, so a link gets the id of the file it leads to. The path must exist
// at the time of the call; otherwise this throws.
Id id_of(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat " + path.string());
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Most lines name only a descriptor, so the reader keeps a map from each open descriptor to the
// file it was opened on and fills in the id from it. Lines must therefore be read in order: the
// same number can stand for another file after a close and a new open.
std::vector<Line> lines(const std::string& text)
{
    std::vector<Line> read;
    std::map<int, Id> fds;
    std::istringstream all(text);
    for (std::string line; std::getline(all, line);) {
        std::istringstream words(line);
        Line l;
        l.text = line;
        words >> l.call >> l.kind;
        std::string hex;
        if (l.kind == "open") {
            words >> l.fd >> l.dir >> l.id >> l.access;
            l.path = rest_of(words);
            fds[l.fd] = l.id;
        } else if (l.kind == "stat") {
            words >> l.dir;
            l.path = rest_of(words);
        } else if (l.kind == "unlink") {
            words >> l.dir >> l.id;
            l.path = rest_of(words);
        } else if (l.kind == "write" || l.kind == "copy") {
            words >> l.fd >> l.at >> hex;
        } else if (l.kind == "cut") {
            words >> l.fd >> l.at;
        } else if (l.kind == "setxattr") {
            words >> l.fd >> hex;
        } else if (l.kind == "sync" || l.kind == "syncfs" || l.kind == "removexattr" ||
                   l.kind == "close") {
            words >> l.fd;
        } else {
            throw std::runtime_error("unknown trace line: " + line);
        }
        // ordinal counts on this colon: without one, its find gives npos, npos + 1 wraps to 0, and
        // it would try to read the whole call as a number.
        if (l.call.find(':') == std::string::npos)
            throw std::runtime_error("trace line without its call: " + line);
        if (l.kind != "open" && l.kind != "unlink" && fds.contains(l.fd))
            l.id = fds[l.fd];
        // Forgotten only after the id was filled in above, so the close line itself still tells
        // which file it closed.
        if (l.kind == "close")
            fds.erase(l.fd);
        l.bytes = test::unhex(hex);
        read.push_back(std::move(l));
    }
    return read;
}

std::string first(const std::vector<Line>& lines, const std::function<bool(const Line&)>& is,
                  const std::string& what)
{
    for (const Line& l : lines)
        if (is(l))
            return l.call;
    throw std::runtime_error("the trace holds no " + what);
}

std::string last(const std::vector<Line>& lines, const std::function<bool(const Line&)>& is,
                 const std::string& what)
{
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
        if (is(*l))
            return l->call;
    throw std::runtime_error("the trace holds no " + what);
}

// Works on ids, with two maps that follow the run: `fds` from descriptor to file, and `files` from
// file to name, which starts as `known` and changes as names are made and unlinked. The folder
// must still exist, since its id is taken from the disk here.
std::vector<Event> parse(const std::string& text, const std::filesystem::path& folder,
                         const std::map<Id, std::string>& known)
{
    const Id here = id_of(folder);
    std::map<Id, std::string> files = known;
    files.emplace(here, "the folder");
    std::map<int, Id> fds;
    // Whether a path, relative to `dir`, names something in the folder.
    const auto in_folder = [&](const std::string& dir, const std::filesystem::path& path) {
        // Under a descriptor, only a bare name counts, and only if the descriptor is open on the
        // folder itself. Otherwise the parent directory is compared on the disk, with "." for a
        // bare name, so the test's own working directory stands in for the run's. A parent that is
        // gone gives false, not an exception.
        if (dir != "cwd" && !path.is_absolute()) {
            const auto it = fds.find(std::stoi(dir));
            return it != fds.end() && it->second == here && !path.has_parent_path();
        }
        std::error_code gone;
        return std::filesystem::equivalent(path.parent_path().empty() ? "." : path.parent_path(),
                                           folder, gone);
    };
    std::vector<Event> events;
    for (const Line& l : lines(text)) {
        const std::filesystem::path path = l.path;
        if (l.kind == "open") {
            // Recorded for every open, read-only ones and other files included, so that a reused
            // number never points to the file it was on before.
            fds[l.fd] = l.id;
            // The trace does not say whether the open made the file. A file that existed before
            // the run and is opened for writing must be in `known`, or it is reported as created.
            if (!files.contains(l.id) && l.access != "r" && in_folder(l.dir, path)) {
                files.emplace(l.id, path.filename());
                events.push_back({Event::create, l.id, 0, {}, path.filename()});
            }
            continue;
        }
        if (l.kind == "unlink") {
            // Once unlinked, a file's inode may be taken by the next one made.
            if (files.contains(l.id) && l.id != here) {
                events.push_back({Event::unlink, l.id, 0, {}, path.filename()});
                files.erase(l.id);
            }
            continue;
        }
        if (l.kind == "stat")
            continue;
        // Belongs to no single file, so it is taken before the descriptor lookup and carries an
        // empty id; durable counts it for any event before it.
        if (l.kind == "syncfs") {
            events.push_back({Event::sync_all, {}, 0, {}, "the file system"});
            continue;
        }
        const auto it = fds.find(l.fd);
        if (it == fds.end())
            continue;
        const Id id = it->second;
        if (l.kind == "close") {
            fds.erase(it);
            continue;
        }
        const auto file = files.find(id);
        // Of the folder itself only flushes matter, as they settle the names in it.
        if (file == files.end() || (id == here && l.kind != "sync"))
            continue;
        // Starts as a flush, the one kind left when no branch below matches: the others have left
        // the loop by now, and lines throws on unknown ones.
        Event e{Event::sync, id, l.at, l.bytes, file->second};
        if (l.kind == "write" || l.kind == "copy")
            e.kind = Event::write;
        else if (l.kind == "cut")
            e.kind = Event::cut;
        else if (l.kind == "setxattr")
            e.kind = Event::set_attribute;
        else if (l.kind == "removexattr")
            e.kind = Event::remove_attribute;
        events.push_back(e);
    }
    return events;
}

std::vector<Line> after(const std::vector<Line>& lines, const std::string& call)
{
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const Line& l) { return l.call == call; });
    return it == lines.end() ? std::vector<Line>{} : std::vector<Line>(it + 1, lines.end());
}

std::string cut(const std::vector<Line>& lines)
{
    return first(
        lines, [](const Line& l) { return l.kind == "cut"; }, "cut");
}

std::string flush_after_cut(const std::vector<Line>& lines)
{
    const std::string at = cut(lines);
    // The search cannot come up empty, since cut took `at` from these same lines. The flush is
    // then matched by file, not descriptor, so one made through another descriptor of the file
    // counts too.
    const Id file =
        std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.call == at; })->id;
    return first(
        after(lines, at), [&](const Line& l) { return l.kind == "sync" && l.id == file; },
        "flush after the cut");
}

// For "fsync:3" the colon is at 5, so the text from 6 on, "3", gives 3.
int ordinal(const std::string& call)
{
    return std::stoi(call.substr(call.find(':') + 1));
}

bool durable(const std::vector<Event>& events, std::size_t i, std::size_t k, const Id& folder)
{
    const auto& e = events[i];
    // Making or unlinking a name changes the folder's entries, not the file's contents, so a flush
    // of the file alone does not count for it.
    const auto& by = e.kind == Event::create || e.kind == Event::unlink ? folder : e.file;
    // Both ends are left out: with i = 2 and k = 5, only events 3 and 4 are looked at, so a flush
    // that is event k itself does not count.
    for (std::size_t j = i + 1; j < k; ++j)
        if ((events[j].kind == Event::sync && events[j].file == by) ||
            events[j].kind == Event::sync_all)
            return true;
    return false;
}

std::string describe(const Event& e)
{
    const std::string& on = e.name;
    switch (e.kind) {
    case Event::write:
        return "write to " + on + " at " + std::to_string(e.at) + ", " +
               std::to_string(e.bytes.size()) + " bytes";
    case Event::cut:
        return "cut of " + on + " to " + std::to_string(e.at);
    case Event::set_attribute: {
        std::string what = std::to_string(e.bytes.size()) + " bytes";
        if (const auto record = keytrim::decode(e.bytes))
            what = "a record from " + std::to_string(record->header.at) + ", " +
                   std::to_string(record->tail.size()) + " old bytes";
        else if (const auto mark = keytrim::decode_mark(e.bytes))
            what = "a mark naming " + std::string(mark->journal);
        return "attribute of " + on + " set to " + what;
    }
    case Event::remove_attribute:
        return "attribute of " + on + " removed";
    case Event::create:
        return "creation of " + e.name;
    case Event::unlink:
        return "unlinking of " + e.name;
    case Event::sync:
        return "flush of " + on;
    case Event::sync_all:
        return "flush of the whole file system";
    }
    return {};
}

}  // namespace trace
