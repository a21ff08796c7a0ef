// Runs taking turns where a repair takes seconds: two runs started at once
// on a request on ntfs-3g, through its FUSE daemon, sized so that one
// repair takes about five seconds. The second waits for the first without
// a word, however long that takes, and finds nothing left to change.
// This test is of the suite Surroundings (see surroundings_test.cpp); the
// lock itself is tested in lock_test.cpp.
#include "mounts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace {

using mounts::make_removable;
using mounts::removables;
using mounts::unmount_removable;
using test::request;
using test::run;
using test::TempDir;
using test::write_file;

// Two runs at once on a request on ntfs-3g that one repair takes seconds
// over: the second waits for the first without a word, as runs taking
// turns do however long each takes, and finds nothing to change. The
// request is sized by a timed run first, so that a repair takes about five
// seconds in this build and under the machine's load of the moment (about
// 140 MiB in a plain build when idle), well past the second after which a
// wait for another program is told, and well inside the time a run is
// given; a repair that takes under a second and a half all the same is
// made again of a request twice the size, and one that stays that quick
// at the largest the stick holds leaves the case unmade, and fails the
// test.
TEST(Surroundings, RunsTakeTurnsWithoutAWordOnASlowFileSystem)
{
    const auto& ntfs = removables[2];
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    if (const auto why = make_removable(ntfs, image, mnt, 1024); !why.empty())
        GTEST_SKIP() << why << ": runs taking turns on a slow file system are not checked";
    const auto path = mnt / "req";
    const auto small = request(2 << 20, 64, 5);
    write_file(path, small.broken);
    const auto timed = std::chrono::steady_clock::now();
    ASSERT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, small.repaired), "");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - timed).count();
    // A machine whose load eased since the timed run repairs sooner than
    // it said: the request then doubles, up to what the stick holds.
    double waited = 0;
    for (auto mib = std::clamp<std::size_t>(static_cast<std::size_t>(10.0 / took), 2, 240);;
         mib = std::min<std::size_t>(2 * mib, 240)) {
        const auto req = request(mib << 20, 64, 5);
        write_file(path, req.broken);
        test::Gate gate;
        auto first = test::start({.argv = {"keytrim", path}}, &gate);
        auto second = test::start({.argv = {"keytrim", path}}, &gate);
        const auto began = std::chrono::steady_clock::now();
        gate.open();
        // Whichever of the two repairs, the other waits until it is done:
        // the first to finish, give or take its exit, ends with the repair.
        EXPECT_EQ(test::misrepair(test::finish(std::move(first)), path, req.repaired), "");
        waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(test::misrepair(test::finish(std::move(second)), path, req.repaired), "");
        std::printf("a 2 MiB repair took %.2f s; one run waited %.1f s for the other's repair "
                    "of %zu MiB\n",
                    took, waited, mib);
        if (waited > 1.5 || mib == 240 || ::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(waited, 1.5) << "the repair was too quick for a wait past a second to be checked";
    unmount_removable(image, mnt);
}

}  // namespace
