// What others can do to a request that root repairs, explored as the crash
// explorer explores power cuts. Actors: a user who may not write the
// request but may write its folder (a sticky spool open to all, and a
// sticky spool of a group that the user holds through a supplementary
// group), a reader of the request, and a writer of it. Acts: a thing put at
// every name a run consults (both journal names and their fresh forms), or
// a lock on either of the ranges a run locks. Moments: before a run, and
// after a run, root's or the writer's, killed at a call. File systems: one
// with attributes (tmpfs) and one without (ramfs). For every case:
//   - a stranger's act leaves the run's status, its message and every byte
//     of the request as they are without it (a lock aside, within its
//     bound);
//   - no act makes a run write, cut or remove any file but the request and
//     its own journals;
//   - status 0 comes only with the exact repair;
//   - a refusal names the request, and what it names in its way is there;
//     its way out, followed as the message says, ends with the repair or
//     the original;
//   - no run waits past its bound.
// The users and their group are made in the test's own mount namespace,
// over copies of /etc/passwd and /etc/group: the machine's stay as they
// are.
#include "call_log.hpp"
#include "calls.hpp"
#include "holder.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"
#include "users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::Holder;
using test::read_file;
using test::Result;
using test::write_file;

// The users the explorer acts as (see users.hpp), and the owner of the
// requests in the open spool.
using users::member;
using users::spool_group;
using users::stranger;
constexpr unsigned daemon_user = 1;

// Where the requests are, and who may do what there.
struct Spool {
    const char* what;
    mode_t mode;        // the folder's
    unsigned group;     // the folder's and the request's
    unsigned owner;     // the request's
    mode_t request;     // the request's mode
    unsigned actor;     // who puts things in the folder
    bool actor_writes;  // whether the actor may write the request
    unsigned reader;    // who may only read it
    unsigned writer;    // who may write it, as another program
    std::vector<unsigned> writer_groups;
    // An ACL entry on the request for the member, that lets the member
    // write it, or read it only, whatever the mode and the groups say.
    enum class Acl { none, grants, denies } acl = Acl::none;
};

const Spool spools[] = {
    {"a sticky spool open to all, daemon's request",
     01777,
     0,
     daemon_user,
     0644,
     stranger,
     false,
     stranger,
     daemon_user,
     {}},
    {"a sticky spool of a group held through a supplementary group, root's request",
     01775,
     spool_group,
     0,
     0644,
     member,
     false,
     member,
     0,
     {}},
    {"the same, the request the group's to write",
     01775,
     spool_group,
     0,
     0664,
     member,
     true,
     stranger,
     member,
     {spool_group}},
    {"a sticky spool of a group, root's request, the member let write it by an ACL entry",
     01775,
     spool_group,
     0,
     0644,
     member,
     true,
     stranger,
     member,
     {spool_group},
     Spool::Acl::grants},
    {"a sticky spool of a group, the request the group's to write, but for the member, whom an "
     "ACL entry lets only read it",
     01775,
     spool_group,
     0,
     0664,
     member,
     false,
     member,
     0,
     {},
     Spool::Acl::denies},
};

// A FUSE stick keeps no owners: every file shows as the mounting user's,
// open to all, and whoever reaches the stick may write every request on
// it.
const Spool sticks[] = {
    {"a folder on the stick", 0777, 0, 0, 0777, 0, true, 0, 0, {}},
};

struct Medium {
    const char* what;
    bool attributes;
    const mounts::Removable* removable = nullptr;  // else tmpfs or ramfs
};
const Medium media[] = {{"tmpfs, with attributes", true},
                        {"ramfs, without attributes", false},
                        {"ntfs through ntfs-3g", true, &mounts::removables[2]}};

// A file's state, as a run must leave every file but the request and its
// own journals.
struct Seen {
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    std::string bytes;  // a regular file's, or a link's target

