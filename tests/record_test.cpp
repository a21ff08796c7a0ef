// The undo record on its own, without a disk: what it recognises as a file
// that a stopped rewrite left, and what it takes for a stale record.
#include "hex.hpp"
#include "model.hpp"
#include "record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::string before = "CN=x\nSPKAC=ABCD\r\nEFGH\r\nIJ\r\n";
const std::size_t at = 15;  // the first CR
const std::string after = "CN=x\nSPKAC=ABCDEFGHIJ\n";

keytrim::Record record_of(const std::string& text)
{
    return {{.fs = 1,
             .ino = 2,
             .at = at,
             .head_hash = keytrim::hash(std::string_view(text).substr(0, at))},
            std::string_view(text).substr(at)};
}

struct State {
    const char* what;
    std::string file;
    bool left;
};

TEST(Record, KnowsTheStatesARewriteLeaves)
{
    const State states[] = {
        {"nothing written", before, true},
        {"repaired", after, true},
        {"written, not cut: a kill before the cut", "CN=x\nSPKAC=ABCDEFGHIJ\n\nIJ\r\n", true},
        {"cut, the bytes lost in a power cut", before.substr(0, after.size()), true},
        {"written in part", "CN=x\nSPKAC=ABCDEFGFGH\r\nIJ\r\n", true},
        {"grown back in part by a stopped restore", "CN=x\nSPKAC=ABCDEFGHIJ\n\nI", true},
        {"repaired again over the half-written file", "CN=x\nSPKAC=ABCDEFGHIJIJ\n", false},
        {"a zero past the repair, where neither has one", after + std::string(1, '\0'), false},
        {"another value", "CN=x\nSPKAC=ZZZZ\r\nEFGH\r\nIJ\r\n", false},
        {"the head changed", "CN=y\nSPKAC=ABCD\r\nEFGH\r\nIJ\r\n", false},
        {"longer than it ever was", before + "\n", false},
        {"shorter than the repair", after.substr(0, after.size() - 1), false},
        {"shorter than the head", "CN=x\n", false},
        {"empty", "", false},
    };
    const auto record = record_of(before);
    for (const auto& s : states)
        EXPECT_EQ(whole::left_by(record, s.file) != keytrim::Left::no, s.left) << s.what;
    EXPECT_EQ(whole::left_by(record, after), keytrim::Left::repaired);
    EXPECT_EQ(whole::left_by(record, before), keytrim::Left::partly);
}

TEST(Record, ReadsBackOnlyWhole)
{
    const auto e = keytrim::encode(record_of(before));
    const std::string bytes = std::string(e.header.data(), e.header.size()) + std::string(e.tail) +
                              std::string(e.trailer.data(), e.trailer.size());
    ASSERT_EQ(bytes.size(), e.size());
    const auto back = keytrim::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.fs, 1U);
    EXPECT_EQ(back->header.ino, 2U);
    EXPECT_EQ(back->header.at, at);
    EXPECT_EQ(back->tail, before.substr(at));
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(keytrim::decode(bytes.substr(0, size))) << "torn at " << size;
        // A journal's reader takes the header alone from what it read.
        EXPECT_EQ(keytrim::decode_header(bytes.substr(0, size)).has_value(),
                  size >= keytrim::Encoded::header_size)
            << "torn at " << size;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string flipped = bytes;
        flipped[i] ^= 0x10;
        EXPECT_FALSE(keytrim::decode(flipped)) << "byte " << i << " flipped";
    }
    EXPECT_FALSE(keytrim::decode(bytes + "x"));
}

// A journal torn by a power cut before its flush: any start of one, or one
// whose first blocks never reached the disk and read as zeros, may be
// taken for stale; anything else under a journal's name may not.
TEST(Record, KnowsATornJournal)
{
    const auto e = keytrim::encode(record_of(before));
    const auto header = keytrim::journal_header(keytrim::Id{1, 2, 3}, {.birth = 77});
    const std::string bytes = std::string(header.data(), header.size()) +
                              std::string(e.header.data(), e.header.size()) + std::string(e.tail) +
                              std::string(e.trailer.data(), e.trailer.size());
    const auto journal = keytrim::decode_journal(bytes);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->id, (keytrim::Id{1, 2, 3}));
    ASSERT_TRUE(journal->origin);
    EXPECT_EQ(journal->origin->birth, 77U);
    EXPECT_TRUE(keytrim::decode(journal->record));
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{30}, bytes.size() - 1}) {
        const std::string start = bytes.substr(0, size);
        EXPECT_TRUE(keytrim::could_be_journal(start)) << "torn at " << size;
        const auto torn = keytrim::decode_journal(start);
        EXPECT_FALSE(torn && keytrim::decode(torn->record)) << "torn at " << size;
    }
    EXPECT_TRUE(keytrim::could_be_journal(std::string(8, '\0') + bytes.substr(8)));
    EXPECT_TRUE(keytrim::could_be_journal(std::string(bytes.size(), '\0')));
    EXPECT_FALSE(keytrim::could_be_journal("CN=keep me\nSPKAC=AB\n"));
    EXPECT_FALSE(keytrim::could_be_journal(std::string(7, '\0') + "x"));
}

