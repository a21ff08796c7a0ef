// A name as a terminal may be shown it: a journal's name comes from the
// request's attribute, which whoever may write the file may set; and a
// journal's path as a message shows it.
#pragma once

#include <string>
#include <string_view>

namespace keytrim {

// `name` with every control in it shown as '?': C0, DEL, C1, and any byte
// that does not begin a character as UTF-8 spells it, which a terminal
// might take for one.
std::string printable(std::string_view name);

// A journal's path as a message shows it: beside the request, in the
// folder that `path`, the request's path as given, shows; or, where a link
// led elsewhere, in `folder`, the one the walk went to, as it was shown.
// Both names the walk took are shown printable.
std::string journal_path(std::string_view path, std::string_view folder, std::string_view journal);

}  // namespace keytrim
