// Mounting file systems and media for the tests; see mounts.hpp.
#include "mounts.hpp"

#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mounts {

namespace fs = std::filesystem;

namespace {

// A mount point as /proc/self/mountinfo spells it, its space, tab, line
// feed and backslash written in octal, made plain.
std::string unescaped(const std::string& field)
{
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            plain += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            plain += field[i];
        }
    }
    return plain;
}

// The mounts of this namespace: their ids and where they are.
std::vector<std::pair<std::string, std::string>> table()
{
    std::vector<std::pair<std::string, std::string>> rows;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        if (fields >> id >> parent >> device >> root >> at)
            rows.emplace_back(id, unescaped(at));
    }
    return rows;
}

// The mount namespace of the process `pid` ("self" for this one), as
// /proc names it, or "" if it cannot be read.
std::string namespace_of(const std::string& pid)
{
    char name[64] = {};
    if (::readlink(("/proc/" + pid + "/ns/mnt").c_str(), name, sizeof name - 1) <= 0)
        return {};
    return name;
}

// The namespace the process left for its own, where the keeper may never
// kill what it finds. Held in a function: it is set while the tests'
// static objects are made, before those of this file may be.
std::string& left()
{
    static std::string name;
    return name;
}

bool within(const std::string& path, const std::string& dir)
{
    return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

// Whether the tests stand on the mount at `at`; see own_namespace.
bool stood_on(const std::string& at, const std::vector<std::string>& needed)
{
    for (const char* system : {"/proc", "/sys", "/dev"})
        if (within(at, system))
            return true;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return true;
    return std::ranges::any_of(needed, [&](const std::string& path) { return within(path, at); });
}

// The write end of the keeper's pipe: the test's folders go down it, one a
// line, and its end, when the process's last copy of it closes, tells the
// keeper the test is over.
int keeper = -1;

// What the keeper does when the test is over: lets go of every mount made
// since `before`, waits a moment for the processes left in the namespace
// (a FUSE daemon ends once its mount goes) and kills those that stay, then
// lets go of the loop devices attached to files in the test's folders.
[[noreturn]] void keep(int from, const std::set<std::string>& before)
{
    // Only in a namespace that is the test's alone: never the one it left,
    // nor the machine's.
    const std::string own = namespace_of("self");
    const bool alone = !own.empty() && own != left() && own != namespace_of("1");
    std::string dirs;
    char buf[4096];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            dirs.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> made;
    for (const auto& [id, at] : table())
        if (alone && !before.contains(id))
            made.push_back(at);
    std::ranges::sort(made, std::greater<>());  // a mount inside another first
    for (const auto& at : made)
        ::umount2(at.c_str(), MNT_DETACH);

    const auto others = [&] {
        std::vector<pid_t> pids;
        DIR* proc = alone ? ::opendir("/proc") : nullptr;
        while (const dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid > 0 && pid != ::getpid() && namespace_of(e->d_name) == own)
                pids.push_back(pid);
        }
        if (proc != nullptr)
            ::closedir(proc);
        return pids;
    };
    for (int waited = 0; waited < 50 && !others().empty(); ++waited)
        ::usleep(100000);
    for (const pid_t pid : others())
        ::kill(pid, SIGKILL);
    for (int waited = 0; waited < 20 && !others().empty(); ++waited)
        ::usleep(100000);

    std::vector<std::string> folders;
    std::istringstream lines(dirs);
    for (std::string dir; std::getline(lines, dir);)
        folders.push_back(dir);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream backing(e.path() / "loop" / "backing_file");
        std::string file;
        if (!std::getline(backing, file))
            continue;
        if (file.ends_with(" (deleted)"))
            file.erase(file.size() - 10);
        if (std::ranges::none_of(folders, [&](const std::string& d) { return within(file, d); }))
            continue;
        const int loop = ::open(("/dev/" + e.path().filename().string()).c_str(), O_RDONLY);
        if (loop >= 0) {
            ::ioctl(loop, LOOP_CLR_FD, 0);
            ::close(loop);
        }
    }
    ::_exit(0);
}