// A journal's record is taken only at the length its header gives: one
// byte short or long is another file, and so is a header whose tail length
// is so large that adding the header's and trailer's bytes to it wraps.
TEST(Record, TakesAJournalsRecordOnlyAtItsOwnLength)
{
    const auto e = keytrim::encode(record_of(before));
    const auto start = keytrim::journal_header(keytrim::Id{1, 2, 3}, {.birth = 77});
    const std::string head = std::string(start.data(), start.size()) +
                             std::string(e.header.data(), e.header.size());
    const auto journal = keytrim::decode_journal(head);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->tail_at(), keytrim::journal_tail_at);
    const std::uint64_t whole = keytrim::stored_size(e.tail.size());
    EXPECT_EQ(whole, head.size() + e.tail.size() + e.trailer.size());
    const auto header = keytrim::record_header_of(*journal, whole);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tail_size, e.tail.size());
    EXPECT_EQ(header->at, record_of(before).header.at);
    for (const std::uint64_t size :
         {whole - 1, whole + 1, std::uint64_t{0}, std::uint64_t{keytrim::journal_header_size}})
        EXPECT_FALSE(keytrim::record_header_of(*journal, size)) << size;

    // A tail length of 2^64 - 56 + 16: with the 56 bytes of header and
    // trailer it would wrap to 16.
    keytrim::Header huge = *header;
    huge.tail_size = ~std::uint64_t{0} - 55 + 16;
    const auto bytes = keytrim::encode_header(huge);
    const std::string forged = std::string(start.data(), start.size()) +
                               std::string(bytes.data(), bytes.size());
    const auto forged_journal = keytrim::decode_journal(forged);
    ASSERT_TRUE(forged_journal);
    EXPECT_FALSE(keytrim::record_header_of(*forged_journal, keytrim::journal_header_size + 16));
}

