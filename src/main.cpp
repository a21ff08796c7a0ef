// keytrim FILE: repairs a certificate request in place by removing the
// whitespace from its SPKAC value, so that the value becomes one unbroken
// string followed by the file's final line feed. main only runs the steps
// in order and turns a failure into its message and exit status; the order
// of the steps that touch the disk is explained in docs/DESIGN.md.
#include "io.hpp"
#include "printable.hpp"
#include "run.hpp"
#include "transaction.hpp"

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
    } else if (failure.kind == keytrim::Failure::Kind::no_room) {
        const std::string figures = std::to_string(failure.free) + " bytes free, " +
                                    std::to_string(failure.needed) + " needed; nothing written";
        std::string line(text);
        say(name, path, line.replace(line.find("%s"), 2, figures).c_str());
    } else if (const auto at = std::string_view(text).find("%s"); at != std::string_view::npos) {
        std::string line(text);
        line.replace(at, 2, keytrim::journal_path(path, failure.folder, failure.journal));
        if (const auto owner = line.find("%u"); owner != std::string::npos)
            line.replace(owner, 2, keytrim::printable(failure.owner));
        say(name, path, line.c_str());
    } else {
        say(name, path, text);
    }
    if (failure.unrestored && failure.record_kept)
        say(name, path,
            "could not restore the original content; its undo record is kept: run keytrim on it "
            "again, once its medium is back if it went away, to put it right");
    else if (failure.unrestored)
        say(name, path, "could not restore the original content");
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

    auto request = keytrim::InHand::take(path, [&](keytrim::Waiting what) {
        say(name, path,
            what == keytrim::Waiting::run ? "waiting for another run of keytrim on it"
                                          : "waiting for another program's lock on it");
    });
    if (!request)
        return fail(name, path, request.failure());
    if (!request->repair) {
        std::puts("invalid SPKAC string... ABORT");
        return -1;
    }
    if (request->repair->old_size() > 0) {  // else nothing changes, and nothing is written
        keytrim::Transaction change(request->folder, request->file.get(), request->loaded,
                                    *request->repair, request->chunks);
        if (const auto failure = change.store(request->recovered.attributes))
            return fail(name, path, *failure);
        if (const auto failure = change.rewrite())
            return fail(name, path, change.rollback(*failure));
        if (const auto failure = change.commit())
            return fail(name, path, *failure);
    }
    if (const auto failure = request->file.close())
        return fail(name, path, *failure);
    return 0;
}
