// Sparse requests, whose value runs over holes. The rewrite moves data back
// over holes and holes back over data, so each layout of the two is made on
// the disk with its holes real and repaired by the built program: the file
// must then hold the model's repair to the last byte, and keep its holes: a
// block holds data afterwards only where it held data before or where a
// byte other than zero lands in it. Where the file system cannot tell
// where its holes are, the same files are read as all data.
#include "call_log.hpp"
#include "layout.hpp"
#include "model.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using test::Layout;

// The unit of a hole: a page of tmpfs, a block of ext4.
constexpr std::size_t block = Layout::block;

// Each block of the file at `path`, '#' where it holds data and '.' where
// it is a hole, as SEEK_DATA tells.
std::string block_map(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::string("cannot look at ") + path.string() + ": " + std::strerror(errno);
    std::string map;
    for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(block)) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        map += data >= 0 && data < at + static_cast<off_t>(block) ? '#' : '.';
    }
    ::close(fd);
    return map;
}

// The blocks of `after`, the repair of a file whose blocks were `before`:
// data where there was data, and where a byte other than zero lands.
std::string kept(const std::string& before, const std::string& after)
{
    std::string map;
    for (std::size_t at = 0; at < after.size(); at += block) {
        const auto bytes = std::string_view(after).substr(at, block);
        const bool written = bytes.find_first_not_of('\0') != std::string_view::npos;
        map += written || (at / block < before.size() && before[at / block] == '#') ? '#' : '.';
    }
    return map;
}

const std::string head = "CN=x\nSPKAC=A";  // the value's first change comes after it

std::string spaces(std::size_t n)
{
    return std::string(n, ' ');
}

// The first `blocks` blocks of a value, the last `n` bytes of them spaces.
std::string ending_in_spaces(std::size_t n, std::size_t blocks)
{
    return head + std::string(blocks * block - head.size() - n, 'B') + spaces(n);
}

// The head, then a first block ending where a value begins whose first
// change is `from_change` bytes before the next block edge past the head,
// and whose last `n` bytes there are spaces.
std::string changing_at(std::size_t from_change, std::size_t n)
{
    const std::size_t run = (head.size() + from_change + block - 1) / block * block;
    return head + std::string(run - head.size() - from_change, 'B') + " " +
           std::string(from_change - 1 - n, 'C') + spaces(n);
}

// Data between holes: `lead` spaces, letters, then `n` spaces, `size` bytes
// in all.
std::string run_of(std::size_t size, std::size_t lead, std::size_t n)
{
    return spaces(lead) + std::string(size - lead - n, 'D') + spaces(n);
}

