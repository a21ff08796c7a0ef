// Users and a group of the tests' own, for a test that acts as others: made
// in the test process's own mount namespace (see mounts.hpp), over copies
// of /etc/passwd and /etc/group, so that the machine's stay as they are.
#pragma once

#include <filesystem>
#include <string>

namespace users {

inline constexpr unsigned spool_group = 64100;  // kt-spool
inline constexpr unsigned member = 64101;       // kt-member, in kt-spool by a supplementary group
inline constexpr unsigned stranger = 64102;     // kt-stranger

// Makes the users and the group, the copies of the user database in `dir`:
// "", or why not. Once made, they stay for the rest of the process.
std::string make(const std::filesystem::path& dir);

}  // namespace users
