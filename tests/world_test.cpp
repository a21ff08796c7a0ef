// What can happen to a medium between two runs, explored: a run is stopped
// (killed at a call), then one event of an operator's day befalls the
// request, its folder or its medium, then a plain run is made on each name
// the request now has. The events: the request renamed, moved to another
// folder, copied (cp -a, cp, tar with and without its attributes, rsync
// -X and without), its folder renamed, the medium unmounted and mounted
// again on the same and on another device, or with its attributes hidden
// (ntfs-3g's streams_interface), given a new UUID by each tool
// that does it, cloned and mounted beside its original, its journal one of
// the form the earlier version wrote, or a stick pulled and put back in,
// which numbers files afresh. The media: ext4, xfs, btrfs and ramfs, and
// exfat, ntfs and vfat through their FUSE daemons, each made in an image.
//
// For every stopped run and event, on every name:
//   - status 0 only over the exact repair; a copy made without the
//     request's attributes, which carries no record, is repaired from the
//     bytes it holds (as README says of such a copy), and nothing else;
//   - a refusal writes nothing, names the journal it is about, and its way
//     out, followed as the manual says, ends with the exact repair;
//   - once every name is repaired, no journal is left on the medium, and
//     a run again changes nothing.
// The quick test stops each run before its cut, mid-rewrite; the large
// one at each call a run makes.
#include "call_log.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;
using mounts::Removable;
using mounts::shell;
using test::read_file;
using test::request;
using test::Result;
using test::run;
using test::TempDir;
using test::write_file;

// A medium: how it is made and mounted (as mounts.hpp's removable media
// are), the commands that give it a new UUID (IMAGE put in), whether it is
// a FUSE file system, and its image's size.
struct Medium {
    Removable fs;
    std::vector<std::string> new_uuid;
    int mib = 64;
    bool ram = false;  // a ramfs: no image, nothing outlives its unmount
    // Only the events within a folder, and the replug: fusefat loses
    // folders renamed or made on it, and misplaces writes that follow
    // reads of large files.
    bool within_a_folder = false;
    // How it is mounted so that its driver hides the attributes it keeps,
    // if it can be.
    const char* hiding = nullptr;
};

const std::vector<Medium>& media()
{
    static const std::vector<Medium> all = {
        {{"ext4", "mkfs.ext4 -q -F", "mount LOOP AT"},
         {"e2fsck -fy IMAGE >/dev/null; tune2fs -U random IMAGE"},
         64},
        {{"xfs", "mkfs.xfs -q -f", "mount LOOP AT"}, {"xfs_admin -U generate IMAGE"}, 300},
        // A clone takes the last: btrfstune -u refuses a file system
        // that -m gave a metadata UUID.
        {{"btrfs", "mkfs.btrfs -q -f", "mount LOOP AT"},
         {"btrfstune -f -u IMAGE", "btrfstune -m IMAGE"},
         120},
        {{"ramfs", "", ""}, {}, 0, true},
        {{"exfat through exfat-fuse", "mkfs.exfat", "mount.exfat-fuse LOOP AT"}, {}, 64},
        {{"ntfs through ntfs-3g", "mkntfs -q -F -f", "ntfs-3g IMAGE AT"},
         {},
         64,
         false,
         false,
         "ntfs-3g -o streams_interface=windows IMAGE AT"},
        // A small stick: fusefat keeps writes made after a read where they
        // were meant to go on such a one (on one of hundreds of MiB the
        // read-back refuses every run).
        {{"vfat through fusefat", "mkfs.vfat", "fusefat -o rw+ IMAGE AT"}, {}, 64, false, true},
    };
    return all;
}

// What a name of the request is, after an event: the request itself (on
// its medium or on a clone of it), the request moved to another folder, or
// a copy. One moved or copied without its attribute carries no record of
// a stopped run: it can only be repaired from the bytes it holds, as
// README says of a copy that loses its attribute, and the journal that a
// request moved without attributes leaves in its old folder stays there,
// as docs/DESIGN.md lists.
enum class Kind { self, moved, copy };

struct Name {
    fs::path path;
    Kind kind;
};

