// Appending: blocks added behind the old ones, the header fields rewritten,
// and a file left byte for byte as it was whenever the append fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/fault_io.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/pic2_streams.h"
#include "tests/support/test_files.h"

namespace {

using namespace pic2_bytes;

int16_t write_block(Pic2File* h, int16_t x, int16_t y, int16_t w, int16_t ht, int32_t value) {
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(h, &buf, x, y, w, ht, "P2BM", -1);
    while (line >= 0) {
        for (int i = 0; i < w; ++i) buf[i] = value + line;
        line = pic2_line(h, &buf);
    }
    return line;
}

class Pic2Append : public ::testing::Test {
  protected:
    void SetUp() override {
        pic2_set_palette(0, 0, nullptr);
        pic2_set_saver("first saver", 15, -1, -1, 1, 1, 0);
    }
    // A file with one 100 x 50 block at (0, 0), a comment and a text line.
    std::string first_file(const char* name = "A.p2") {
        const std::string path = dir_.file(name);
        Pic2File* h = pic2_create(path.c_str(), "old text", "old\ncomment", "old author", 5);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(write_block(h, 0, 0, 100, 50, 0x100), -2);
        EXPECT_EQ(pic2_close(h), 0);
        return path;
    }
    ScratchDir dir_;
};

TEST_F(Pic2Append, SecondBlockBehindTheFirst) {
    const std::string path = first_file();
    Bytes before = read_file(path);
    set_be16(before, 116, 0xFFFF);  // header width -1, as if never filled in
    write_file(path, before);

    uint8_t pal[3] = {9, 9, 9};
    pic2_set_palette(1, 8, pal);  // not the file's: must not be taken over
    pic2_set_saver("second saver", 15, -1, -1, 7, -7, 0);
    Pic2File* h = pic2_append(path.c_str(), "new text", "new comment", "new author", 6);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mode, Pic2Mode::write);
    EXPECT_EQ(h->next_pos, int32_t(before.size() - 8));  // the old terminator
    EXPECT_EQ(write_block(h, 0, 50, 100, 50, 0x200), -2);
    ASSERT_EQ(pic2_close(h), 0);

    const Bytes after = read_file(path);
    const size_t block = 26 + 100 * 50 * 2;
    ASSERT_EQ(after.size(), before.size() + block);
    // Everything before the old terminator stays, apart from the header.
    EXPECT_EQ(Bytes(after.begin() + 124, after.begin() + long(before.size()) - 8),
              Bytes(before.begin() + 124, before.end() - 8));
    EXPECT_EQ(Bytes(after.end() - 8, after.end()), Bytes(8, 0));
    EXPECT_EQ(std::string(after.begin() + 4, after.begin() + 22), "new author        ");
    EXPECT_EQ(std::string(after.begin() + 22, after.begin() + 30), "A       ");
    EXPECT_EQ(std::string(after.begin() + 32, after.begin() + 62),
              "old text" + std::string(22, ' '));
    EXPECT_EQ(std::string(after.begin() + 64, after.begin() + 94),
              "second saver" + std::string(18, ' '));
    EXPECT_EQ(be16(after, 98), 0u);
    EXPECT_EQ(be16(after, 100), 6u);
    EXPECT_EQ(be32(after, 106), be32(before, 106));
    EXPECT_EQ(be16(after, 112), 7u);
    EXPECT_EQ(be16(after, 114), uint16_t(-7));
    EXPECT_EQ(be16(after, 116), 100u);
    EXPECT_EQ(be16(after, 118), 100u);

    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->comment), "old\r\ncomment");
    EXPECT_EQ(r->palette_count, 0);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_next_block(r), 1);
    EXPECT_EQ(r->block->y, 50);
    ASSERT_EQ(pic2_begin_read(r), 0);
    int32_t* buf = nullptr;
    ASSERT_EQ(pic2_line(r, &buf), 0);
    EXPECT_EQ(buf[99], 0x200);
    EXPECT_EQ(pic2_next_block(r), 0);
    EXPECT_EQ(pic2_close(r), 0);
    pic2_set_palette(0, 0, nullptr);
}