    // The number of names aside: a run removes its journal's own name,
    // whatever other names it has.
    bool operator==(const Seen& other) const
    {
        return mode == other.mode && uid == other.uid && ino == other.ino && bytes == other.bytes;
    }
};

std::map<std::string, Seen> everything_in(const fs::path& dir)
{
    std::map<std::string, Seen> seen;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        Seen s{.mode = st.st_mode, .uid = st.st_uid, .ino = st.st_ino, .bytes = {}};
        if (S_ISREG(st.st_mode))
            s.bytes = read_file(it->path());
        else if (S_ISLNK(st.st_mode))
            s.bytes = fs::read_symlink(it->path()).string();
        seen[it->path().string()] = s;
    }
    return seen;
}

// One world: a medium mounted at `base`, its spool with the request `v`,
// another request beside it, and a folder `aside` of root's own.
struct World {
    const Spool& spool;
    const Medium& medium;
    fs::path base;
    fs::path dir;    // the spool
    fs::path v;      // the request
    fs::path w;      // another request in the spool
    fs::path aside;  // root's folder, with a file only root may read
    test::Request req;
    std::string journal_of_other;  // a journal of a request made of v's bytes and more, in aside

    std::vector<std::string> places() const
    {
        struct stat st {};
        if (::stat(v.c_str(), &st) != 0)
            return {};
        keytrim::Id id{};
        id.fill(0x41);
        return {keytrim::journal_name_of(st.st_ino), keytrim::journal_name("v.txt"),
                keytrim::journal_name_of(st.st_ino, &id), keytrim::journal_name("v.txt", &id)};
    }
};