// A mounted medium, let go at the end.
class Mounted {
public:
    Mounted(const Medium& medium, const fs::path& image, const fs::path& at)
        : medium_(medium), image_(image), at_(at)
    {
    }
    ~Mounted()
    {
        if (mounted_)
            unmount();
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    std::string make()
    {
        const auto why = medium_.ram ? mounts::mount_ramfs(at_)
                                     : mounts::make_removable(medium_.fs, image_, at_, medium_.mib);
        mounted_ = why.empty();
        return why;
    }
    std::string mount() { return mount_as(medium_.fs); }
    std::string mount_as(const Removable& fs)
    {
        const auto why = mounts::mount_removable(fs, image_, at_);
        mounted_ = why.empty();
        return why;
    }
    void unmount()
    {
        if (medium_.ram)
            ::umount2(at_.c_str(), MNT_DETACH);
        else
            mounts::unmount_removable(image_, at_);
        mounted_ = false;
    }
    const fs::path& at() const { return at_; }
    const fs::path& image() const { return image_; }

private:
    const Medium& medium_;
    fs::path image_;
    fs::path at_;
    bool mounted_ = false;
};

// The names in `dir` and below that are journals' (of any form), with
// their paths.
std::vector<fs::path> journals_in(const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(keytrim::journal_suffix) != std::string::npos)
            found.push_back(it->path());
    return found;
}

// Whether the file system of `path` keeps user attributes, asked of a
// file made beside it.
bool attributes_kept(const fs::path& path)
{
    const auto probe = path.parent_path() / ".probe";
    write_file(probe, "");
    const bool kept = ::setxattr(probe.c_str(), "user.keytrim-test", "", 0, 0) == 0;
    fs::remove(probe);
    return kept;
}

// The journal a refusal's message names, or "".
std::string named_journal(const std::string& err)
{
    for (const std::string_view lead : {"journal ", "journal name "}) {
        const auto at = err.find(std::string(lead) + "/");
        if (at != std::string::npos) {
            const auto from = at + lead.size();
            return err.substr(from, err.find_first_of(" ,", from) - from);
        }
    }
    return {};
}

// What one run of keytrim makes of `bytes` where nothing else is: the
// repair a copy without a record gets.
std::string repaired_alone(const std::string& bytes)
{
    const TempDir dir;
    const auto path = dir / "req";
    write_file(path, bytes);
    run({.argv = {"keytrim", path}});
    return read_file(path);
}

// `command` with IMAGE put in as `image`.
std::string on_image(std::string command, const fs::path& image)
{
    for (std::string::size_type at; (at = command.find("IMAGE")) != std::string::npos;)
        command.replace(at, 5, image.string());
    return command;
}

// Runs a shell command of an event: "" if it went, or what it printed.
std::string act(const std::string& command)
{
    const auto [rc, out] = shell(command);
    return rc == 0 ? std::string() : command + ": " + out;
}

struct Sizes {
    const char* name;
    std::size_t size;
};
// A request whose record fits the attribute, and one whose record is a
// journal that the request is marked for (where attributes are kept).
constexpr Sizes sizes[] = {{"a small request", 2000}, {"a large request", 70 << 10}};

// One explorer of a medium: its image and mount point, a spare file for
// the devices that another disk takes, and the counts of what was tried.
class World {
public:
    World(const Medium& medium, const TempDir& dir)
        : medium_(medium), dir_(dir), mounted_(medium, dir / "image", dir / "mnt")
    {
    }

    std::string make()
    {
        write_file(dir_ / "spare", "");
        fs::resize_file(dir_ / "spare", 1 << 20);
        return mounted_.make();
    }

    // The events that may befall `folder` on this medium, each by name,
    // giving the names the request then has, or why it could not be made.
    using Event = std::function<std::string(const fs::path& folder, std::vector<Name>& names)>;
    std::vector<std::pair<std::string, Event>> events();

    // Stops a run on `size` by `rule`, makes the event, and checks the
    // runs that follow on every name; false when the rule did not fire.
    bool explore(const Sizes& size, const std::string& rule, const std::string& event_name,
                 const Event& event);

