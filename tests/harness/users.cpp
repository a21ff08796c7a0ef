// The tests' own users; see users.hpp.
#include "users.hpp"

#include "mounts.hpp"
#include "support.hpp"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>

namespace users {

std::string make(const std::filesystem::path& dir)
{
    if (!test::is_root())
        return "as root only, to act as other users";
    if (const passwd* made = ::getpwuid(member);
        made != nullptr && std::string(made->pw_name) == "kt-member")
        return "";  // made by an earlier test of this process
    for (const unsigned id : {spool_group, member, stranger})
        if (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr)
            return "the id " + std::to_string(id) + " is taken here";
    if (!mounts::apart().empty())
        return mounts::apart();
    const auto copy = [&](const char* of, const std::string& more) -> std::string {
        const auto to = dir / std::filesystem::path(of).filename();
        test::write_file(to, test::read_file(of) + more);
        std::filesystem::permissions(to, static_cast<std::filesystem::perms>(0644));
        if (::mount(to.c_str(), of, nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind a copy over ") + of + ": " + std::strerror(errno);
        return "";
    };
    if (auto why = copy("/etc/passwd",
                        "kt-member:x:64101:64101::/nonexistent:/usr/sbin/nologin\n"
                        "kt-stranger:x:64102:64102::/nonexistent:/usr/sbin/nologin\n");
        !why.empty())
        return why;
    return copy("/etc/group",
                "kt-spool:x:64100:kt-member\nkt-member:x:64101:\nkt-stranger:x:64102:\n");
}

}  // namespace users
