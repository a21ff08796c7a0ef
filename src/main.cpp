// keytrim FILE: repairs a certificate request in place by removing the
// whitespace from its SPKAC value, so that the value becomes one unbroken
// string followed by the file's final line feed. main only runs the steps
// in order and turns a failure into its message and exit status; the order
// of the steps that touch the disk is explained in docs/DESIGN.md.
#include "core.hpp"
#include "io.hpp"
#include "request.hpp"
#include "rewrite.hpp"
#include "undo.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void usage(const char* name)
{
    std::printf("%s: usage:\n", name);
    std::printf("%s sign-in_file\n", name);
}

// `name` with every control in it shown as '?': C0 and DEL, C1 as UTF-8
// spells it, and any byte that is not part of a UTF-8 character, which a
// terminal might take for C1. A journal's name comes from the request's
// attribute, which whoever may write the file may set.
std::string printable(std::string_view name)
{
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t tail = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
        const bool whole =
            tail > 0 && i + tail < name.size() &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        name.begin() + static_cast<std::ptrdiff_t>(i + 1 + tail),
                        [](char b) { return (static_cast<unsigned char>(b) & 0xc0) == 0x80; });
        const bool c1 = c == 0xc2 && whole && static_cast<unsigned char>(name[i + 1]) < 0xa0;
        if (c >= 0x20 && c < 0x7f) {
            shown += name[i];
        } else if (whole && !c1 && c < 0xf5) {
            shown.append(name.substr(i, tail + 1));
            i += tail;
        } else {
            shown += '?';
            i += c1 ? 1 : 0;
        }
    }
    return shown;
}

// Prints a failure the way perror does (the name and a colon only when
// there is a name) and gives the exit status.
int fail(const char* name, const char* path, const keytrim::Failure& failure)
{
    using Kind = keytrim::Failure::Kind;
    const char* colon = *name != '\0' ? ": " : "";
    if (failure.kind == Kind::not_regular) {
        std::fprintf(stderr, "%s%s%s: not a regular file\n", name, colon, path);
    } else if (failure.kind == Kind::changed) {
        std::fprintf(stderr, "%s%s%s: changed while being repaired\n", name, colon, path);
    } else if (failure.kind == Kind::journal_missing || failure.kind == Kind::journal_unreadable) {
        const std::string_view whole = path;
        const std::string journal = std::string(whole.substr(0, whole.rfind('/') + 1)) +
                                    printable(failure.journal);
        std::fprintf(stderr, "%s%s%s: an interrupted repair needs its journal %s, which %s\n", name,
                     colon, path, journal.c_str(),
                     failure.kind == Kind::journal_missing
                         ? "is missing or not its own; run keytrim through the name that repair "
                           "was given"
                         : "this user may not read; run keytrim as the user who ran it");
    } else {
        errno = failure.err;
        std::perror(name);
    }
    if (failure.unrestored)
        std::fprintf(stderr, "%s%s%s: could not restore the original content\n", name, colon, path);
    return failure.err;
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
    if (const auto failure = keytrim::examine(*folder))
        return fail(name, path, *failure);
    auto file = keytrim::open_update(*folder);
    if (!file)
        return fail(name, path, file.failure());
    const int fd = file->get();
    if (const auto failure = keytrim::lock(fd))
        return fail(name, path, *failure);
    if (const auto failure = keytrim::recover(*folder, fd))
        return fail(name, path, *failure);

    const auto loaded = keytrim::load(fd);
    if (!loaded)
        return fail(name, path, loaded.failure());
    const auto text = loaded->text.view();

    const auto value = keytrim::locate(text);
    if (!value) {
        std::puts("invalid SPKAC string... ABORT");
        return -1;
    }
    auto cleaned = keytrim::Bytes::allocate(text.size() - *value);
    if (!cleaned)
        return fail(name, path, cleaned.failure());
    const keytrim::Change change = keytrim::plan(text, *value, cleaned->span());

    if (!change.old.empty()) {  // else nothing changes, and nothing is written
        if (const auto failure = keytrim::ready(fd, *loaded, change, keytrim::record_size(change)))
            return fail(name, path, *failure);
        const keytrim::HeldSignals held;
        auto undo = keytrim::store(*folder, fd, *loaded, change);
        if (!undo)
            return fail(name, path, undo.failure());
        if (const auto failure = keytrim::rewrite(fd, change, undo->guard())) {
            // Put back as it was, the file needs its record no more. Should
            // dropping it fail too, the record left fits the old file: the
            // next run puts back nothing and removes it. The rewrite's
            // failure is the one to tell.
            if (!failure->unrestored)
                static_cast<void>(undo->drop());
            return fail(name, path, *failure);
        }
        if (const auto failure = undo->drop())
            return fail(name, path, *failure);
    }
    if (const auto failure = file->close())
        return fail(name, path, *failure);
    return 0;
}