    // explore, with a run stopped by SIGKILL at each call it makes in
    // turn: how many were.
    int explore_every_call(const Sizes& size, const std::string& event_name, const Event& event);

    std::map<std::string, int> counts;

private:
    std::string remount(bool other_device);
    // Mounted as usual again, after an event that hid the attributes.
    void unhide();
    const Medium& medium_;
    const TempDir& dir_;
    Mounted mounted_;
    int scenario_ = 0;
    std::optional<fs::path> clone_at_;
    bool hidden_ = false;
};

void World::unhide()
{
    if (!hidden_)
        return;
    hidden_ = false;
    mounted_.unmount();
    EXPECT_EQ(mounted_.mount(), "");
}

std::string World::remount(bool other_device)
{
    mounted_.unmount();
    if (!other_device)
        return mounted_.mount();
    // The loop device and the anonymous device number it had taken, as
    // another disk would take them.
    const mounts::Taken taken(dir_ / "spare", dir_ / "taken", "");
    return mounted_.mount();
}

std::vector<std::pair<std::string, World::Event>> World::events()
{
    std::vector<std::pair<std::string, Event>> all;
    const auto self = [](const fs::path& folder, std::vector<Name>& names) {
        names.push_back({folder / "req", Kind::self});
        return std::string();
    };
    all.emplace_back("nothing", self);
    all.emplace_back("the request renamed", [](const fs::path& folder, std::vector<Name>& names) {
        fs::rename(folder / "req", folder / "req-alice");
        names.push_back({folder / "req-alice", Kind::self});
        return std::string();
    });
    all.emplace_back("the request moved to another folder",
                     [](const fs::path& folder, std::vector<Name>& names) {
                         fs::create_directory(folder / "filed");
                         fs::rename(folder / "req", folder / "filed" / "req");
                         names.push_back({folder / "filed" / "req", Kind::moved});
                         return std::string();
                     });
    all.emplace_back("its folder renamed", [](const fs::path& folder, std::vector<Name>& names) {
        const auto done = folder.parent_path() / "done";
        fs::rename(folder, done);
        names.push_back({done / "req", Kind::self});
        return std::string();
    });
    const auto copy = [](std::string command, std::string to, Kind kind) {
        return [command, to, kind](const fs::path& folder, std::vector<Name>& names) {
            names.push_back({folder / "req", Kind::self});
            fs::create_directory(folder / "other");
            std::string c = command;
            for (std::string::size_type at; (at = c.find("DIR")) != std::string::npos;)
                c.replace(at, 3, folder.string());
            // A copy onto media that keep no attributes or owners says so
            // and makes the copy all the same.
            shell(c);
            if (!fs::exists(folder / to))
                return c + ": no copy made";
            names.push_back({folder / to, kind});
            return std::string();
        };
    };
    all.emplace_back("cp -a", copy("cp -a DIR/req DIR/req.copy", "req.copy", Kind::copy));
    all.emplace_back("cp", copy("cp DIR/req DIR/req.copy", "req.copy", Kind::copy));
    all.emplace_back("tar --xattrs",
                     copy("tar --xattrs --xattrs-include='user.*' -C DIR -cf - req | tar "
                          "--xattrs --xattrs-include='user.*' -C DIR/other -xf -",
                          "other/req", Kind::copy));
    all.emplace_back(
        "tar", copy("tar -C DIR -cf - req | tar -C DIR/other -xf -", "other/req", Kind::copy));
    all.emplace_back("rsync -X", copy("rsync -X DIR/req DIR/other/", "other/req", Kind::copy));
    all.emplace_back("rsync", copy("rsync DIR/req DIR/other/", "other/req", Kind::copy));
    all.emplace_back("a journal of the earlier form",
                     [this](const fs::path& folder, std::vector<Name>& names) {
                         names.push_back({folder / "req", Kind::self});
                         for (const auto& journal : journals_in(folder)) {
                             const auto older = test::older_form(read_file(journal), folder);
                             if (older.empty())
                                 continue;
                             const auto aside = journal.parent_path() / ".older";
                             write_file(aside, older);
                             fs::rename(aside, journal);
                             ++counts["journals of the earlier form"];
                         }
                         return std::string();
                     });
    if (medium_.within_a_folder)
        std::erase_if(all, [](const auto& event) {
            return event.first != "nothing" && event.first != "the request renamed" &&
                   event.first != "a journal of the earlier form";
        });
    if (medium_.ram)
        return all;
    all.emplace_back("unmounted and mounted again",
                     [this](const fs::path& folder, std::vector<Name>& names) {
                         names.push_back({folder / "req", Kind::self});
                         return remount(false);
                     });
    if (medium_.hiding != nullptr)
        all.emplace_back(
            "mounted again with its attributes hidden",
            [this](const fs::path& folder, std::vector<Name>& names) {
                names.push_back({folder / "req", Kind::self});
                mounted_.unmount();
                hidden_ = true;
                return mounted_.mount_as({medium_.fs.name, medium_.fs.mkfs, medium_.hiding});
            });
    if (medium_.within_a_folder)
        return all;
    all.emplace_back("mounted again on another device",
                     [this](const fs::path& folder, std::vector<Name>& names) {
                         names.push_back({folder / "req", Kind::self});
                         return remount(true);
                     });
    for (const auto& tool : medium_.new_uuid) {
        // Named by its last command, the one that sets the UUID.
        const auto from = tool.rfind("; ");
        const auto last = tool.substr(from == std::string::npos ? 0 : from + 2);
        all.emplace_back("a new UUID by " + last.substr(0, last.find(" IMAGE")),
                         [this, tool](const fs::path& folder, std::vector<Name>& names) {
                             names.push_back({folder / "req", Kind::self});
                             mounted_.unmount();
                             const auto why = act(on_image(tool, mounted_.image()));
                             const auto mounted = mounted_.mount();
                             return why.empty() ? mounted : why;
                         });
    }
    all.emplace_back("a clone mounted beside it", [this](const fs::path& folder,
                                                         std::vector<Name>& names) {
        names.push_back({folder / "req", Kind::self});
        const auto image = dir_ / "clone";
        const auto at = dir_ / "clone-mnt";
        mounted_.unmount();
        auto why = act("cp --sparse=always " + mounted_.image().string() + " " + image.string());
        // The tool that lets a clone be mounted beside its original.
        if (why.empty() && !medium_.new_uuid.empty()) {
            why = act(on_image(medium_.new_uuid.back(), image));
        }
        if (const auto mounted = mounted_.mount(); why.empty())
            why = mounted;
        if (!why.empty())
            return why;
        ::mkdir(at.c_str(), 0755);
        if (auto mounted = mounts::mount_removable(medium_.fs, image, at); !mounted.empty())
            return mounted;
        clone_at_ = at;
        names.push_back({at / fs::relative(folder, mounted_.at()) / "req", Kind::self});
        return std::string();
    });
    return all;
}

