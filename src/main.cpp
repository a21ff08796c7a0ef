// keytrim FILE: repairs a certificate request in place by removing the
// whitespace from its SPKAC value, so that the value becomes one unbroken
// string followed by the file's final line feed. main only runs the steps
// in order and turns a failure into its message and exit status.
#include "core.hpp"
#include "file.hpp"

#include <cerrno>
#include <cstdio>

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
    const char* colon = *name != '\0' ? ": " : "";
    if (failure.kind == keytrim::Failure::Kind::not_regular) {
        std::fprintf(stderr, "%s%s%s: not a regular file\n", name, colon, path);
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
    const char* name = argc > 0 ? argv[0] : "keytrim";
    if (argc != 2) {
        usage(name);
        return 1;
    }
    const char* path = argv[1];

    auto file = keytrim::open_update(path);
    if (!file)
        return fail(name, path, file.failure());

    const auto text = keytrim::load(file->get());
    if (!text)
        return fail(name, path, text.failure());

    const auto value = keytrim::locate(text->view());
    if (!value) {
        std::puts("invalid SPKAC string... ABORT");
        return -1;
    }
    const std::size_t head_len = *value;

    // Only the bytes from the first removed one on change. The cleaned ones
    // go to a buffer of their own, so that the text keeps the old ones to
    // put back should the rewrite fail.
    const std::size_t first = head_len + keytrim::first_change(text->view().substr(head_len));
    const auto old = text->view().substr(first);
    auto cleaned = keytrim::allocate(old.size());
    if (!cleaned)
        return fail(name, path, cleaned.failure());
    const auto fresh = cleaned->view().substr(0, keytrim::clean(old, cleaned->span()));

    if (const auto failure = keytrim::rewrite(file->get(), static_cast<off_t>(first), fresh, old))
        return fail(name, path, *failure);
    if (const auto failure = file->close())
        return fail(name, path, *failure);
    return 0;
}