void start_keeper()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::set<std::string> before;
    for (const auto& [id, at] : table())
        before.insert(id);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // out of the test's process group, which a timeout kills
        ::close(fds[1]);
        keep(fds[0], before);
    }
    ::close(fds[0]);
    if (pid > 0)
        keeper = fds[1];
    else
        ::close(fds[1]);
}

}  // namespace

std::string own_namespace()
{
    const std::string parent = namespace_of("self");
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    // Nothing below is done but in a namespace of its own.
    if (const auto own = namespace_of("self"); own.empty() || own == parent)
        return "no mount namespace of its own: still in " + parent;
    left() = parent;
    // Where "/" is no mount point of its own (a chroot), its mounts cannot
    // be kept from the machine's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("its mounts cannot be kept from the machine's, \"/\" being no mount "
                           "point here (as in a chroot): ") +
               std::strerror(errno);
    std::vector<std::string> needed = {"/usr", "/etc", "/run", "/tmp", "/var/tmp"};
    std::error_code ec;
    for (const auto& path : {fs::temp_directory_path(ec), fs::current_path(ec),
                             fs::read_symlink("/proc/self/exe", ec)})
        if (const auto real = fs::weakly_canonical(path, ec); !ec && !real.empty())
            needed.push_back(real.string());
    std::vector<std::string> copied;
    for (const auto& [id, at] : table())
        if (!stood_on(at, needed))
            copied.push_back(at);
    std::ranges::sort(copied, std::greater<>());  // a mount inside another first
    for (const auto& at : copied)
        ::umount2(at.c_str(), MNT_DETACH);
    return {};
}

const std::string& apart()
{
    static const std::string why = [] {
        if (!test::is_root())
            return std::string("mounting needs root");
        std::string reason = own_namespace();
        if (reason.empty())
            start_keeper();
        return reason;
    }();
    return why;
}

std::vector<std::string> mounted()
{
    std::vector<std::string> at;
    for (auto& row : table())
        at.push_back(std::move(row.second));
    return at;
}

void keep_watch(const fs::path& dir)
{
    const std::string line = dir.string() + "\n";
    if (keeper >= 0)
        (void)!::write(keeper, line.data(), line.size());
}

std::pair<int, std::string> shell(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(("PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, std::strerror(errno)};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    return {::pclose(p), out};
}

Unmount::~Unmount()
{
    if (::umount2(at_.c_str(), 0) != 0)
        ::umount2(at_.c_str(), MNT_DETACH);
}

std::string mount_ramfs(const fs::path& at)
{
    if (!apart().empty())
        return apart();
    ::mkdir(at.c_str(), 0755);
    if (::mount("ramfs", at.c_str(), "ramfs", 0, nullptr) != 0)
        return std::string("cannot mount a ramfs here: ") + std::strerror(errno);
    return {};
}

std::string mount_tmpfs(const fs::path& at, const std::string& size)
{
    if (!apart().empty())
        return apart();
    ::mkdir(at.c_str(), 0755);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return {};
}

std::string make_image(const std::string& mkfs, const fs::path& image, const fs::path& at, int mib,
                       const std::string& mounter)
{
    if (!apart().empty())
        return apart();
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    for (const auto& needed : {tool, mounter})
        if (!needed.empty() && shell("command -v " + needed).first != 0)
            return "no " + needed + " here";
    test::write_file(image, "");
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) << 20);
    if (const auto [rc, out] = shell(mkfs + " " + image.string()); rc != 0)
        return tool + " failed: " + out;
    ::mkdir(at.c_str(), 0755);
    return {};
}

std::string mount_image(const std::string& mkfs, const fs::path& image, const fs::path& at, int mib)
{
    if (const auto why = make_image(mkfs, image, at, mib, ""); !why.empty())
        return why;
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (const auto [rc, out] = shell("mount -o loop " + image.string() + " " + at.string());
        rc != 0)
        return "cannot mount the image of " + tool + " here: " + out;
    return {};
}

std::string mount_btrfs(const fs::path& image, const fs::path& at)
{
    return mount_image("mkfs.btrfs -q", image, at, 120);
}

std::string make_removable(const Removable& fs, const fs::path& image, const fs::path& at, int mib)
{
    const std::string mount = fs.mount;
    if (const auto why = make_image(fs.mkfs, image, at, mib, mount.substr(0, mount.find(' ')));
        !why.empty())
        return why;
    return mount_removable(fs, image, at);
}