bool World::explore(const Sizes& size, const std::string& rule, const std::string& event_name,
                    const Event& event)
{
    const auto req = request(size.size, 64, 3);
    // Each scenario in a folder of its own, in a folder of its own, which
    // an event may rename.
    const auto root = mounted_.at() / std::to_string(scenario_++);
    const auto folder = root / "box";
    fs::create_directories(folder);
    const auto path = folder / "req";
    write_file(path, req.broken);
    const auto log = dir_ / "log";
    write_file(log, "");
    const auto killed = test::run_injected(path, rule, log);
    if (!call_log::fired(read_file(log), rule)) {
        fs::remove_all(root);
        return false;
    }
    EXPECT_EQ(killed.signal, SIGKILL);
    // A request left without a mark where attributes are kept needs no
    // journal, nor does one whose journal is torn (its run was stopped
    // before the journal was on the disk): such a journal stays at the
    // request's old name once the request has another name or folder, as
    // docs/DESIGN.md lists.
    const bool unmarked = attributes_kept(path) &&
                          test::attributes(path).find(keytrim::undo_attribute) == std::string::npos;
    // Nor does one whose run was stopped before its first write or after
    // its cut: a request whole or repaired is repaired as usual, and a
    // journal that is not provably its own (at an old name, where names are
    // the only tie; of the earlier form, which records no birth) is left
    // for the file it may be of.
    const bool whole = read_file(path) == req.broken || read_file(path) == req.repaired;
    std::vector<Name> names;
    if (const auto why = event(folder, names); !why.empty()) {
        ++counts["not made: " + event_name + ": " + why.substr(0, why.find('\n'))];
        unhide();
        if (clone_at_) {
            mounts::unmount_removable(dir_ / "clone", *clone_at_);
            clone_at_.reset();
        }
        fs::remove_all(root);
        return true;
    }
    ++counts[event_name];
    const auto where = [&](const fs::path& p) {
        return std::string(size.name) + ", " + rule + ", " + event_name + ": " + p.string();
    };
    // The repair each name must end with, from the bytes it held before
    // any run: a copy that carries no record can only be repaired from
    // those.
    std::vector<std::string> wanted;
    bool left_behind = false;
    bool renamed = false;  // the request has another name or folder
    for (const auto& name : names) {
        const bool carries = name.kind == Kind::self ||
                             test::attributes(name.path).find(keytrim::undo_attribute) !=
                                 std::string::npos;
        wanted.push_back(carries ? req.repaired : repaired_alone(read_file(name.path)));
        left_behind = left_behind || (name.kind == Kind::moved && !carries);
        renamed = renamed || name.kind == Kind::moved ||
                  (name.kind == Kind::self && name.path.filename() != "req");
    }
    // What is wrong with a run that should have left `at` holding
    // `want`; a journal left beside it is looked at below.
    const auto repair_missed = [&](const Result& r, const fs::path& at, const std::string& want) {
        if (!whole)
            return test::misrepair(r, at, want);
        std::string wrong;
        if (r.status != 0 || !(r.out + r.err).empty())
            wrong += "status " + std::to_string(r.status) + ": " + r.err + "; ";
        if (!test::holds(at, want))
            wrong += "not the repair; ";
        return wrong;
    };
    std::vector<bool> unkept(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& name = names[i];
        SCOPED_TRACE(where(name.path));
        const std::string before = read_file(name.path);
        const Result r = run({.argv = {"keytrim", name.path}});
        if (r.status == 0) {
            EXPECT_EQ(repair_missed(r, name.path, wanted[i]), "");
            continue;
        }
        // A medium that does not keep what is written where it is asked
        // (fusefat): nothing written, and it is to be repaired elsewhere.
        if (r.status == EIO && r.err.ends_with("nothing written\n")) {
            EXPECT_TRUE(test::holds(name.path, before));
            unkept[i] = true;
            ++counts["refused with 5: the medium did not keep a write"];
            continue;
        }
        // Refused: nothing written, the journal named, and the way out.
        EXPECT_EQ(r.status, ENOENT) << r.err;
        EXPECT_TRUE(test::holds(name.path, before));
        const fs::path journal = named_journal(r.err);
        EXPECT_FALSE(journal.empty()) << r.err;
        ++counts["refused with 2, " +
                 std::string(name.kind == Kind::self ? "the request" : "a copy")];
        if (r.err.find("which is missing or not its own") != std::string::npos) {
            // Run where the interrupted run found it, or move the journal
            // back beside it: the one of that name beside the request.
            const auto home = (fs::exists(folder) ? folder : root / "done") / journal.filename();
            if (!fs::exists(home)) {
                // Gone with the repair of the request this is a copy of:
                // the copy is put aside, and the repaired request copied
                // in its place.
                EXPECT_NE(name.kind, Kind::self);
                fs::remove(name.path);
                fs::copy_file(names.front().path, name.path);
                wanted[i] = req.repaired;
                ++counts["a copy whose journal went with the request's repair"];
                continue;
            }
            fs::rename(home, journal);
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", name.path}}), name.path, wanted[i]),
                      "");
            if (fs::exists(journal))
                fs::rename(journal, home);
            continue;
        }
        // The journal holds the original: out with it, over the request;
        // the journal goes back beside the file it was written for if that
        // one is still to be repaired, else it is removed.
        const auto original = dir_ / "original";
        const auto got =
            shell("sh " + std::string(KEYTRIM_SOURCE_DIR "/examples/keytrim-original ") +
                  journal.string() + " " + name.path.string() + " > " + original.string());
        EXPECT_EQ(got.first, 0) << got.second;
        EXPECT_EQ(read_file(original), req.broken);
        if (got.first != 0)
            continue;
        const auto moved_over = name.path.parent_path() / ".original";
        write_file(moved_over, read_file(original));
        fs::rename(moved_over, name.path);
        bool needed = false;
        for (std::size_t j = i + 1; j < names.size(); ++j)
            needed = needed || names[j].kind == Kind::self;
        if (!needed)
            fs::remove(journal);
        EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", name.path}}), name.path, req.repaired),
                  "");
        wanted[i] = req.repaired;
    }
    // Once every name is repaired, nothing is left, and a run again
    // changes nothing.
    std::vector<fs::path> left = journals_in(root);
    if (renamed || whole)
        std::erase_if(left, [&](const fs::path& journal) {
            const bool needless = unmarked || whole ||
                                  test::older_form(read_file(journal), root).empty();
            counts["a journal that no run needs left at an old name"] += needless ? 1 : 0;
            return needless;
        });
    if ((left_behind || std::ranges::find(unkept, true) != unkept.end()) && !left.empty()) {
        ++counts["a journal left behind, as docs/DESIGN.md lists"];
        left.clear();
    }
    if (clone_at_)
        for (const auto& j : journals_in(*clone_at_)) {
            counts["a journal that no run needs left at an old name"] += whole ? 1 : 0;
            if (!whole)
                left.push_back(j);
        }
    EXPECT_EQ(left, std::vector<fs::path>{}) << where(folder);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (unkept[i])
            continue;
        EXPECT_EQ(
            repair_missed(run({.argv = {"keytrim", names[i].path}}), names[i].path, wanted[i]), "")
            << where(names[i].path);
    }
    if (clone_at_) {
        mounts::unmount_removable(dir_ / "clone", *clone_at_);
        fs::remove(dir_ / "clone");
        clone_at_.reset();
    }
    unhide();
    fs::remove_all(root);
    return true;
}

