// The handle's byte I/O with the prefix hidden, text fields and buffer sets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "platform/fileio.h"
#include "tests/support/fault_io.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/pic2_streams.h"
#include "tests/support/test_files.h"

namespace {

using namespace pic2_bytes;

TEST(Pic2CopyPadded, CutPaddedAndNothingBeyond) {
    struct Case {
        const char* text;
        int width;
        const char* field;
    };
    const Case cases[] = {{"ABC", 5, "ABC  "}, {"ABCDEFG", 5, "ABCDE"}, {nullptr, 5, "     "},
                          {"", 5, "     "},    {"AB", 0, ""},           {"A\0B", 3, "A  "}};
    for (const Case& c : cases) {
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        pic2_copy_padded(buf, c.text, c.width);
        EXPECT_EQ(std::string(buf, size_t(c.width)), c.field);
        for (size_t i = size_t(c.width); i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << i;
    }
}

// The host's read, under the library's file operations: it gathers what
// arrives in pieces, keeps what it has when an error follows, and is not put
// off by a signal.
TEST(PosixFileRead, PiecesErrorsAndSignals) {
    const auto read = platform_posix_file_ops.read;
    char buf[16] = {};
    {
        // Bytes, then an error: the peer went away with a byte unread.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[0], "abc", 3), 3);
        ASSERT_EQ(write(sv[1], "z", 1), 1);
        close(sv[0]);
        EXPECT_EQ(read(sv[1], buf, sizeof buf), 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
        close(sv[1]);
    }
    {
        // An error before any byte is a failure.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], "z", 1), 1);
        close(sv[0]);
        errno = 0;
        EXPECT_EQ(read(sv[1], buf, sizeof buf), -1);
        EXPECT_EQ(errno, ECONNRESET);
        close(sv[1]);
    }
    {
        // Part now, a signal while waiting for the rest, then the rest.
        struct sigaction sa {
        }, old{};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: the blocked read returns EINTR
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], "12345", 5), 5);
        const pthread_t reader = pthread_self();
        std::thread writer([&] {
            usleep(100000);
            pthread_kill(reader, SIGALRM);
            usleep(100000);
            EXPECT_EQ(write(p[1], "6789", 4), 4);
            close(p[1]);
        });
        EXPECT_EQ(read(p[0], buf, 9), 9);
        writer.join();
        EXPECT_EQ(std::string(buf, 9), "123456789");
        close(p[0]);
        sigaction(SIGALRM, &old, nullptr);
    }
}

class Pic2Io : public ::testing::Test {
  protected:
    // A handle reading a file of the bytes 0, 1, 2, ... behind an optional
    // 128-byte prefix that begins with the magic's absence.
    Pic2File* open_counting(bool prefix, size_t n = 300) {
        Bytes b;
        if (prefix) b = Bytes(128, 0xEE);
        Bytes body = header(15, 1, 1, 124) + terminator();
        for (size_t i = body.size(); i < n; ++i) body.push_back(uint8_t(i));
        b = b + body;
        path_ = dir_.file("io.p2");
        write_file(path_, b);
        Pic2File* h = pic2_open(path_.c_str());
        EXPECT_NE(h, nullptr);
        return h;
    }
    ScratchDir dir_;
    std::string path_;
};

TEST_F(Pic2Io, ShortReadRecords257AndKeepsTheBytes) {
    Pic2File* h = open_counting(false);
    ASSERT_EQ(pic2_seek(h, 297, 0), 297);
    uint8_t buf[8] = {};
    pic2_errno = 0;
    EXPECT_EQ(pic2_read(h, buf, 8), 3);
    EXPECT_EQ(h->error, PIC2_ESHORT);
    EXPECT_EQ(pic2_errno, PIC2_ESHORT);
    EXPECT_EQ(buf[0], 297 & 0xFF);
    EXPECT_EQ(buf[2], 299 & 0xFF);
    pic2_close(h);

    h = open_counting(false);
    ASSERT_EQ(pic2_seek(h, 297, 0), 297);
    pic2_errno = 0;
    EXPECT_EQ(pic2_read_some(h, buf, 8), 3);  // no error for refills
    EXPECT_EQ(h->error, 0);
    EXPECT_EQ(pic2_read_some(h, buf, 8), 0);
    EXPECT_EQ(h->error, 0);
    EXPECT_EQ(pic2_errno, 0);
    EXPECT_EQ(pic2_close(h), 0);
}