TEST_F(Pic2Append, KeepsAPrefixAndStepsOverUnknownBlocks) {
    const std::string path = dir_.file("P.p2");
    const Bytes file = Bytes(128, 0xAA) + header(15, -1, -1, 124) +
                       block("P2BM", 2, 1, 0, 0, {0, 1, 0, 2}) + block("WHAT", 9, 9, 9, 9, {7}) +
                       terminator();
    write_file(path, file);
    Pic2File* h = pic2_append(path.c_str(), "", nullptr, "x", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 2, 0, 3, 2, 0x10), -2);
    ASSERT_EQ(pic2_close(h), 0);

    const Bytes after = read_file(path);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 128), Bytes(128, 0xAA));
    EXPECT_EQ(be16(after, 128 + 116), 5u);  // block 2 + 3
    EXPECT_EQ(be16(after, 128 + 118), 2u);
    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->prefixed, 1);
    std::vector<int> walk = {pic2_first_block(r)};
    for (int i = 0; i < 3; ++i) walk.push_back(pic2_next_block(r));
    EXPECT_EQ(walk, (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(pic2_close(r), 0);
}

TEST_F(Pic2Append, MissingFileIsCreated) {
    const std::string made = dir_.file("new/N.p2");
    const std::string appended = dir_.file("app/N.p2");
    std::filesystem::create_directory(dir_.file("new"));
    std::filesystem::create_directory(dir_.file("app"));
    Pic2File* c = pic2_create(made.c_str(), "text", "comment", "author", 3);
    Pic2File* a = pic2_append(appended.c_str(), "text", "comment", "author", 3);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(write_block(c, 0, 0, 4, 4, 1), -2);
    EXPECT_EQ(write_block(a, 0, 0, 4, 4, 1), -2);
    ASSERT_EQ(pic2_close(c), 0);
    ASSERT_EQ(pic2_close(a), 0);
    Bytes x = read_file(made), y = read_file(appended);
    ASSERT_EQ(x.size(), y.size());
    set_be32(x, 102, 0);
    set_be32(y, 102, 0);
    EXPECT_EQ(x, y);

    pic2_errno = 0;
    EXPECT_EQ(pic2_append(dir_.file("none/N.p2").c_str(), "", nullptr, "", 1), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_ENOENT);
}

// Every way an append can fail: null with the cause, no byte changed, and
// the file never opened for writing unless everything else had succeeded.
TEST_F(Pic2Append, FailuresLeaveTheFileUnchanged) {
    const std::string good = first_file("G.p2");
    const Bytes good_bytes = read_file(good);
    Bytes cut(good_bytes.begin(), good_bytes.end() - 8);  // no terminator
    Bytes bad_size = good_bytes;
    set_be32(bad_size, be32(good_bytes, 106) + 4, 3);
    Bytes junk(2000, 'j');
    pic2_set_saver("", 24, -1, -1, 0, 0, 0);
    const std::string deep = first_file("D.p2");  // depth 24
    pic2_set_saver("", 15, -1, -1, 0, 0, 0);

    struct Case {
        const char* what;
        std::string path;
        FaultPlan plan;
        int16_t code;
    };
    auto put = [&](const char* name, const Bytes& b) {
        write_file(dir_.file(name), b);
        return dir_.file(name);
    };
    const std::vector<Case> cases = {
        {"another depth", deep, {}, PIC2_EFORMAT},
        {"not a PIC2 file", put("J.p2", junk), {}, PIC2_EFORMAT},
        {"empty file", put("E.p2", {}), {}, PIC2_EFORMAT},
        {"no terminator", put("C.p2", cut), {}, PIC2_ESHORT},
        {"block size 3", put("S.p2", bad_size), {}, PIC2_EFORMAT},
        {"access denied", good, {.open_rw_errno = EACCES}, PIC2_EACCES},
        {"read-only file system", good, {.open_rw_errno = EROFS}, PIC2_EACCES},
        {"unreadable", good, {.open_read_errno = EACCES}, PIC2_EACCES},
        {"close of the reading file", good, {.close_errno = EIO}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = read_file(c.path);
        pic2_errno = 0;
        FaultIo faults(c.plan);
        EXPECT_EQ(pic2_append(c.path.c_str(), "t", "c", "a", 1), nullptr);
        if (c.code) {
            EXPECT_EQ(pic2_errno, c.code);
        } else {
            EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
        }
        EXPECT_EQ(read_file(c.path), before);
        if (c.plan.open_rw_errno == 0 && c.plan.close_errno == 0) {
            EXPECT_EQ(faults.opens_rw(), 0);
        }
    }
    // A read failing at any call of the open and the walk.
    for (int at = 1;; ++at) {
        SCOPED_TRACE(at);
        pic2_errno = 0;
        Pic2File* h = nullptr;
        int reads = 0;
        {
            FaultIo faults({.read_at = at, .read_errno = EIO});
            h = pic2_append(good.c_str(), "t", "c", "a", 1);
            reads = faults.reads();
            if (at <= reads) {
                EXPECT_EQ(faults.opens_rw(), 0);
            }
        }
        if (at > reads) {  // past the last read: the append succeeds
            ASSERT_NE(h, nullptr);
            pic2_abandon(h);
            break;
        }
        EXPECT_EQ(h, nullptr);
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
        EXPECT_EQ(read_file(good), good_bytes);
    }
    EXPECT_EQ(read_file(good), good_bytes);
}

// What a reader makes of a file: the header bytes, then every block's header
// and lines as the library reads them; "unreadable" when it cannot.
struct ReadBack {
    Bytes header;
    std::vector<std::vector<int32_t>> blocks;  // x, y, width, height, then the pixels
    bool operator==(const ReadBack&) const = default;
};

ReadBack read_back(const std::string& path) {
    ReadBack r;
    Pic2File* h = pic2_open(path.c_str());
    if (!h) return r;
    const Bytes bytes = read_file(path);
    const size_t at = h->prefixed ? 128 : 0;
    r.header.assign(bytes.begin() + long(at), bytes.begin() + long(at) + 124);
    int walk = pic2_first_block(h);
    for (; walk == 1; walk = pic2_next_block(h)) {
        const Pic2BlockHeader& b = *h->block;
        std::vector<int32_t> v = {b.x, b.y, b.width, b.height};
        int32_t* line = nullptr;
        if (pic2_begin_read(h) != 0) break;
        while (pic2_line(h, &line) >= 0) v.insert(v.end(), line, line + b.width);
        r.blocks.push_back(v);
    }
    if (walk != 0) r.blocks.push_back({-1});  // the walk failed
    pic2_close(h);
    return r;
}

// Two blocks appended to a file, optionally behind a 128-byte prefix and
// with bytes behind its terminator. Returns pic2_close's result.
int append_two(const std::string& path) {
    Pic2File* h = pic2_append(path.c_str(), "", nullptr, "new author", 9);
    if (!h) return -9;
    pic2_set_time(h, 777);
    write_block(h, 0, 50, 30, 4, 0x300);
    write_block(h, 40, 50, 10, 3, 0x400);
    return pic2_close(h);
}

// A crash at any write of an append (the write cut short or not made, and
// nothing after it reaching the file) leaves the old blocks or the new
// ones. Every write but the last sits behind the old terminator, which
// stays one until the single byte that turns it into the first new tag;
// the header that describes the new file comes before that byte, so the
// new blocks never stand under the old header: once linked in, the file is
// the clean append's, byte for byte. Before that, running the same append
// again on what the crash left gives exactly the file of a clean append.
TEST_F(Pic2Append, CrashAtAnyWriteLeavesAFileThatTheSameAppendCompletes) {
    const std::string plain = first_file("K.p2");
    const Bytes plain_bytes = read_file(plain);
    struct Layout {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Layout> layouts = {
        {"plain", plain_bytes},
        {"prefixed", Bytes(128, 0x55) + plain_bytes},
        {"bytes behind the terminator", plain_bytes + Bytes(300, 0xEE)},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        const std::string path = dir_.file("crash.p2");
        write_file(path, l.bytes);
        const ReadBack old_file = read_back(path);
        ASSERT_EQ(old_file.blocks.size(), 1u);
        int writes = 0;
        {
            FaultIo count({});
            ASSERT_EQ(append_two(path), 0);
            writes = count.writes();
        }
        const Bytes clean = read_file(path);
        const ReadBack new_file = read_back(path);
        ASSERT_EQ(new_file.blocks.size(), 3u);
        ASSERT_NE(new_file.header, old_file.header);
        for (int at = 1; at <= writes; ++at) {
            for (const long keep : {-1L, 1L, 13L}) {
                SCOPED_TRACE("crash at write " + std::to_string(at) + " keeping " +
                             std::to_string(keep));
                write_file(path, l.bytes);
                {
                    FaultIo crash({.write_at = at, .write_keep = keep, .crash = true});
                    EXPECT_EQ(append_two(path), -1);
                }
                const ReadBack got = read_back(path);
                if (got.blocks == old_file.blocks) {
                    // The header is the old one, the new one, or, cut in
                    // its write, the new one's first bytes on the old.
                    ASSERT_EQ(got.header.size(), old_file.header.size());
                    for (size_t i = 0; i < got.header.size(); ++i)
                        EXPECT_TRUE(got.header[i] == old_file.header[i] ||
                                    got.header[i] == new_file.header[i])
                            << "header byte " << i;
                    EXPECT_EQ(append_two(path), 0);
                    EXPECT_EQ(read_file(path), clean);
                } else {
                    // Linked in: the append is complete, header and all.
                    EXPECT_EQ(got.blocks, new_file.blocks);
                    EXPECT_EQ(read_file(path), clean);
                }
            }
        }
    }
}

// A write that fails once, and only that one (the process goes on), links
// nothing in: the block whose write failed reports it, the close fails, and
// the file reads as before. The second terminator word and the header are
// writes like any other.
TEST_F(Pic2Append, OneFailedWriteLinksNothingIn) {
    const std::string path = first_file("W.p2");
    const Bytes before = read_file(path);
    const ReadBack old_file = read_back(path);
    int writes = 0;
    {
        FaultIo count({});
        ASSERT_EQ(append_two(path), 0);
        writes = count.writes();
    }
    for (int at = 1; at < writes; ++at) {  // the last write is the link byte itself
        SCOPED_TRACE("write " + std::to_string(at) + " fails");
        write_file(path, before);
        pic2_errno = 0;
        {
            FaultIo faults({.write_at = at, .write_errno = EIO});
            EXPECT_EQ(append_two(path), -1);
        }
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
        EXPECT_EQ(read_back(path), old_file);
    }
}

// The new blocks and their terminator are on disk before the header that
// describes them, and that header before the byte that links them in: one
// flush after every write behind the old terminator, the header, a second
// flush, then that byte.
TEST_F(Pic2Append, NewBlocksAndHeaderAreFlushedBeforeTheyAreLinkedIn) {
    const std::string path = first_file("O.p2");
    const int64_t terminator_at = int64_t(read_file(path).size()) - 8;
    std::vector<WriteSeen> log;
    {
        FaultIo watch({});
        ASSERT_EQ(append_two(path), 0);
        EXPECT_EQ(watch.syncs(), 2);
        log = watch.write_log();
    }
    ASSERT_GE(log.size(), 3u);
    const WriteSeen& header = log[log.size() - 2];
    EXPECT_EQ(header.pos, 0);
    EXPECT_EQ(header.count, 124u);
    EXPECT_EQ(header.syncs_before, 1);
    const WriteSeen& link = log.back();
    EXPECT_EQ(link.pos, terminator_at);
    EXPECT_EQ(link.count, 1u);
    EXPECT_EQ(link.syncs_before, 2);
    for (size_t i = 0; i + 2 < log.size(); ++i) {
        EXPECT_GT(log[i].pos, terminator_at) << "write " << i;
        EXPECT_EQ(log[i].syncs_before, 0) << "write " << i;
    }
    // A file that gets no complete block needs no flush: the terminator
    // written at the old one's place is the same 8 zeros.
    FaultIo none({});
    Pic2File* h = pic2_append(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_close(h), 0);
    EXPECT_EQ(none.syncs(), 0);
}

// A flush that fails links nothing in and leaves the header alone: the file
// reads as before, and the close reports the failure.
TEST_F(Pic2Append, FailedFlushLeavesTheOldFile) {
    const std::string path = first_file("F.p2");
    const ReadBack before = read_back(path);
    pic2_errno = 0;
    {
        FaultIo faults({.sync_at = 1, .sync_errno = EIO});
        EXPECT_EQ(append_two(path), -1);
    }
    EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
    EXPECT_EQ(read_back(path), before);
}

// Files for the walked append, in bytes: blocks of a known and an unknown
// tag, a prefix, no blocks at all.
struct WalkedCase {
    const char* what;
    Bytes file;
};
std::vector<WalkedCase> walked_cases() {
    return {
        {"one block",
         header(15, -1, -1, 124) + block("P2BM", 2, 1, 0, 0, {0, 1, 0, 2}) + terminator()},
        {"a prefix and an unknown block", Bytes(128, 0xAA) + header(15, -1, -1, 124) +
                                              block("P2BM", 2, 1, 0, 0, {0, 1, 0, 2}) +
                                              block("WHAT", 9, 9, 9, 9, {7}) + terminator()},
        {"no blocks, a wider header", header(15, 40, 3, 124) + terminator()},
        {"bytes behind the terminator", header(15, -1, -1, 124) +
                                            block("P2BM", 1, 1, 30, 0, {0, 4}) + terminator() +
                                            Bytes(50, 0xEE)},
    };
}

// The caller's walk serves the append: the file comes out byte for byte as
// pic2_append_io makes it, with the same flushes, and nothing is read again.
TEST_F(Pic2Append, WalkedAppendWritesWhatAppendIoWrites) {
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    const Pic2Io io = byte_stream_io();
    for (const WalkedCase& c : walked_cases()) {
        for (const bool part_read : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (part_read ? ", a block left part read" : ""));
            pic2_set_saver("walked", 15, -1, -1, 3, 4, 0);
            ByteStream by_io;
            by_io.bytes = c.file;
            Pic2File* a = pic2_append_io(&io, &by_io, "", nullptr, "author", 9);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(write_block(a, 1, 2, 3, 2, 0x40), -2);
            ASSERT_EQ(pic2_close(a), 0);

            ByteStream walked;
            walked.bytes = c.file;
            Pic2File* h = pic2_open_io(&io, &walked);
            ASSERT_NE(h, nullptr);
            int r = pic2_first_block(h);
            if (part_read && r == PIC2_BLOCK_KNOWN) {
                int32_t* line = nullptr;
                ASSERT_EQ(pic2_begin_read(h), 0);
                ASSERT_EQ(pic2_line(h, &line), 0);
            }
            while (r > 0) r = pic2_next_block(h);
            ASSERT_EQ(r, PIC2_BLOCK_END);
            const int reads = walked.reads;
            ASSERT_EQ(pic2_append_walked(h, "author", 9), h);
            EXPECT_EQ(write_block(h, 1, 2, 3, 2, 0x40), -2);
            ASSERT_EQ(pic2_close(h), 0);
            EXPECT_EQ(walked.reads, reads);
            EXPECT_EQ(walked.bytes, by_io.bytes);
            EXPECT_EQ(walked.syncs, by_io.syncs);
            EXPECT_EQ(walked.closes, 1);
        }
    }
    unsetenv("SOURCE_DATE_EPOCH");
}

// What pic2_append_walked refuses leaves the handle reading as it did and
// the file untouched.
TEST_F(Pic2Append, WalkedAppendRefusals) {
    const std::string path = dir_.file("R.p2");
    const Bytes two = header(15, -1, -1, 124) + block("P2BM", 1, 1, 0, 0, {0, 2}) +
                      block("P2BM", 1, 1, 1, 0, {0, 4}) + terminator();
    write_file(path, two);
    EXPECT_EQ(pic2_append_walked(nullptr, "", 0), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);

    const auto walk_all = [](Pic2File* h) {
        int r = pic2_first_block(h);
        while (r > 0) r = pic2_next_block(h);
        return r;
    };
    struct Refusal {
        const char* what;
        Bytes file;
        bool read_only;
        int16_t depth;
        std::function<void(Pic2File*)> walk;
        int16_t code;
    };
    const Bytes cut(two.begin(), two.end() - 4);
    const std::vector<Refusal> refusals = {
        {"not walked", two, false, 15, [](Pic2File*) {}, PIC2_EFORMAT},
        {"walked part way", two, false, 15, [](Pic2File* h) { pic2_first_block(h); }, PIC2_EFORMAT},
        {"walked, then begun again", two, false, 15,
         [&](Pic2File* h) {
             walk_all(h);
             pic2_first_block(h);
         },
         PIC2_EFORMAT},
        {"walked on from a block gone to straight", two, false, 15,
         [&](Pic2File* h) {
             EXPECT_EQ(pic2_block_at(h, 124 + 28), 1);
             EXPECT_EQ(pic2_next_block(h), 0);
         },
         PIC2_EFORMAT},
        {"a read-only stream", two, true, 15, walk_all, PIC2_EFORMAT},
        {"another depth", two, false, 24, walk_all, PIC2_EFORMAT},
        {"a walk that failed", cut, false, 15, [&](Pic2File* h) { EXPECT_EQ(walk_all(h), -1); },
         PIC2_ESHORT},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        pic2_set_saver("walked", c.depth, -1, -1, 0, 0, 0);
        ByteStream s;
        s.bytes = c.file;
        const Pic2Io io = byte_stream_io(c.read_only);
        Pic2File* h = pic2_open_io(&io, &s);
        ASSERT_NE(h, nullptr);
        c.walk(h);
        pic2_errno = 0;
        EXPECT_EQ(pic2_append_walked(h, "x", 1), nullptr);
        const int code = pic2_errno;
        EXPECT_EQ(code, c.code);
        // Still a read handle on the unchanged file.
        EXPECT_EQ(pic2_begin_write(h, nullptr, 0, 0, 1, 1, "P2BM", -1), -1);
        if (c.code == PIC2_EFORMAT) {
            EXPECT_EQ(pic2_error(h), 0);
            EXPECT_EQ(walk_all(h), 0);
        }
        EXPECT_EQ(pic2_close(h), c.code == PIC2_EFORMAT ? 0 : -1);
        EXPECT_EQ(s.writes, 0);
        EXPECT_EQ(s.bytes, c.file);
    }
    // Handles on the library's own descriptor (read-only) or on memory
    // cannot take blocks, however far they were walked.
    pic2_set_saver("walked", 15, -1, -1, 0, 0, 0);
    Pic2File* by_path = pic2_open(path.c_str());
    Pic2File* in_memory = pic2_open_memory(two.data(), two.size());
    for (Pic2File* h : {by_path, in_memory}) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(walk_all(h), 0);
        EXPECT_EQ(pic2_append_walked(h, "x", 1), nullptr);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        EXPECT_EQ(pic2_close(h), 0);
    }
    EXPECT_EQ(read_file(path), two);
    // A write handle is not a walked one.
    ByteStream made;
    const Pic2Io io = byte_stream_io();
    Pic2File* w = pic2_create_io(&io, &made, "W", "", nullptr, "", 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(pic2_append_walked(w, "x", 1), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(pic2_close(w), 0);
}

}  // namespace
