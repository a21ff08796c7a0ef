// keytrim FILE: repairs a certificate request in place by removing the
// whitespace from its SPKAC value, so that the value becomes one unbroken
// string followed by the file's final line feed. main only runs the steps
// in order and turns a failure into its message and exit status; the order
// of the steps that touch the disk is explained in docs/DESIGN.md.
#include "chunks.hpp"
#include "io.hpp"
#include "recovery.hpp"
#include "request.hpp"
#include "transaction.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void usage(const char* name)
{
    std::printf("%s: usage:\n", name);
    std::printf("%s sign-in_file\n", name);
}

// The length of the UTF-8 character at name[i] that is neither a control
// nor spelt longer than it need be, or 0 (RFC 3629's table).
std::size_t character_at(std::string_view name, std::size_t i) noexcept
{
    const auto byte = [&](std::size_t k) {
        return k < name.size() ? static_cast<unsigned char>(name[k]) : 0U;
    };
    const unsigned c = byte(i);
    if (c >= 0x20 && c < 0x7f)
        return 1;
    const auto tail = [&](std::size_t from, std::size_t count) {
        for (std::size_t k = from; k < from + count; ++k)
            if ((byte(k) & 0xc0U) != 0x80)
                return false;
        return true;
    };
    const unsigned next = byte(i + 1);
    if (c >= 0xc2 && c <= 0xdf)
        return tail(i + 1, 1) && !(c == 0xc2 && next < 0xa0) ? 2 : 0;  // C1 is a control
    if (c >= 0xe0 && c <= 0xef) {
        const bool second = c == 0xe0 ? next >= 0xa0 : c == 0xed ? next < 0xa0 : true;
        return second && tail(i + 1, 2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const bool second = c == 0xf0 ? next >= 0x90 : c == 0xf4 ? next < 0x90 : true;
        return second && tail(i + 1, 3) ? 4 : 0;
    }
    return 0;
}

// `name` with every control in it shown as '?': C0, DEL, C1, and any byte
// that does not begin a character as UTF-8 spells it, which a terminal
// might take for one. A journal's name comes from the request's attribute,
// which whoever may write the file may set.
std::string printable(std::string_view name)
{
    std::string shown;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = character_at(name, i);
        shown += n == 0 ? std::string_view("?") : name.substr(i, n);
        i += n == 0 ? 1 : n;
    }
    return shown;
}

// Prints a line about the request on standard error, named the way
// perror names: the name and a colon only when there is a name.
void say(const char* name, const char* path, const char* what)
{
    std::fprintf(stderr, "%s%s%s: %s\n", name, *name != '\0' ? ": " : "", path, what);
}

// Prints a failure as the table of failures says and gives the exit
// status.
int fail(const char* name, const char* path, const keytrim::Failure& failure)
{
    const char* text = keytrim::told(failure.kind).text;
    if (text == nullptr) {
        errno = failure.err;
        std::perror(name);
    } else if (const auto at = std::string_view(text).find("%s"); at != std::string_view::npos) {
        // The journal is beside the file: in the folder the path shows,
        // or, where a link led elsewhere, in the one the walk went to.
        const std::string_view whole = path;
        std::string journal(whole.substr(0, whole.rfind('/') + 1));
        if (!failure.folder.empty()) {
            journal = printable(failure.folder);
            if (!journal.ends_with('/'))
                journal += '/';
        }
        journal += printable(failure.journal);
        std::string line(text);
        say(name, path, line.replace(at, 2, journal).c_str());
    } else {
        say(name, path, text);
    }
    if (failure.unrestored)
        say(name, path, "could not restore the original content");
    return failure.err;
}

// Takes the run's lock on the request. Another program's lock is waited
// for a second unsaid, then ten in all: a spool of requests moves on past
// one that is kept locked.
keytrim::Fault lock(const char* name, const char* path, int fd) noexcept
{
    const auto locked = keytrim::lock_within(fd, std::chrono::seconds(1));
    if (!locked || *locked)
        return locked ? keytrim::Fault{} : keytrim::Fault{locked.failure()};
    say(name, path, "waiting for another program's lock on it");
    const auto later = keytrim::lock_within(fd, std::chrono::seconds(9));
    if (!later)
        return later.failure();
    if (!*later)
        return keytrim::failure_of(keytrim::Failure::Kind::locked);
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (const auto failure = keytrim::guard_standard_streams())
        return failure->err;  // there is nowhere to say so
    const char* name = argc > 0 ? argv[0] : "keytrim";
    if (argc != 2) {
        usage(name);
        return 1;
    }
    const char* path = argv[1];

    const auto folder = keytrim::Folder::of(path);
    if (!folder)
        return fail(name, path, folder.failure());
    auto file = keytrim::open_update(*folder);
    if (!file)
        return fail(name, path, file.failure());
    const int fd = file->get();
    if (const auto failure = lock(name, path, fd))
        return fail(name, path, *failure);
    const auto recovered = keytrim::recover(*folder, fd);
    if (!recovered)
        return fail(name, path, recovered.failure());

    const auto loaded = keytrim::load(fd);
    if (!loaded)
        return fail(name, path, loaded.failure());
    auto chunks = keytrim::Chunks::make(loaded->st);
    if (!chunks)
        return fail(name, path, chunks.failure());
    const auto surveyed = keytrim::survey(fd, *loaded, recovered->self, *chunks);
    if (!surveyed)
        return fail(name, path, surveyed.failure());
    if (!*surveyed) {
        std::puts("invalid SPKAC string... ABORT");
        return -1;
    }
    const keytrim::Repair& repair = **surveyed;

    if (repair.old_size() > 0) {  // else nothing changes, and nothing is written
        keytrim::Transaction change(*folder, fd, *loaded, repair, *chunks);
        if (const auto failure = change.store(recovered->attributes))
            return fail(name, path, *failure);
        if (const auto failure = change.rewrite())
            return fail(name, path, change.rollback(*failure));
        if (const auto failure = change.commit())
            return fail(name, path, *failure);
    }
    if (const auto failure = file->close())
        return fail(name, path, *failure);
    return 0;
}
