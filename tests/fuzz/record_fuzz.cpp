// libFuzzer target for the decoders of stored bytes: a record, a journal's
// header and a mark are read back from whatever a file or an attribute
// holds, which anyone who may write the request or its folder may set. On
// every input, each decoder accepts only what its encoder writes: bytes it
// takes are the encoding of what it read from them. A finding aborts.
#include "record.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto record = keytrim::decode(bytes))
        if (keytrim::encode(*record).bytes() != bytes)
            broken("a record decoded from bytes that its encoding is not");

    if (const auto journal = keytrim::decode_journal(bytes)) {
        if (journal->origin) {
            const auto header = keytrim::journal_header(journal->id, *journal->origin);
            if (std::string(header.data(), header.size()) + std::string(journal->record) != bytes)
                broken("a journal decoded from bytes that its header and record are not");
        } else if (bytes.substr(journal->record_at) != journal->record) {
            broken("an older journal's record not what follows its header");
        }
        if (!keytrim::could_be_journal(bytes))
            broken("a journal not taken for one that could be torn");
    }

    if (const auto mark = keytrim::decode_mark(bytes)) {
        if (keytrim::encode_mark(*mark) != bytes)
            broken("a mark decoded from bytes that its encoding is not");
        // Only a name that a run gives a journal: no path, no name of the
        // folder itself or of its parent.
        const auto name = mark->journal;
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
            name.size() > 255)
            broken("a mark naming something other than a file in the request's folder");
        // The journal's name for some request's name: the name and the
        // suffix, or the fresh form, whose digits are the start of an id.
        const auto suffix = keytrim::journal_suffix;
        bool known = false;
        if (name.size() > suffix.size() && name.ends_with(suffix))
            known = keytrim::journal_name(name.substr(0, name.size() - suffix.size())) == name;
        else if (name.size() > suffix.size() + 9) {
            const auto request = name.substr(0, name.size() - suffix.size() - 9);
            keytrim::Id id{};
            for (std::size_t k = 0; k < 4; ++k)
                id[k] = static_cast<unsigned char>(
                    std::stoul(std::string(name.substr(name.size() - 8 + 2 * k, 2)), nullptr, 16));
            known = keytrim::journal_name(request, &id) == name;
        }
        if (!known)
            broken("a mark naming what no run names a journal");
    }
    return 0;
}