std::vector<Layout> layouts()
{
    // The rewrite reads a run of data in chunks from where the run begins,
    // or from the first change: chunks of 520 bytes in the test build, of
    // 256 KiB in the release. A run of 65 blocks is 512 chunks of the
    // first size, one of 64 blocks one of the second; and a hole 15 chunks
    // of the first or one of the second past the first change comes right
    // after a chunk's end.
    constexpr std::size_t small = 520;
    constexpr std::size_t large = 256 << 10;
    std::vector<Layout> all;
    const auto add = [&](const std::string& what) -> Layout& { return all.emplace_back(what); };
    // Whitespace before a hole: fewer bytes of it than the hole is long, as
    // many, more; the data after the hole begins with zeros in its block.
    add("one space before a hole").data(ending_in_spaces(1, 1)).hole(1).skip(100).data("CD\n");
    add("100 spaces fewer than the hole is long")
        .data(ending_in_spaces(block - 100, 2))
        .hole(1)
        .skip(200)
        .data("CD\n");
    add("as many spaces as the hole is long")
        .data(ending_in_spaces(block, 2))
        .hole(1)
        .skip(3000)
        .data("CD\n");
    for (const std::size_t more : {1, 100, 3000})
        add(std::to_string(more) + (more == 1 ? " space" : " spaces") +
            " more than the hole is long")
            .data(ending_in_spaces(block + more, 2))
            .hole(1)
            .skip(3500)
            .data("CD\n");
    add("spaces for three blocks before a hole of one, a block of zeros written after it")
        .data(ending_in_spaces(3 * block, 4))
        .hole(1)
        .data(std::string(block + 300, '\0') + "CD\n");
    add("100 spaces before a hole of two blocks, a block of zeros written after it")
        .data(ending_in_spaces(100, 1))
        .hole(2)
        .data(std::string(block + 300, '\0') + "CD\n");
    add("3000 spaces before a hole of 17 blocks")
        .data(ending_in_spaces(3000, 1))
        .hole(16)
        .skip(block + 904)
        .data("C D\n");
    // Several holes, and what lies between them.
    add("several holes, fewer spaces before each than it is long, whitespace of every kind")
        .data(ending_in_spaces(100, 1))
        .hole(1)
        .data(std::string("C") + spaces(50) + "\t\v\fD")
        .hole(3)
        .skip(10)
        .data("E\tF\r\n")
        .hole(1)
        .data("G H\r\n");
    add("spaces right after a hole, more than the next hole is long")
        .data(ending_in_spaces(10, 1))
        .hole(1)
        .data(run_of(2 * block, block, block - 2))
        .hole(1)
        .skip(200)
        .data("EF\n");
    add("a block of spaces alone between two holes")
        .data(ending_in_spaces(100, 1))
        .hole(1)
        .data(spaces(block))
        .hole(1)
        .skip(10)
        .data("CD\n");
    add("the zeros of a hole moved over an earlier hole")
        .data(ending_in_spaces(3 * block, 4))
        .hole(1)
        .data("CD" + spaces(block - 2))
        .hole(3)
        .skip(100)
        .data("EF\n");
    add("a hole before the first change")
        .data(head + std::string(block - head.size(), 'B'))
        .hole(1)
        .data(spaces(5000) + "CD")
        .hole(1)
        .skip(50)
        .data("EF\n");
    add("a hole in the head").data("CN=x\n").hole(1).data("SPKAC=A B C").hole(1).data(" D\n");
    // A marker broken by a hole is none: the request is refused.
    add("a hole between \"SPKA\" and \"C=\"")
        .data("CN=x\n" + std::string(block - 9, 'B') + "SPKA")
        .hole(1)
        .data("C=A B\n");
    // A value that ends in a hole: its last byte is a zero, and every space
    // before it goes.
    add("a value ending in a hole").data(ending_in_spaces(100, 1)).hole(2);
    add("a value ending in a hole shorter than the spaces before it")
        .data(ending_in_spaces(block + 500, 2))
        .hole(1);
    add("a value ending in a hole within a block").data(ending_in_spaces(100, 1)).hole(1).skip(700);
    // A megabyte of which 192 KiB are data, in runs of two blocks with
    // whitespace in them between holes of nine: far more hole than data,
    // though a rougher measure of its density than its blocks against its
    // bytes would take it for a file without holes, and fill them.
    {
        Layout& sparse = add("1 MiB with 192 KiB of data, in 24 runs");
        sparse.data(ending_in_spaces(100, 2));
        for (int run = 0; run < 22; ++run)
            sparse.hole(9).data(run_of(2 * block, 10, 300));
        sparse.hole(10).data(run_of(2 * block - 3, 10, 100) + "EF\n");
    }
    // Holes at a chunk's edge.
    for (const std::size_t chunk : {small, large}) {
        const std::string of = " (chunks of " + std::to_string(chunk) + " bytes)";
        const std::size_t chunks = chunk == small ? 15 : 1;
        add("a hole right after a chunk from the first change, more spaces before it" + of)
            .data(changing_at(chunks * chunk, block + 404))
            .hole(1)
            .skip(1000)
            .data("DE\n");
        const std::size_t run = chunk == small ? 65 * block : 64 * block;
        add("a run of data as long as whole chunks between two holes" + of)
            .data(ending_in_spaces(100, 1))
            .hole(1)
            .data(run_of(run, 10, 5000))
            .hole(1)
            .skip(50)
            .data("EF\n");
    }
    return all;
}