// A journal named after a file's inode, and only such a name, tells
// which inode.
TEST(Record, TellsTheInodeAJournalIsNamedAfter)
{
    const keytrim::Id id{0xab, 0xcd, 0xef, 0x01};
    const struct {
        std::string name;
        std::optional<std::uint64_t> ino;
    } cases[] = {
        {keytrim::journal_name_of(1234), 1234},
        {keytrim::journal_name_of(1234, &id), 1234},
        {keytrim::journal_name_of(18446744073709551615U), 18446744073709551615U},
        {".keytrim-undo.18446744073709551616", std::nullopt},
        {".keytrim-undo.0", 0},
        {".keytrim-undo.01", std::nullopt},
        {".keytrim-undo.", std::nullopt},
        {".keytrim-undo.12x", std::nullopt},
        {".keytrim-undo.12-abcdef0", std::nullopt},
        {".keytrim-undo.12-abcdef0g", std::nullopt},
        {".keytrim-undo.12-abcdef012", std::nullopt},
        {".keytrim-undo.-abcdef01", std::nullopt},
        {"req.keytrim-undo", std::nullopt},
        {"x.keytrim-undo.12", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keytrim::inode_named(c.name), c.ino) << c.name;
}

// A mark names a journal in the request's own folder, by a name keytrim
// gives a journal, and nothing else: whoever may write the file may write
// its attribute.
TEST(Record, TakesAMarkOnlyForAJournalBesideTheRequest)
{
    const keytrim::Id id{9, 8, 7};
    const std::string fresh = keytrim::journal_name("req", &id);
    EXPECT_EQ(fresh, "req.keytrim-undo-090807" + std::string("00"));
    for (const std::string& name :
         {std::string("req.keytrim-undo"), fresh, std::string("a b\n.keytrim-undo")}) {
        const std::string bytes = keytrim::encode_mark({.id = id, .journal = name});
        const auto mark = keytrim::decode_mark(bytes);
        ASSERT_TRUE(mark) << name;
        EXPECT_EQ(mark->id, id);
        EXPECT_EQ(mark->journal, name);
    }
    for (const std::string& name :
         {std::string(""), std::string(".keytrim-undo"), std::string("../d/req.keytrim-undo"),
          std::string("/etc/passwd"), std::string("passwd"), std::string("req.keytrim-undo-0"),
          std::string("req.keytrim-undo-XXXXXXXX"), std::string("req.keytrim-undo.bak"),
          std::string("req\0.keytrim-undo", 18), std::string(300, 'x') + ".keytrim-undo",
          std::string(243, 'x') + ".keytrim-undo", std::string("req.keytrim-undo-Z1234567"),
          std::string("req.keytrim-undo-1234567Z")})
        EXPECT_FALSE(keytrim::decode_mark(keytrim::encode_mark({.id = id, .journal = name})))
            << name;
    EXPECT_TRUE(keytrim::decode_mark(
        keytrim::encode_mark({.id = id, .journal = std::string(242, 'x') + ".keytrim-undo"})));
    EXPECT_FALSE(keytrim::decode_mark("KTJRNL1\n/dev/ttyS0"));
    EXPECT_FALSE(keytrim::decode_mark("KTMARK0\n" + std::string(16, 'x') + "req.keytrim-undo"));

    // A name too long for the usual one keeps the whole name there, and
    // its fresh one, cut short to fit, is as long as a name may be, the
    // hash of the whole name in 16 hex digits at the cut.
    const std::string long_name(300, 'n');
    EXPECT_EQ(keytrim::journal_name(long_name), long_name + ".keytrim-undo");
    const auto cut = keytrim::journal_name(long_name, &id);
    EXPECT_EQ(cut.size(), std::size_t{NAME_MAX});
    EXPECT_EQ(cut.substr(0, 217), std::string(217, 'n'));
    EXPECT_EQ(cut.find_first_not_of("0123456789abcdef", 217), std::size_t{233});
    EXPECT_EQ(cut.substr(233), ".keytrim-undo-09080700");
}

using test::unhex;

// Bytes that runs before wrote, and that a run now must read the same: a
// record, a mark and a journal's header are kept on the disk across
// versions, and a run stopped by one is recovered by the next.
TEST(Record, ReadsWhatEarlierRunsWrote)
{
    const std::string text = "CN=x\nSPKAC=ABCD\r\nEFGH\r\nIJ\r\n";
    const std::string record = unhex(
        "4b54554e444f310a080706050403020188776655443322110f00000000000000eb7a7c5e58883068"
        "0c000000000000000d0a454647480d0a494a0d0ad3cc13402f56e054");
    const auto back = keytrim::decode(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header.fs, 0x0102030405060708U);
    EXPECT_EQ(back->header.ino, 0x1122334455667788U);
    EXPECT_EQ(back->header.at, 15U);
    EXPECT_EQ(back->header.head_hash, keytrim::hash(std::string_view(text).substr(0, 15)));
    EXPECT_EQ(back->tail, std::string_view(text).substr(15));
    EXPECT_EQ(keytrim::encode(*back).bytes(), record);

    keytrim::Id id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<unsigned char>(0xa0 + i);
    const std::string mark =
        unhex("4b544d41524b310aa0a1a2a3a4a5a6a7a8a9aaabacadaeaf7265712e6b65797472696d2d756e646f");
    const auto marked = keytrim::decode_mark(mark);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->id, id);
    EXPECT_EQ(marked->journal, "req.keytrim-undo");
    const auto header = keytrim::journal_header(id, {.birth = 0x0102030405060708,
                                                     .ino = 9,
                                                     .own_birth = 10,
                                                     .folder = 11,
                                                     .folder_birth = 12,
                                                     .name = 13});
    EXPECT_EQ(std::string(header.data(), header.size()),
              unhex("4b544a524e4c330aa0a1a2a3a4a5a6a7a8a9aaabacadaeaf0807060504030201"
                    "0900000000000000"
                    "0a00000000000000"
                    "0b00000000000000"
                    "0c00000000000000"
                    "0d00000000000000"));
    // A journal as runs wrote it before the file's birth was kept: its id,
    // no birth, and the record right after.
    const auto unborn =
        keytrim::decode_journal(unhex("4b544a524e4c320aa0a1a2a3a4a5a6a7a8a9aaabacadaeaf") + "rec");
    ASSERT_TRUE(unborn);
    EXPECT_EQ(unborn->id, id);
    EXPECT_FALSE(unborn->origin);
    EXPECT_EQ(unborn->record, "rec");
    EXPECT_EQ(keytrim::journal_name_of(1234, &id), ".keytrim-undo.1234-a0a1a2a3");
    EXPECT_EQ(keytrim::journal_name("req", &id), "req.keytrim-undo-a0a1a2a3");
    // A name is told as one a run gives a request's journal, fresh or not,
    // a long request's cut short, and ended with the hash of its whole
    // name.
    const std::string long_name(250, 'n');
    for (const auto& [name, request, is] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"req.keytrim-undo", "req", true},
             {"req.keytrim-undo-a0a1a2a3", "req", true},
             {keytrim::journal_name(long_name, &id), long_name, true},
             {keytrim::journal_name(long_name), long_name, true},
             {"req.keytrim-undo-a0a1a2a", "req", false},
             {"req.keytrim-undo-a0a1a2aZ", "req", false},
             {"req.keytrim-undo", "re", false},
             {"xreq.keytrim-undo", "req", false},
             // Another name that begins with this one's, whose own
             // journal's name begins with this one's stem.
             {"req-2.keytrim-undo-a0a1a2a3", "req", false},
             {keytrim::journal_name("req-" + long_name, &id), "req", false},
             {".keytrim-undo.12", "req", false},
             // Another long name that begins as this one does has a
             // journal of its own.
             {keytrim::journal_name(long_name + "x", &id), long_name, false},
             {keytrim::journal_name(long_name, &id), long_name.substr(0, 240) + "x", false},
         })
        EXPECT_EQ(keytrim::journal_name_for(name, request), is) << name;
    EXPECT_NE(keytrim::journal_name(long_name, &id),
              keytrim::journal_name(long_name.substr(0, 249) + "m", &id));
}

}  // namespace