int World::explore_every_call(const Sizes& size, const std::string& event_name, const Event& event)
{
    return call_log::each_call([&](const std::string& call) {
        return explore(size, call_log::rule(call, "SIGKILL"), event_name, event)
                   ? call_log::Tried::made
                   : call_log::Tried::not_made;
    });
}

// Each medium, its runs stopped by each of `rules`, or, where `every_call`,
// at every call a run makes.
void explore(const Medium& medium, const std::vector<std::string>& rules, bool every_call)
{
    SCOPED_TRACE(medium.fs.name);
    const TempDir dir;
    World world(medium, dir);
    if (const auto why = world.make(); !why.empty()) {
        std::printf("not checked: %s: %s\n", medium.fs.name, why.c_str());
        return;
    }
    int stopped = 0;
    for (const auto& [name, event] : world.events())
        for (const auto& size : sizes) {
            std::vector<std::string> tried = rules;
            if (every_call)
                stopped += world.explore_every_call(size, name, event);
            for (const auto& rule : tried)
                stopped += world.explore(size, rule, name, event) ? 1 : 0;
            if (::testing::Test::HasFatalFailure())
                return;
        }
    std::printf("%s: %d stopped runs, each followed by an event and runs on every name\n",
                medium.fs.name, stopped);
    for (const auto& [what, count] : world.counts)
        std::printf("  %s: %d\n", what.c_str(), count);
}

TEST(World, WhatBefallsAMediumBetweenRunsNeverEndsInAMixOrARefusalForGood)
{
    if (!test::is_root())
        GTEST_SKIP() << "mounting needs root";
    for (const auto& medium : media())
        explore(medium, {call_log::rule("ftruncate:1", "SIGKILL")}, false);
}

class AtAnyCall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AtAnyCall, WhatBefallsAMediumBetweenRunsNeverEndsInAMixOrARefusalForGood)
{
    if (!test::is_root())
        GTEST_SKIP() << "mounting needs root";
    explore(media()[GetParam()], {}, true);
}

INSTANTIATE_TEST_SUITE_P(World, AtAnyCall, ::testing::Range<std::size_t>(0, 7));

}  // namespace
