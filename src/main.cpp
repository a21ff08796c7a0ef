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
        // The journal's name comes from the file's attribute, which whoever
        // may write the file may set: no byte of it reaches a terminal as
        // a control.
        const std::string_view whole = path;
        std::string journal(whole.substr(0, whole.rfind('/') + 1));
        for (const char c : failure.journal)
            journal += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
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
