// Reading the injector's trace back; see trace.hpp.
#include "trace.hpp"

#include "record.hpp"

#include <sstream>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

namespace trace {
namespace {

std::string unhex(std::string_view hex)
{
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return bytes;
}

std::string rest_of(std::istringstream& words)
{
    std::string rest;
    std::getline(words >> std::ws, rest);
    return rest;
}

}  // namespace

Id id_of(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat " + path.string());
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<Event> parse(const std::string& text, const std::filesystem::path& folder,
                         const std::map<Id, std::string>& known)
{
    const Id here = id_of(folder);
    std::map<Id, std::string> files = known;
    files.emplace(here, "the folder");
    std::map<int, Id> fds;
    // Whether a path, relative to `dir`, names something in the folder.
    const auto in_folder = [&](const std::string& dir, const std::filesystem::path& path) {
        if (dir != "cwd" && !path.is_absolute()) {
            const auto it = fds.find(std::stoi(dir));
            return it != fds.end() && it->second == here && !path.has_parent_path();
        }
        std::error_code gone;
        return std::filesystem::equivalent(path.parent_path().empty() ? "." : path.parent_path(),
                                           folder, gone);
    };
    std::vector<Event> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "open") {
            int fd = -1;
            std::string dir;
            Id id;
            std::string access;
            words >> fd >> dir >> id >> access;
            const std::filesystem::path path = rest_of(words);
            fds[fd] = id;
            if (!files.contains(id) && access != "r" && in_folder(dir, path)) {
                files.emplace(id, path.filename());
                events.push_back({Event::create, id, 0, {}, path.filename()});
            }
            continue;
        }
        if (kind == "unlink") {
            std::string dir;
            Id id;
            words >> dir >> id;
            const std::filesystem::path path = rest_of(words);
            // Once unlinked, a file's inode may be taken by the next one made.
            if (files.contains(id) && id != here) {
                events.push_back({Event::unlink, id, 0, {}, path.filename()});
                files.erase(id);
            }
            continue;
        }
        if (kind == "stat")
            continue;
        if (kind == "syncfs") {
            events.push_back({Event::sync_all, {}, 0, {}, "the file system"});
            continue;
        }
        int fd = -1;
        words >> fd;
        const auto it = fds.find(fd);
        if (it == fds.end())
            continue;
        const Id id = it->second;
        if (kind == "close") {
            fds.erase(it);
            continue;
        }
        const auto file = files.find(id);
        if (file == files.end() || (id == here && kind != "sync"))
            continue;
        Event e{Event::sync, id, 0, {}, file->second};
        std::string hex;
        if (kind == "write" || kind == "copy") {
            e.kind = Event::write;
            words >> e.at >> hex;
            e.bytes = unhex(hex);
        } else if (kind == "cut") {
            e.kind = Event::cut;
            words >> e.at;
        } else if (kind == "setxattr") {
            e.kind = Event::set_attribute;
            words >> hex;
            e.bytes = unhex(hex);
        } else if (kind == "removexattr") {
            e.kind = Event::remove_attribute;
        } else if (kind != "sync") {
            throw std::runtime_error("unknown trace line: " + line);
        }
        events.push_back(e);
    }
    return events;
}

bool durable(const std::vector<Event>& events, std::size_t i, std::size_t k, const Id& folder)
{
    const auto& e = events[i];
    const auto& by = e.kind == Event::create || e.kind == Event::unlink ? folder : e.file;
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
            what = "a record from " + std::to_string(record->at) + ", " +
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