std::string loops_of(const fs::path& image)
{
    return shell("losetup -j " + image.string() + " -O NAME -n").second;
}

std::string mount_removable(const Removable& fs, const fs::path& image, const fs::path& at)
{
    std::string why;
    for (int tries = 0; tries < 25; ++tries) {
        if (tries > 0) {
            shell("for l in $(losetup -j " + image.string() +
                  " -O NAME -n); do losetup -d $l; done");
            ::usleep(200000);
        }
        std::string command = fs.mount;
        if (command.find("LOOP") != std::string::npos) {
            const auto [rc, loop] = shell("losetup -f --show " + image.string());
            if (rc != 0) {
                why = "no loop device: " + loop;
                continue;
            }
            command.replace(command.find("LOOP"), 4, loop.substr(0, loop.find('\n')));
        }
        if (command.find("IMAGE") != std::string::npos)
            command.replace(command.find("IMAGE"), 5, image.string());
        command.replace(command.find("AT"), 2, at.string());
        const auto [rc, out] = shell(command);
        if (rc == 0)
            return {};
        why = "cannot mount: " + out;
    }
    return why;
}

void unmount_removable(const fs::path& image, const fs::path& at)
{
    ::umount2(at.c_str(), 0);
    for (std::string loops = loops_of(image); !loops.empty();) {
        shell("losetup -d " + loops.substr(0, loops.find('\n')));
        loops.erase(0, std::min(loops.size(), loops.find('\n') + 1));
    }
}

std::string replug(const Removable& fs, const fs::path& image, const fs::path& at)
{
    unmount_removable(image, at);
    return mount_removable(fs, image, at);
}

Taken::Taken(const fs::path& spare, const fs::path& at, const std::string& loop, dev_t number)
    : at_(at)
{
    for (int tries = 0; tries < 10 && loop_.empty(); ++tries) {
        if (tries > 0)
            ::usleep(100000);
        const auto [rc, out] =
            shell("losetup --show " + (loop.empty() ? "-f" : loop) + " " + spare.string());
        if (rc == 0)
            loop_ = out.substr(0, out.find('\n'));
    }
    mounted_ = mount_tmpfs(at, "1m").empty();
    fs::path last = at;
    for (int more = 0; mounted_ && number != 0 && more < 64; ++more) {
        struct stat st {};
        if (::stat(last.c_str(), &st) != 0 || st.st_dev == number ||
            (major(st.st_dev) == major(number) && minor(st.st_dev) > minor(number)))
            break;
        last /= "next";
        if (!mount_tmpfs(last, "1m").empty())
            break;
    }
}

Taken::~Taken()
{
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
    if (!loop_.empty())
        shell("losetup -d " + loop_);
}

std::string move_to_another_device(const fs::path& image, const fs::path& at, const fs::path& dir,
                                   const std::function<std::string()>& mount,
                                   const std::function<void()>& unmount,
                                   std::vector<std::unique_ptr<Taken>>& taken)
{
    struct stat was {};
    if (::stat(at.c_str(), &was) != 0)
        return "stat " + at.string() + ": " + std::strerror(errno);
    fs::create_directories(dir);
    for (int tries = 0; tries < 5; ++tries) {
        const std::string loops = loops_of(image);
        unmount();
        for (int waited = 0; waited < 50 && !loops_of(image).empty(); ++waited)
            ::usleep(100000);
        if (!loops_of(image).empty())
            return "its loop device still attached 5 s after its unmount";
        const auto spare = dir / ("spare" + std::to_string(taken.size()));
        test::write_file(spare, "");
        fs::resize_file(spare, 1 << 20);
        taken.push_back(std::make_unique<Taken>(spare,
                                                dir / ("taken" + std::to_string(taken.size())),
                                                loops.substr(0, loops.find('\n')), was.st_dev));
        if (auto why = mount(); !why.empty())
            return why;
        struct stat now {};
        if (::stat(at.c_str(), &now) != 0)
            return "stat " + at.string() + ": " + std::strerror(errno);
        if (now.st_dev != was.st_dev)
            return {};
    }
    return "it kept its device number through five moves";
}

}  // namespace mounts
