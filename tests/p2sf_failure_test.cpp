// P2SF failure paths: depths without a P2SF form, failing and short writes
// and reads, streams cut short or damaged.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codecs/p2sf.h"
#include "tests/support/fault_io.h"
#include "tests/support/p2sf_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2sf_test;
using pic2codec::LineLoops;

Picture noise(int depth, int w, int h, uint64_t seed) {
    Picture p;
    p.depth = depth;
    p.width = w;
    p.height = h;
    Lcg g(seed);
    for (int i = 0; i < w * h; ++i) {
        // Mostly a few colours (runs, cache hits, carried changes), some raw.
        const uint32_t r = g.next();
        p.px.push_back(int32_t(r % 4 == 0 ? r : (r >> 8) % 5 * 0x0842));
    }
    return p;
}

TEST(P2sfDepth, OnlyDepths15And24HaveAForm) {
    ScratchDir dir;
    for (int16_t depth : {0, 8, 16, 32}) {
        SCOPED_TRACE(depth);
        pic2_set_saver("", depth, -1, -1, 1, 1, 0);
        Pic2File* h = pic2_create(dir.file("d.p2").c_str(), "", nullptr, "", 1);
        ASSERT_NE(h, nullptr);
        int32_t* buf = nullptr;
        EXPECT_EQ(pic2_begin_write(h, &buf, 0, 0, 4, 4, "P2SF", -1), -1);
        EXPECT_EQ(h->error, PIC2_EFORMAT);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        pic2_close(h);

        write_file(dir.file("r.p2"), make_file(depth, 1, 1, {0x80, 0x00}));
        Pic2File* r = pic2_open(dir.file("r.p2").c_str());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(pic2_first_block(r), 1);
        EXPECT_EQ(pic2_begin_read(r), -1);
        EXPECT_EQ(r->error, PIC2_EFORMAT);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        pic2_close(r);
    }
    // The two depths install their own colour coder.
    for (int16_t depth : {15, 24}) {
        pic2_set_saver("", depth, -1, -1, 1, 1, 0);
        Pic2File* h = pic2_create(dir.file("d.p2").c_str(), "", nullptr, "", 1);
        ASSERT_NE(h, nullptr);
        int32_t* buf = nullptr;
        ASSERT_EQ(pic2_begin_write(h, &buf, 0, 0, 4, 4, "P2SF", -1), 0);
        EXPECT_EQ(h->pixel_fn, depth == 15 ? p2sf_write_pixel15 : p2sf_write_pixel24);
        pic2_close(h);
        write_file(dir.file("r.p2"), make_file(depth, 1, 1, {0x80, 0x00}));
        Pic2File* r = pic2_open(dir.file("r.p2").c_str());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(pic2_first_block(r), 1);
        ASSERT_EQ(pic2_begin_read(r), 0);
        EXPECT_EQ(r->pixel_fn, depth == 15 ? p2sf_read_pixel15 : p2sf_read_pixel24);
        pic2_close(r);
    }
}

// Writes pic line by line, returning the index of the first pic2_line call
// that returned -1 (or -1 when none did) and the errors at that point.
struct FailedWrite {
    int failed_call = -1;
    int16_t error = 0;
    int16_t errno_at = 0;
    int first_write_call = -1;  // the call during which the first write happened
};

