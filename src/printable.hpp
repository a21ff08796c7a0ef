// A name as a terminal may be shown it: a journal's name comes from the
// request's attribute, which whoever may write the file may set.
#pragma once

#include <string>
#include <string_view>

namespace keytrim {

// `name` with every control in it shown as '?': C0, DEL, C1, and any byte
// that does not begin a character as UTF-8 spells it, which a terminal
// might take for one.
std::string printable(std::string_view name);

}  // namespace keytrim