TEST_F(Pic2Io, BigEndianReaders) {
    Pic2File* h = open_counting(false);
    ASSERT_EQ(pic2_seek(h, 200, 0), 200);
    EXPECT_EQ(pic2_read_u8(h), 200);
    EXPECT_EQ(pic2_read_u16(h), 201 << 8 | 202);
    EXPECT_EQ(pic2_read_u32(h), uint32_t(203) << 24 | 204 << 16 | 205 << 8 | 206);
    EXPECT_EQ(pic2_tell(h), 207);
    EXPECT_EQ(pic2_close(h), 0);
}

// Positions count from the header: the prefix is invisible whatever the
// origin, and the bytes found are the same.
TEST_F(Pic2Io, PrefixIsHiddenFromPositions) {
    for (bool prefix : {false, true}) {
        SCOPED_TRACE(prefix);
        Pic2File* h = open_counting(prefix);
        EXPECT_EQ(h->prefixed, prefix ? 1 : 0);
        EXPECT_EQ(pic2_seek(h, 0, 0), 0);
        EXPECT_EQ(pic2_tell(h), 0);
        EXPECT_EQ(h->pos, prefix ? 128 : 0);
        EXPECT_EQ(pic2_read_u32(h), 0x50324454u);  // "P2DT"
        EXPECT_EQ(pic2_seek(h, 150, 0), 150);
        EXPECT_EQ(pic2_seek(h, 10, 1), 160);
        EXPECT_EQ(pic2_read_u8(h), 160);
        EXPECT_EQ(pic2_seek(h, -2, 2), 298);
        EXPECT_EQ(pic2_read_u8(h), 298 & 0xFF);
        EXPECT_EQ(pic2_close(h), 0);
    }
}

TEST_F(Pic2Io, WritesShortOrFailing) {
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("", 15, 0, 0, 0, 0, 0);
    const std::string path = dir_.file("w.p2");
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    uint8_t data[100];
    for (int i = 0; i < 100; ++i) data[i] = uint8_t(i);
    {
        FaultIo faults({.write_at = 1, .write_keep = 40});
        EXPECT_EQ(pic2_write(h, data, 100), 40);
        EXPECT_EQ(h->error, PIC2_ENOSPC);
        EXPECT_EQ(pic2_errno, PIC2_ENOSPC);
    }
    {
        FaultIo faults({.write_at = 1, .write_errno = EIO});
        EXPECT_LT(pic2_write(h, data, 100), 0);
        EXPECT_STREQ(pic2_message(h->error), pic2_message(3));
    }
    pic2_write_u16(h, 0xABCD);
    pic2_write_u32(h, 0x01020304);
    pic2_write_u8(h, 0xEF);
    EXPECT_NE(h->error, 0);  // the handle's error stays
    pic2_abandon(h);         // no terminator over the bytes written
    const Bytes b = read_file(path);
    EXPECT_EQ(Bytes(b.begin() + 124, b.begin() + 164), Bytes(data, data + 40));
    EXPECT_EQ(Bytes(b.begin() + 164, b.begin() + 171),
              (Bytes{0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0xEF}));
}

// Heap buffer sets have the sizes the codecs rely on: writing every byte of
// each is clean under the address sanitizer, and releasing twice is harmless.
TEST_F(Pic2Io, HeapBufferSetSizes) {
    pic2_set_saver("", 15, 0, 0, 0, 0, 0);
    Pic2File* h = pic2_create(dir_.file("b.p2").c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    for (int16_t w : {0, 1, 313}) {
        h->block->width = w;
        ASSERT_EQ(pic2_alloc_buffers(h), 0);
        const size_t n = size_t(w) + 8;
        for (int32_t* b : h->wide_buf) std::memset(b, 0x11, n * 4);
        for (uint8_t* b : h->narrow_buf) std::memset(b, 0x22, n);
        std::memset(h->table_64k, 1, 65536);
        std::memset(h->table_1k, 1, 1024);
        std::memset(h->table_32k, 1, 32768);
        pic2_free_buffers(h);
        pic2_free_buffers(h);
        EXPECT_EQ(h->wide_buf[2], nullptr);
        EXPECT_EQ(h->table_32k, nullptr);
    }
    h->block->width = 5;
    ASSERT_EQ(pic2_alloc_buffers(h), 0);
    EXPECT_EQ(h->wide_buf[0][12], 0);  // zero-filled
    EXPECT_EQ(h->table_1k[1023], 0);
    ASSERT_EQ(pic2_alloc_buffers(h), 0);  // a set left over is released first
    EXPECT_EQ(pic2_close(h), 0);          // and the last one here
}

// --- The caller's streams ---

// Writes a file of two blocks on an open handle and closes it.
int fill_and_close(Pic2File* h) {
    const uint8_t rgb[6 * 4 * 3] = {1, 2, 3, 200, 100, 50};
    pic2_set_time(h, 4242);
    if (pic2_write_rgba(h, "P2SS", 0, 0, 6, 4, rgb, 18, 3, nullptr) != 0) return -1;
    if (pic2_write_rgba(h, "P2BM", 3, 2, 6, 4, rgb, 18, 3, nullptr) != 0) return -1;
    return pic2_close(h);
}

// A file created, then appended to, by path and through a stream: the same
// bytes; the stream's own close is called once, at pic2_close.
TEST_F(Pic2Io, StreamsWriteWhatPathsWrite) {
    const uint8_t pal[3] = {9, 8, 7};
    const auto settings = [&] {
        pic2_set_saver("streams", 15, -1, -1, 3, 4, 0);
        pic2_set_palette(1, 8, pal);
    };
    settings();
    const std::string path = dir_.file("created.p2");
    ASSERT_EQ(fill_and_close(pic2_create(path.c_str(), "text", "one\ntwo", "me", 5)), 0);
    ByteStream s;
    const ::Pic2Io io = byte_stream_io();
    settings();
    Pic2File* h = pic2_create_io(&io, &s, "some/dir/created.p2", "text", "one\ntwo", "me", 5);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(fill_and_close(h), 0);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.bytes, read_file(path));

    settings();
    Pic2File* a = pic2_append(path.c_str(), "ignored", nullptr, "you", 6);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(fill_and_close(a), 0);
    settings();
    s.closes = s.syncs = 0;
    a = pic2_append_io(&io, &s, "ignored", nullptr, "you", 6);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(fill_and_close(a), 0);
    EXPECT_EQ(s.closes, 1);
    EXPECT_GE(s.syncs, 1);  // before the new blocks are linked in
    EXPECT_EQ(s.bytes, read_file(path));
    pic2_set_palette(0, 0, nullptr);
}