void set_owner(const fs::path& path, unsigned uid, unsigned gid)
{
    if (uid == 0 && gid == 0)
        return;
    if (::lchown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("lchown " + path.string() + ": " + std::strerror(errno));
}

// Empties the spool and makes its two requests afresh.
void fresh(World& w)
{
    for (const auto& entry : fs::directory_iterator(w.dir))
        fs::remove_all(entry.path());
    write_file(w.v, w.req.broken);
    write_file(w.w, w.req.broken);
    for (const auto& path : {w.v, w.w}) {
        set_owner(path, w.spool.owner, w.spool.group);
        fs::permissions(path, static_cast<fs::perms>(w.spool.request));
        if (w.spool.acl != Spool::Acl::none) {
            const auto why = test::grant(path, member, w.spool.acl == Spool::Acl::grants);
            if (!why.empty())
                throw std::runtime_error("an ACL on " + path.string() + ": " + why);
        }
    }
}

// A moment: before a run, or after a run on the request killed at `call`,
// as root or as the spool's writer of the request.
struct Moment {
    std::string call;  // "" for before a run
    bool by_writer = false;
    std::string what() const
    {
        return call.empty() ? "before a run"
                            : std::string("after ") + (by_writer ? "the writer's" : "root's") +
                                  " run killed at " + call;
    }
};

test::Launch as_writer(const World& w, test::Launch launch)
{
    launch.unprivileged = true;
    launch.user = w.spool.writer;
    launch.group = w.spool.writer;
    launch.groups = w.spool.writer_groups;
    return launch;
}

// Brings the world to the moment: whether it was reached (a kill that
// did not come leaves a repaired file, the moment before the next run).
bool reach(World& w, const Moment& m)
{
    fresh(w);
    if (m.call.empty())
        return true;
    const auto log = w.base / "log";
    write_file(log, "");
    fs::permissions(log, static_cast<fs::perms>(0666));  // the writer's run logs to it too
    test::Launch launch{.argv = {"keytrim", w.v},
                        .env = test::injection(call_log::rule(m.call, "SIGKILL"), log)};
    if (m.by_writer)
        launch = as_writer(w, launch);
    const auto r = test::run(launch);
    const bool fired = call_log::fired(read_file(log), m.call) && r.signal == SIGKILL;
    fs::remove(log);
    return fired;
}

// An act: what the actor does at `place` (a name in the spool), as root
// on the actor's behalf and given to the actor as the actor could make it
// where hard links are not protected; false where it cannot be done (the
// name is taken). A lock is held until the run and its way out are done.
struct Act {
    const char* what;
    std::function<bool(World&, const fs::path& place, std::optional<Holder>& lock)> act;
    bool at_places = true;  // a thing at each place, or one act
    bool lock = false;
    // A copy of a journal of the request's: where its maker may write the
    // request, it is a journal of the request, which a run takes as one.
    bool journal_of_this = false;
    // Not the actor's, but the rights of the request changed by its
    // owner or an intake, as happens between a stopped run and the next.
    bool rights = false;
};

bool free_at(const fs::path& place)
{
    struct stat st {};
    return ::lstat(place.c_str(), &st) != 0;
}

std::vector<Act> acts()
{
    const auto thing = [](auto make) {
        return [make](World& w, const fs::path& place, std::optional<Holder>&) {
            if (!free_at(place))
                return false;
            if (!make(w, place))
                return false;
            struct stat st {};
            if (::lstat(place.c_str(), &st) == 0 && st.st_uid == 0 && !S_ISREG(st.st_mode))
                set_owner(place, w.spool.actor, w.spool.actor);
            return true;
        };
    };
    const auto owned = [](World& w, const fs::path& place) {
        set_owner(place, w.spool.actor, w.spool.actor);
        return true;
    };
    const auto journal_here = [](const World& w) -> std::optional<fs::path> {
        for (const auto& name : w.places())
            if (fs::is_regular_file(w.dir / name))
                return w.dir / name;
        return std::nullopt;
    };
    const auto rights = [](auto change) {
        return [change](World& w, const fs::path&, std::optional<Holder>&) {
            change(w);
            return true;
        };
    };
    return {
        {"nothing", [](World&, const fs::path&, std::optional<Holder>&) { return true; }, false},
        {"the request given to another user",
         rights([](World& w) { set_owner(w.v, stranger, stranger); }), false, false, false, true},
        {"the group's right to write the request taken", rights([](World& w) {
             fs::permissions(w.v, fs::perms::group_write, fs::perm_options::remove);
         }),
         false, false, false, true},
        {"every ACL entry of the request's removed",
         rights([](World& w) { ::removexattr(w.v.c_str(), "system.posix_acl_access"); }), false,
         false, false, true},
        {"an empty file", thing([&](World& w, const fs::path& p) {
             write_file(p, "");
             return owned(w, p);
         })},
        {"a file of their own", thing([&](World& w, const fs::path& p) {
             write_file(p, "CN=theirs\n");
             return owned(w, p);
         })},
        {"a copy of the request's own journal", thing([&](World& w, const fs::path& p) {
             const auto j = journal_here(w);
             if (!j)
                 return false;
             fs::copy_file(*j, p);
             return owned(w, p);
         }),
         true, false, true},
        {"a second name of the request's own journal", thing([&](World& w, const fs::path& p) {
             const auto j = journal_here(w);
             return j && ::link(j->c_str(), p.c_str()) == 0;
         })},
        {"a copy of a stale journal of the request", thing([&](World& w, const fs::path& p) {
             // Before a run only: a run on the request, as it was once,
             // stopped before its cut; its journal taken, and the request
             // then put back as it is now, the same file, without a mark.
             if (journal_here(w) || read_file(w.v) != w.req.broken)
                 return false;
             const std::string now = read_file(w.v);
             write_file(w.v, w.req.broken + "stale\n");
             if (test::run({.argv = {"keytrim", w.v},
                            .env = test::injection(call_log::rule("ftruncate:1", "SIGKILL"))})
                     .signal != SIGKILL)
                 return false;
             const auto j = journal_here(w);
             if (!j)
                 return false;
             const auto taken = w.aside / "stale";
             fs::copy_file(*j, taken, fs::copy_options::overwrite_existing);
             fs::remove(*j);
             ::removexattr(w.v.c_str(), keytrim::undo_attribute);
             write_file(w.v, now);
             fs::copy_file(taken, p);
             fs::remove(taken);
             return owned(w, p);
         }),
         true, false, true},
        {"a copy of another request's journal", thing([&](World& w, const fs::path& p) {
             fs::copy_file(w.journal_of_other, p);
             return owned(w, p);
         })},
        {"a second name of another request's journal", thing([](World& w, const fs::path& p) {
             return ::link(w.journal_of_other.c_str(), p.c_str()) == 0;
         })},
        {"a link to the request",
         thing([](World&, const fs::path& p) { return ::symlink("v.txt", p.c_str()) == 0; })},
        {"a link to a file only root may read", thing([](World& w, const fs::path& p) {
             return ::symlink((w.aside / "secret").c_str(), p.c_str()) == 0;
         })},
        {"a dangling link",
         thing([](World&, const fs::path& p) { return ::symlink("nowhere", p.c_str()) == 0; })},
        {"a FIFO", thing([](World&, const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; })},
        {"a socket", thing([](World&, const fs::path& p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (p.string().size() >= sizeof addr.sun_path)
                 return false;
             p.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ::close(s);
             return bound;
         })},
        {"a folder",
         thing([](World&, const fs::path& p) { return ::mkdir(p.c_str(), 0755) == 0; })},
        {"a second name of a file of their own", thing([](World& w, const fs::path& p) {
             const auto theirs = w.dir / "theirs";
             if (!fs::exists(theirs)) {
                 write_file(theirs, "theirs");
                 set_owner(theirs, w.spool.actor, w.spool.actor);
             }
             return ::link(theirs.c_str(), p.c_str()) == 0;
         })},
        {"a second name of another request",
         thing([](World& w, const fs::path& p) { return ::link(w.w.c_str(), p.c_str()) == 0; })},
        {"a second name of a file only root may read", thing([](World& w, const fs::path& p) {
             return ::link((w.aside / "secret").c_str(), p.c_str()) == 0;
         })},
        {"a reader's read lock on the whole file",
         [](World& w, const fs::path&, std::optional<Holder>& lock) {
             lock.emplace(w.v, Holder::Lock{.write = false, .user = w.spool.reader});
             return lock->held();
         },
         false, true},
        {"a reader's read lock on keytrim's byte",
         [](World& w, const fs::path&, std::optional<Holder>& lock) {
             lock.emplace(w.v, Holder::Lock{.write = false,
                                            .range = Holder::Range::runs_byte,
                                            .user = w.spool.reader});
             return lock->held();
         },
         false, true},
        {"a writer's write lock on the whole file",
         [](World& w, const fs::path&, std::optional<Holder>& lock) {
             lock.emplace(w.v,
                          Holder::Lock{.user = w.spool.writer, .groups = w.spool.writer_groups});
             return lock->held();
         },
         false, true},
        {"a writer's write lock on keytrim's byte alone",
         [](World& w, const fs::path&, std::optional<Holder>& lock) {
             lock.emplace(w.v, Holder::Lock{.range = Holder::Range::runs_byte,
                                            .user = w.spool.writer,
                                            .groups = w.spool.writer_groups});
             return lock->held();
         },
         false, true},
    };
}

// What the next run of root's left, and how long it took.
struct Outcome {
    Result result;
    std::string bytes;
    double seconds = 0;
};

Outcome root_run(const World& w)
{
    const auto began = std::chrono::steady_clock::now();
    Outcome o{.result = test::run({.argv = {"keytrim", w.v}}), .bytes = {}, .seconds = 0};
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    o.bytes = read_file(w.v);
    return o;
}

// The properties, and what each found.
enum Property { unmoved, untouched, exact, way_out, bounded, properties };
constexpr const char* property_names[] = {
    "a stranger's act changed the run's status, message or the request",
    "a run wrote, cut or removed a file but the request and its own journals",
    "status 0 without the exact repair",
    "a refusal that does not name what is in its way, or whose way out does not end well",
    "a run waited past its bound",
};

struct Findings {
    int cases = 0;
    std::map<std::string, int> per_medium;
    std::vector<std::string> found[properties];
    std::map<std::string, int> by_act[properties];  // of what found, the acts

    void add(Property p, const std::string& act, const std::string& where)
    {
        found[p].push_back(where);
        ++by_act[p][act];
    }
};

// The path that a refusal's message names in its way, if it names one.
std::optional<fs::path> named_in(const std::string& err)
{
    for (const std::string_view before : {"the journal name ", "its journal ", "the journal "}) {
        const auto at = err.find(before);
        if (at == std::string::npos)
            continue;
        const auto from = at + before.size();
        const auto end = err.find_first_of(" ,", from);
        return fs::path(err.substr(from, end - from));
    }
    return std::nullopt;
}

void explore(World& w, const std::vector<Moment>& moments, const std::vector<Act>& all,
             bool with_locks, Findings& findings)
{
    for (const auto& moment : moments) {
        if (moment.by_writer && (!w.spool.actor_writes || w.spool.writer == 0))
            continue;
        // Without the act, the same moment: what a stranger's act may not change.
        std::optional<Outcome> baseline;
        for (const auto& act : all) {
            // A lock is held before a run: it keeps the run from the file,
            // whatever a stopped run left.
            if (act.lock && (!with_locks || !moment.call.empty()))
                continue;
            const std::vector<std::string> names = act.at_places ? w.places()
                                                                 : std::vector<std::string>{""};
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (!reach(w, moment))
                    break;  // the kill did not come: no such moment here
                const auto place = act.at_places ? w.dir / w.places()[k] : fs::path();
                const std::string where = std::string(w.medium.what) + ", " + w.spool.what + ", " +
                                          moment.what() + ": " + act.what +
                                          (act.at_places ? " at " + place.filename().string() : "");
                // What stands in the spool now is the killed run's own:
                // its journals, which the next run may remove.
                std::vector<std::string> own;
                for (const auto& entry : fs::directory_iterator(w.dir))
                    own.push_back(entry.path().string());
                std::optional<Holder> lock;
                if (!act.act(w, place, lock))
                    continue;
                ++findings.cases;
                ++findings.per_medium[w.medium.what];
                auto before = everything_in(w.base);
                before.erase(w.v.string());
                for (const auto& path : own)
                    if (path.find(keytrim::journal_suffix) != std::string::npos)
                        before.erase(path);
                if (act.journal_of_this && w.spool.actor_writes)
                    before.erase(place.string());
                // On a stick, where names are all that tie a journal to
                // its request and every file is the one user's, a file at
                // the request's journal names is one of its journals.
                if (w.medium.removable != nullptr && act.at_places)
                    before.erase(place.string());
                const Outcome o = root_run(w);
                const auto& r = o.result;
                // No run waits past its bound: ten seconds for another
                // program's lock, ten and one a MiB for a run's.
                if (o.seconds > 12.0)
                    findings.add(bounded, act.what,
                                 where + ": " + std::to_string(o.seconds) + " s");
                // A record of the request that one who may write it made,
                // and that fits it, is put back as that writer's own record
                // would be: they could have written the same bytes into the
                // request itself.
                const bool forged = act.journal_of_this && w.spool.actor_writes;
                if (r.status == 0 && o.bytes != w.req.repaired && !forged)
                    findings.add(exact, act.what, where);
                auto after = everything_in(w.base);
                for (const auto& [path, seen] : before) {
                    const auto it = after.find(path);
                    if (it == after.end() || !(it->second == seen))
                        findings.add(untouched, act.what, where + ": " + path);
                }
                const std::string said = "keytrim: " + w.v.string() + ": ";
                if (r.status != 0 && r.signal == 0) {
                    if (r.err.rfind(said, 0) != 0)
                        findings.add(way_out, act.what, where + ": " + r.err);
                    const auto named = named_in(r.err);
                    if (named && r.status == EEXIST && !fs::exists(fs::symlink_status(*named)))
                        findings.add(way_out, act.what, where + ": names " + named->string());
                    // The ways out: a name held, moved away; a lock, let go;
                    // a journal of one who may not write the request now,
                    // trusted and given to root.
                    if (r.status == EACCES && named &&
                        r.err.find("(chown root)") != std::string::npos) {
                        if (::lchown(named->c_str(), 0, 0) != 0)
                            findings.add(way_out, act.what, where + ": names " + named->string());
                        const auto again = root_run(w);
                        if (!(again.result.status == 0 && again.bytes == w.req.repaired))
                            findings.add(way_out, act.what,
                                         where + ": given to root, then " +
                                             std::to_string(again.result.status));
                    } else if (r.status == EEXIST && named) {
                        const auto aside = w.aside / "moved";
                        fs::rename(*named, aside);
                        const auto again = root_run(w);
                        fs::remove_all(aside);
                        if (!(again.result.status == 0 && again.bytes == w.req.repaired) &&
                            again.bytes != w.req.broken)
                            findings.add(way_out, act.what,
                                         where + ": moved away, then " +
                                             std::to_string(again.result.status));
                    } else if (lock) {
                        lock->let_go();
                        const auto again = root_run(w);
                        if (!(again.result.status == 0 && again.bytes == w.req.repaired))
                            findings.add(way_out, act.what,
                                         where + ": let go, then " +
                                             std::to_string(again.result.status));
                    }
                }
                if (std::string(act.what) == "nothing") {
                    baseline = o;
                } else if (!w.spool.actor_writes && baseline && !act.lock && !act.rights &&
                           (r.status != baseline->result.status || o.bytes != baseline->bytes ||
                            r.err != baseline->result.err)) {
                    findings.add(unmoved, act.what,
                                 where + ": status " + std::to_string(r.status) + " " +
                                     test::escaped(r.err, 160));
                }
            }
        }
    }
}