// What is wrong with a run on the layout's file at `path`: "" when it came
// out as the model repairs the layout's text, with status 0, nothing
// printed and no record left, or, where the model finds no marker, was
// refused with 255 and the line that says so, the file untouched.
std::string misrepair(const test::Result& r, const fs::path& path, const Layout& layout)
{
    if (const auto want = model::repair(layout.text()))
        return test::misrepair(r, path, *want);
    test::Result refused = r;
    if (r.status == 255 && r.out == "invalid SPKAC string... ABORT\n") {
        refused.status = 0;
        refused.out.clear();
    }
    return test::misrepair(refused, path, layout.text());
}

// Every layout of data and holes comes out as the model repairs its text,
// with status 0, nothing printed and no record left, and with its holes
// kept: only the blocks that change are written. A layout the model finds
// no marker in is refused and left as it was, holes and all.
TEST(Sparse, RepairsEveryLayoutOfHolesAsTheModel)
{
    const test::TempDir dir;
    const auto path = dir / "req";
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.what());
        layout.make(path);
        const std::string before = block_map(path);
        if (before != layout.blocks())
            GTEST_SKIP() << "this file system keeps no holes of " << block << " bytes as they were "
                         << "written (" << before << " for " << layout.blocks()
                         << "): sparse requests are not checked";
        const auto r = test::run({.argv = {"keytrim", path}});
        EXPECT_EQ(misrepair(r, path, layout), "");
        EXPECT_EQ(block_map(path),
                  kept(before, model::repair(layout.text()).value_or(layout.text())))
            << "a block of data is #, a hole .";
    }
}

// The rules that fail every look of a run for data or for a hole, as
// `looks` says ("lseek_data", "lseek_hole" or both), with EINVAL, as on a
// file system that cannot tell: up to as many as any run here makes (a
// run of the test build, with its small chunks, makes some 1900 on the
// sparse megabyte above), and as many as one variable of the environment holds.
constexpr int looks_max = 2500;
std::string refusing(const std::vector<std::string>& looks)
{
    std::string rules;
    for (const auto& look : looks)
        for (int n = 1; n <= looks_max; ++n)
            rules += call_log::rule(look, n, "EINVAL") + ",";
    return rules;
}

// Whether the run logged in `log` made more looks than `refusing` fails.
bool looked_past_the_rules(const std::string& log)
{
    const auto made = call_log::calls(log);
    return std::any_of(made.begin(), made.end(), [](const call_log::Line& l) {
        return (l.name == "lseek_data" || l.name == "lseek_hole") && l.n == looks_max + 1;
    });
}

const std::vector<std::string> refusals[] = {{"lseek_data", "lseek_hole"}, {"lseek_hole"}};

// Where the file system cannot say where the holes are, or where they end,
// the file is all data to the run: every layout still comes out as the
// model repairs it, or is refused as the model says, and a run killed
// before its cut, on a request whose record is in the attribute or in a
// journal, is put back and repaired by the next, whose looks fail alike.
TEST(Sparse, WhereHolesCannotBeFoundTheFileIsReadAsData)
{
    const test::TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    for (const auto& looks : refusals) {
        const std::string rules = refusing(looks);
        SCOPED_TRACE(looks.size() == 1 ? "SEEK_HOLE refused" : "SEEK_DATA and SEEK_HOLE refused");
        for (const auto& layout : layouts()) {
            SCOPED_TRACE(layout.what());
            layout.make(path);
            test::write_file(log, "");
            const auto r = test::run_injected(path, rules, log);
            EXPECT_EQ(misrepair(r, path, layout), "");
            EXPECT_FALSE(looked_past_the_rules(test::read_file(log)));
        }
        for (const std::size_t size : {std::size_t{1536}, std::size_t{70} << 10}) {
            SCOPED_TRACE("a run killed before its cut, on a request of " + std::to_string(size) +
                         " bytes");
            const auto req = test::request(size, 64, 1);
            fs::remove(path);
            test::write_file(path, req.broken);
            ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal,
                      SIGKILL);
            ASSERT_NE(test::record_left(path), "");
            test::write_file(log, "");
            const auto r = test::run_injected(path, rules, log);
            const std::string calls = test::read_file(log);
            EXPECT_TRUE(call_log::fired(calls, call_log::logged(looks.front(), 1)));
            EXPECT_FALSE(looked_past_the_rules(calls));
            EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
        }
    }
}

}  // namespace