// Streams that cannot do what is asked: refused, and the stream is left to
// the caller (not closed).
TEST_F(Pic2Io, StreamRefusals) {
    pic2_set_saver("", 15, -1, -1, 0, 0, 0);
    const ::Pic2Io read_only = byte_stream_io(true);
    ::Pic2Io no_seek = byte_stream_io();
    no_seek.seek = nullptr;
    ByteStream s;
    pic2_errno = 0;
    EXPECT_EQ(pic2_create_io(&read_only, &s, "x", "", nullptr, "", 0), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(pic2_create_io(&no_seek, &s, "x", "", nullptr, "", 0), nullptr);
    EXPECT_EQ(pic2_open_io(&no_seek, &s), nullptr);
    EXPECT_EQ(pic2_open_io(nullptr, &s), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    // An empty stream holds nothing to append to.
    const ::Pic2Io io = byte_stream_io();
    EXPECT_EQ(pic2_append_io(&io, &s, "", nullptr, "", 0), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    // A write failing in the comment: the create fails with its error.
    s.fail_from = 130;
    s.fail_writes = true;
    s.fail_errno = EIO;
    EXPECT_EQ(pic2_create_io(&io, &s, "x", "", "a comment", "", 0), nullptr);
    EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
    // A file of another depth.
    ByteStream other;
    other.bytes = pic2_bytes::header(24, 1, 1, 124) + pic2_bytes::terminator();
    EXPECT_EQ(pic2_append_io(&io, &other, "", nullptr, "", 0), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(s.closes + other.closes, 0);
    // From memory nothing can be written.
    Pic2File* m = pic2_open_memory(other.bytes.data(), other.bytes.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pic2_write(m, "x", 1), -1);
    pic2_abandon(m);
}

// Walking many blocks costs a few reads of the stream, not a seek and two
// reads each: small blocks lie in the buffer, and a header just past its
// end (a block's data stepped over) is reached by reading on, not seeking.
TEST_F(Pic2Io, BlockWalksAreBuffered) {
    for (const size_t data : {size_t(2), size_t(600)}) {
        SCOPED_TRACE(std::to_string(data) + " bytes of data a block");
        Bytes file = pic2_bytes::header(15, 1, 1, 124);
        for (int i = 0; i < 2000; ++i)
            file = file + pic2_bytes::block("P2BM", 1, 1, 0, 0, Bytes(data, 0));
        file = file + pic2_bytes::terminator();
        ByteStream s;
        s.bytes = file;
        const ::Pic2Io io = byte_stream_io(true);
        Pic2File* h = pic2_open_io(&io, &s);
        ASSERT_NE(h, nullptr);
        int blocks = 0;
        for (int r = pic2_first_block(h); r > 0; r = pic2_next_block(h)) ++blocks;
        EXPECT_EQ(blocks, 2000);
        EXPECT_LE(s.reads, int(file.size() / kPic2ReadBufSize) + 2);
        EXPECT_LE(s.seeks, 3);
        EXPECT_EQ(pic2_close(h), 0);
    }
}

}  // namespace