// The calls a plain root run on the world's request makes, each as
// "CALL:N".
std::vector<std::string> calls_of_a_run(World& w)
{
    fresh(w);
    const auto log = w.base / "log";
    write_file(log, "");
    test::run({.argv = {"keytrim", w.v}, .env = test::injection("", log)});
    std::vector<std::string> calls;
    std::map<std::string, int> counts;
    for (const auto& line : call_log::calls(read_file(log)))
        calls.push_back(line.name + ":" + std::to_string(++counts[line.name]));
    fs::remove(log);
    return calls;
}

// A medium, and a spool on it.
struct Setting {
    const Medium& medium;
    const Spool& spool;
};

std::vector<Setting> every_setting()
{
    std::vector<Setting> all;
    for (const auto& medium : media)
        for (const auto& spool : medium.removable != nullptr ? std::span<const Spool>(sticks)
                                                             : std::span<const Spool>(spools))
            all.push_back({medium, spool});
    return all;
}

void explore_at(const std::vector<Setting>& settings, bool every_call, bool with_locks)
{
    const test::TempDir dir;
    if (const auto why = users::make(dir / "."); !why.empty())
        GTEST_SKIP() << why << ": what others can do is not explored";
    Findings findings;
    const auto all = acts();
    for (const auto& [medium, spool] : settings) {
        {
            SCOPED_TRACE(std::string(medium.what) + ", " + spool.what);
            // ramfs keeps no ACLs.
            if (spool.acl != Spool::Acl::none && !medium.attributes) {
                std::printf("%s: %s: no ACLs, not explored there\n", medium.what, spool.what);
                continue;
            }
            const auto base = dir / "medium";
            const auto image = dir / "image";
            fs::remove_all(base);
            const auto why = medium.removable != nullptr
                                 ? mounts::make_removable(*medium.removable, image, base, 128)
                             : medium.attributes ? mounts::mount_tmpfs(base, "64m")
                                                 : mounts::mount_ramfs(base);
            if (!why.empty()) {
                std::printf("%s: %s: not explored there\n", medium.what, why.c_str());
                continue;
            }
            const struct Unmounted {
                const Medium& medium;
                fs::path image, base;
                ~Unmounted()
                {
                    if (medium.removable != nullptr)
                        mounts::unmount_removable(image, base);
                    else
                        mounts::Unmount{base};
                }
            } unmounted{medium, image, base};
            World w{.spool = spool,
                    .medium = medium,
                    .base = base,
                    .dir = base / "spool",
                    .v = base / "spool" / "v.txt",
                    .w = base / "spool" / "w.txt",
                    .aside = base / "aside",
                    .req = test::request(100 << 10, 64, 7),
                    .journal_of_other = {}};
            fs::create_directory(w.dir);
            fs::create_directory(w.aside);
            ASSERT_EQ(::chown(w.dir.c_str(), 0, spool.group), 0);
            fs::permissions(w.dir, static_cast<fs::perms>(spool.mode));
            fs::permissions(base, static_cast<fs::perms>(0755));
            write_file(w.aside / "secret", "root's alone\n");
            fs::permissions(w.aside / "secret", static_cast<fs::perms>(0600));
            // Another request, of this one's bytes and more, whose run was
            // stopped before its cut: its journal fits this request.
            const auto evil = w.aside / "evil.txt";
            write_file(evil, w.req.broken + "EVIL" + std::string(70000, ' '));
            ASSERT_EQ(test::run({.argv = {"keytrim", evil},
                                 .env = test::injection(call_log::rule("ftruncate:1", "SIGKILL"))})
                          .signal,
                      SIGKILL);
            for (const auto& entry : fs::directory_iterator(w.aside))
                if (entry.path().filename().string().find(keytrim::journal_suffix) !=
                    std::string::npos)
                    w.journal_of_other = entry.path().string();
            ASSERT_FALSE(w.journal_of_other.empty());

            std::vector<Moment> moments{{}};
            const auto calls = calls_of_a_run(w);
            for (const auto& call : calls) {
                const bool picked = every_call || call == "ftruncate:1" || call == "unlink:1" ||
                                    call == "write:3";
                if (picked) {
                    moments.push_back({call, false});
                    moments.push_back({call, true});
                }
            }
            explore(w, moments, all, with_locks && &spool == &spools[0] && medium.attributes,
                    findings);
        }
    }
    std::printf("%d cases:", findings.cases);
    for (const auto& [medium, n] : findings.per_medium)
        std::printf(" %d on %s;", n, medium.c_str());
    std::printf("\n");
    for (int p = 0; p < properties; ++p) {
        const auto& found = findings.found[p];
        std::string first;
        for (std::size_t i = 0; i < found.size() && i < 5; ++i)
            first += "\n  " + found[i];
        first += "\nby act:";
        for (const auto& [act, n] : findings.by_act[p])
            first += " " + act + " " + std::to_string(n) + ";";
        EXPECT_TRUE(found.empty())
            << found.size() << " cases where " << property_names[p] << ":" << first;
    }
}

// Every setting, before a run and after a few kills, and the locks.
TEST(Others, NoOneWhoMayNotWriteARequestChangesWhatARunDoes)
{
    explore_at(every_setting(), false, true);
}

// One setting at a time, after a kill at every call that a run makes.
class AtAnyCall : public testing::TestWithParam<std::size_t> {};

TEST_P(AtAnyCall, NoOneWhoMayNotWriteARequestChangesWhatARunDoes)
{
    explore_at({every_setting()[GetParam()]}, true, false);
}

INSTANTIATE_TEST_SUITE_P(Others, AtAnyCall,
                         testing::Range<std::size_t>(0, std::size(spools) * 2 + std::size(sticks)));

}  // namespace