FailedWrite write_watching(const std::string& path, const Picture& pic, const FaultIo* faults) {
    FailedWrite f;
    pic2_set_saver("", int16_t(pic.depth), -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    if (!h) return f;
    int32_t* buf = nullptr;
    int16_t line =
        pic2_begin_write(h, &buf, 0, 0, int16_t(pic.width), int16_t(pic.height), "P2SF", -1);
    for (int call = 0; line >= 0; ++call) {
        for (int x = 0; x < pic.width; ++x) buf[x] = pic.at(x, line);
        line = pic2_line(h, &buf);
        if (faults && f.first_write_call < 0 && faults->writes() > 0) f.first_write_call = call;
        if (line == -1) {
            f.failed_call = call;
            f.error = h->error;
            f.errno_at = pic2_errno;
        }
    }
    pic2_close(h);
    return f;
}

// A full io_buf goes to the file the moment its last byte is stored; if the
// file takes less, the disk is full, whatever the system reported.
TEST(P2sfWriteFaults, FullBufferWriteFailureIsDiskFullInTheSameCall) {
    const Picture pic = noise(24, 200, 60, 1);
    ScratchDir dir;
    int expected_call;
    {
        FaultIo watch(FaultPlan{});
        const FailedWrite good = write_watching(dir.file("g.p2"), pic, &watch);
        ASSERT_EQ(good.failed_call, -1);
        ASSERT_GT(good.first_write_call, 0);
        ASSERT_LT(good.first_write_call, pic.height - 1);  // not the final call
        expected_call = good.first_write_call;
    }
    struct Case {
        const char* name;
        FaultPlan plan;
    };
    const Case cases[] = {
        {"fails with EIO", {.write_at = 1, .write_keep = -1, .write_errno = EIO}},
        {"fails with ENOSPC", {.write_at = 1, .write_keep = -1, .write_errno = ENOSPC}},
        {"stores 100 bytes", {.write_at = 1, .write_keep = 100}},
        {"stores 8191 bytes", {.write_at = 1, .write_keep = 8191}},
        {"stores nothing", {.write_at = 1, .write_keep = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultIo faults(c.plan);
        const FailedWrite f = write_watching(dir.file("f.p2"), pic, nullptr);
        EXPECT_EQ(f.failed_call, expected_call);
        EXPECT_EQ(f.error, PIC2_ENOSPC);
        EXPECT_EQ(f.errno_at, PIC2_ENOSPC);
    }
}

// The last, partial buffer keeps the error of its own write.
TEST(P2sfWriteFaults, FinalWriteKeepsItsOwnError) {
    const Picture pic = noise(15, 20, 10, 2);  // well under 8192 bytes
    ScratchDir dir;
    {
        FaultIo faults({.write_at = 1, .write_keep = -1, .write_errno = EFBIG});
        const FailedWrite f = write_watching(dir.file("f.p2"), pic, nullptr);
        EXPECT_EQ(f.failed_call, pic.height - 1);
        EXPECT_EQ(f.error, EFBIG);
        EXPECT_EQ(f.errno_at, EFBIG);
    }
    {
        FaultIo faults({.write_at = 1, .write_keep = 3});
        const FailedWrite f = write_watching(dir.file("f.p2"), pic, nullptr);
        EXPECT_EQ(f.failed_call, pic.height - 1);
        EXPECT_EQ(f.error, PIC2_ENOSPC);
    }
    // A stream larger than io_buf: the second write is the final one.
    const Picture big = noise(24, 200, 60, 1);
    {
        FaultIo faults({.write_at = 2, .write_keep = -1, .write_errno = EFBIG});
        const FailedWrite f = write_watching(dir.file("f.p2"), big, nullptr);
        ASSERT_NE(f.failed_call, -1);
        EXPECT_EQ(f.error, f.failed_call == big.height - 1 ? EFBIG : PIC2_ENOSPC);
    }
}

// A read that fails ends the line call with the read's own error; the lines
// before it were delivered intact.
TEST(P2sfReadFaults, FailingRefillKeepsTheReadError) {
    const Picture pic = noise(24, 500, 160, 3);
    ScratchDir dir;
    const std::string path = dir.file("r.p2");
    ASSERT_EQ(write_p2sf(path, pic).close, 0);
    // Long enough for two reads of the stream after the first.
    ASSERT_GT(first_block_data(read_file(path)).data.size(), 3u * kPic2ReadBufSize);
    const std::vector<int32_t> want = read_back(Codec::P2SF, pic);

    // Count the reads before the codec's first refill, and find the line
    // call in which the second refill happens.
    int reads_before = 0, second_refill_line = -1;
    {
        FaultIo watch(FaultPlan{});
        Pic2File* h = pic2_open(path.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pic2_first_block(h), 1);
        ASSERT_EQ(pic2_begin_read(h), 0);
        reads_before = watch.reads();
        for (int y = 0; y < pic.height; ++y) {
            int32_t* buf = nullptr;
            ASSERT_EQ(pic2_line(h, &buf), y);
            if (second_refill_line < 0 && watch.reads() >= reads_before + 2) second_refill_line = y;
        }
        pic2_close(h);
    }
    ASSERT_GT(second_refill_line, 0);

    // Each build of the line loop with a fault plan of its own.
    for (const LineLoops l : {LineLoops::ForThisCpu, LineLoops::Portable}) {
        SCOPED_TRACE(l == LineLoops::Portable ? "portable line loop" : "line loop for this CPU");
        LineLoopsFor g(l);
        FaultIo faults({.read_at = reads_before + 2, .read_errno = EBADF});
        const ReadResult r = read_p2sf_once(path, nullptr, 0);
        ASSERT_EQ(r.results.size(), size_t(second_refill_line) + 1);
        EXPECT_EQ(r.results.back(), -1);
        EXPECT_EQ(r.error, EBADF);
        EXPECT_EQ(r.errno_after, EBADF);
        const std::vector<int32_t> got = r.pixels();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }
}

// Checks what a reader delivered from a stream that may be cut or damaged:
// every call gave its line number until the block ended or one call failed
// with a stream error; decoded values never carry bits the depth lacks.
void expect_sound(const ReadResult& r, int depth, int height) {
    ASSERT_EQ(r.begin, 0);
    ASSERT_FALSE(r.results.empty());
    for (size_t i = 0; i + 1 < r.results.size(); ++i) ASSERT_EQ(r.results[i], int16_t(i));
    const int16_t last = r.results.back();
    if (last == -1) {
        EXPECT_TRUE(r.error == PIC2_ESHORT || r.error == PIC2_EFORMAT) << r.error;
    } else {
        EXPECT_EQ(last, -2);
        EXPECT_EQ(r.results.size(), size_t(height) + 1);
    }
    const uint32_t outside = depth == 15 ? 0xFFFF0001u : 0xFF000000u;
    for (const auto& line : r.lines)
        for (int32_t v : line) ASSERT_EQ(uint32_t(v) & outside, 0u);
}

// Cut anywhere, a stream fails with 257 at the line where it runs out, and
// every line before that is right. The last bytes are never needed.
TEST(P2sfCutStreams, FailAtTheLineWhereTheDataEnds) {
    ScratchDir dir;
    const std::string path = dir.file("c.p2");
    struct Case {
        Picture pic;
        int stride;
    };
    const Case cases[] = {
        {noise(24, 23, 17, 4), 1}, {noise(15, 31, 9, 5), 1}, {noise(24, 200, 60, 6), 97}};
    for (const Case& c : cases) {
        ASSERT_EQ(write_p2sf(path, c.pic).close, 0);
        const Bytes data = first_block_data(read_file(path)).data;
        const std::vector<int32_t> want = read_back(Codec::P2SF, c.pic);
        std::vector<size_t> cuts;
        for (size_t n = 0; n < data.size(); n += size_t(c.stride)) cuts.push_back(n);
        for (size_t n = kPic2IoBufSize - 3; n < kPic2IoBufSize + 3 && n < data.size(); ++n)
            cuts.push_back(n);
        size_t delivered_before = 0;
        for (size_t n : cuts) {
            SCOPED_TRACE(n);
            write_file(path, make_file(c.pic.depth, c.pic.width, c.pic.height,
                                       Bytes(data.begin(), data.begin() + long(n)), false));
            const ReadResult r = read_p2sf(path);
            expect_sound(r, c.pic.depth, c.pic.height);
            const std::vector<int32_t> got = r.pixels();
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
            if (r.results.back() == -1) {
                EXPECT_EQ(r.error, PIC2_ESHORT);
            }
            // Longer data never delivers fewer lines.
            if (c.stride == 1) {
                EXPECT_GE(r.lines.size(), delivered_before);
                delivered_before = r.lines.size();
            }
            if (n + 1 == data.size()) {
                EXPECT_EQ(r.results.back(), -2);  // only the closing zero byte gone
            }
        }
        if (c.stride == 1) {
            write_file(path, make_file(c.pic.depth, c.pic.width, c.pic.height, {}, false));
            EXPECT_EQ(read_p2sf(path).results, (std::vector<int16_t>{-1}));
        }
    }
}

// Damaged streams decode to something, but stay inside their buffers and
// end: with bytes flipped, and with data that is nothing but noise.
TEST(P2sfDamagedStreams, DecodeWithinBoundsAndEnd) {
    ScratchDir dir;
    const std::string path = dir.file("x.p2");
    Lcg g(7);
    for (int depth : {15, 24}) {
        const Picture pic = noise(depth, 45, 30, uint64_t(depth));
        ASSERT_EQ(write_p2sf(path, pic).close, 0);
        const Bytes data = first_block_data(read_file(path)).data;
        for (int trial = 0; trial < 300; ++trial) {
            Bytes bad = data;
            const int flips = 1 + int(g.next() % 4);
            for (int i = 0; i < flips; ++i)
                bad[g.next() % bad.size()] ^= uint8_t(1 + g.next() % 255);
            write_file(path, make_file(depth, pic.width, pic.height, bad, trial % 2 == 0));
            expect_sound(read_p2sf(path), depth, pic.height);
        }
        for (int trial = 0; trial < 100; ++trial) {
            Bytes junk(1 + g.next() % 3000);
            for (uint8_t& b : junk) b = uint8_t(g.next());
            // Mostly ones: long run codes and long propagation codes.
            if (trial % 3 == 0)
                for (uint8_t& b : junk) b |= uint8_t(g.next());
            const int w = int(g.next() % 300), h = 1 + int(g.next() % 40);
            write_file(path, make_file(depth, w, h, junk, false));
            expect_sound(read_p2sf(path), depth, h);
        }
    }
}

}  // namespace
