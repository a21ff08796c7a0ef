// Names made fit for a terminal, by RFC 3629's table of UTF-8, and a
// journal's path made of them.
#include "printable.hpp"

namespace keytrim {
namespace {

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

}  // namespace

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

std::string journal_path(std::string_view path, std::string_view folder, std::string_view journal)
{
    std::string shown(path.substr(0, path.rfind('/') + 1));
    if (!folder.empty()) {
        shown = printable(folder);
        if (!shown.ends_with('/'))
            shown += '/';
    }
    return shown + printable(journal);
}

}  // namespace keytrim
