// Threads: each keeps its own pic2_errno and saver and palette settings, so
// that eight threads encoding and decoding at once get exactly the bytes
// and pixels one thread gets. Also built alone with ThreadSanitizer (make
// test-tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pic2lib/pic2.h"
#include "tests/support/test_files.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// What one job made: each file's bytes and its picture decoded again, and
// the codes of the failures it caused on purpose.
struct JobResult {
    std::vector<Bytes> files;
    std::vector<std::vector<uint8_t>> decoded;
    std::vector<int> codes;
    bool operator==(const JobResult&) const = default;
};

std::vector<uint8_t> picture(int job, int round, int w, int h) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t v =
                uint32_t((x + 3) * (y + 5) * (job * 31 + round * 7 + 1)) * 2654435761u;
            rgba.push_back(uint8_t(v >> 8));
            rgba.push_back(uint8_t(v >> 16));
            rgba.push_back(uint8_t(v >> 24));
            rgba.push_back((x + y + job) % 11 == 0 ? 0 : 255);
        }
    return rgba;
}

// One round's file: four blocks in turn of each codec, closed, then read
// back from memory and composed.
void encode_and_decode(int job, int round, const std::string& path, JobResult& out) {
    static const char* const kTags[] = {"P2SS", "P2SF", "P2BM", "P2BI"};
    Pic2File* h = pic2_create(path.c_str(), "threads", "a comment\n", "tester", int16_t(job));
    if (!h) {
        out.codes.push_back(-1000 - pic2_errno);
        return;
    }
    pic2_set_time(h, 1234567u + unsigned(job));
    for (int b = 0; b < 4; ++b) {
        const int w = 40 + job * 3 + b, hgt = 24 + round;
        const std::vector<uint8_t> rgba = picture(job, round * 4 + b, w, hgt);
        if (pic2_write_rgba(h, kTags[(b + job) % 4], int16_t(b * 9), int16_t(b * 5), int16_t(w),
                            int16_t(hgt), rgba.data(), size_t(w) * 4, 4, nullptr) != 0)
            out.codes.push_back(-2000 - pic2_errno);
    }
    if (pic2_close(h) != 0) out.codes.push_back(-3000 - pic2_errno);
    const Bytes bytes = read_file(path);
    out.files.push_back(bytes);

    Pic2File* r = pic2_open_memory(bytes.data(), bytes.size());
    if (!r) {
        out.codes.push_back(-4000 - pic2_errno);
        return;
    }
    int32_t cw = 0, ch = 0;
    pic2_canvas_size(r, &cw, &ch);
    std::vector<uint8_t> rgba(size_t(cw) * size_t(ch) * 4);
    if (pic2_decode_rgba(r, rgba.data(), size_t(cw) * 4, job % 3 ? PIC2_DECODE_FULL_RANGE : 0, 0) !=
        0)
        out.codes.push_back(-5000 - pic2_errno);
    pic2_close(r);
    out.decoded.push_back(rgba);
}

// Job `job`: its own settings (depth, saver text, palette), a file per
// round in each codec, read back from memory; the sync point, when given,
// is passed between setting and using the settings and between causing an
// error and looking at it, so that the other threads' calls fall in between.
JobResult run_job(int job, const std::string& dir, std::barrier<>* sync) {
    const auto wait = [&] {
        if (sync) sync->arrive_and_wait();
    };
    JobResult out;
    const int16_t depth = job % 2 ? 15 : 24;
    for (int round = 0; round < kRounds; ++round) {
        const std::string saver = "job " + std::to_string(job) + " round " + std::to_string(round);
        const uint8_t entries[6] = {uint8_t(job), uint8_t(round), 3, 4, 5, 6};
        pic2_set_saver(saver.c_str(), depth, -1, -1, int16_t(job), int16_t(round), 0);
        pic2_set_palette(int16_t(1 + job % 2), 8, entries);
        wait();
        const std::string path = dir + "/job" + std::to_string(job) + ".p2";
        encode_and_decode(job, round, path, out);

        // A failure of its own: pic2_errno says what it was, whatever the
        // others fail with meanwhile.
        const Bytes junk(200, uint8_t('a' + job));
        const int16_t want = job % 2 ? PIC2_EFORMAT : PIC2_ENOENT;
        if (job % 2)
            pic2_open_memory(junk.data(), junk.size());
        else
            pic2_open((dir + "/missing" + std::to_string(job)).c_str());
        wait();
        out.codes.push_back(pic2_errno == want && pic2_last_error() == want ? 0 : pic2_errno);
    }
    return out;
}

TEST(Pic2Threads, EightThreadsGetWhatOneThreadGets) {
    ScratchDir alone, together;
    std::vector<JobResult> want(kThreads), got(kThreads);
    for (int job = 0; job < kThreads; ++job)
        want[size_t(job)] = run_job(job, alone.path(), nullptr);
    std::barrier<> sync(kThreads);
    std::vector<std::thread> threads;
    for (int job = 0; job < kThreads; ++job)
        threads.emplace_back([&, job] { got[size_t(job)] = run_job(job, together.path(), &sync); });
    for (std::thread& t : threads) t.join();
    for (int job = 0; job < kThreads; ++job) {
        const JobResult& w = want[size_t(job)];
        ASSERT_EQ(w.files.size(), size_t(kRounds)) << job;
        for (const int c : w.codes) EXPECT_EQ(c, 0) << job;
        EXPECT_TRUE(got[size_t(job)] == w) << "job " << job;
    }
    // The jobs made different files: the settings did not all come out alike.
    EXPECT_NE(want[0].files[0], want[1].files[0]);
}

// A new thread starts with the defaults, whatever the thread that started
// it had set.
TEST(Pic2Threads, ANewThreadStartsWithTheDefaults) {
    ScratchDir dir;
    const uint8_t entries[3] = {1, 2, 3};
    pic2_set_saver("main thread", 24, 10, 10, 1, 2, 0);
    pic2_set_palette(1, 8, entries);
    pic2_errno = 77;
    int16_t errno_seen = -1, depth = -1;
    uint16_t flags = 99;
    char saver[30] = {};
    std::thread([&] {
        errno_seen = pic2_errno;
        Pic2File* h = pic2_create(dir.file("t.p2").c_str(), "", nullptr, "", 0);
        if (!h) return;
        depth = pic2_header(h)->depth;
        flags = pic2_header(h)->flags;
        std::copy(pic2_header(h)->saver, pic2_header(h)->saver + 30, saver);
        pic2_close(h);
    }).join();
    EXPECT_EQ(errno_seen, 0);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(flags, 0);  // no palette record
    EXPECT_EQ(std::string(saver, 30), std::string(30, ' '));
    EXPECT_EQ(pic2_errno, 77);
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
}

// --- One picture decoded on several threads ---

// A stream over bytes in memory, for the handles of pic2_open_io.
struct MemStream {
    const Bytes* bytes;
    size_t pos = 0;
};
long mem_read(void* user, void* buf, size_t count) {
    MemStream& m = *static_cast<MemStream*>(user);
    const size_t n = std::min(count, m.bytes->size() - std::min(m.pos, m.bytes->size()));
    std::copy_n(m.bytes->data() + m.pos, n, static_cast<uint8_t*>(buf));
    m.pos += n;
    return long(n);
}
int64_t mem_seek(void* user, int64_t offset, int whence) {
    MemStream& m = *static_cast<MemStream*>(user);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(m.pos)
                                              : int64_t(m.bytes->size());
    if (base + offset < 0) return -1;
    m.pos = size_t(base + offset);
    return int64_t(m.pos);
}

// The file's picture as pic2_decode_rgba composes it with these flags, from
// a path, from memory or from a stream; the code of a failure in `code`.
enum class Via { path, memory, stream };
std::vector<uint8_t> decode(const std::string& path, unsigned flags, Via via, int* code) {
    const Bytes bytes = read_file(path);
    MemStream stream{&bytes};
    const Pic2Io io{mem_read, nullptr, mem_seek, nullptr, nullptr, nullptr};
    Pic2File* h = via == Via::path     ? pic2_open(path.c_str())
                  : via == Via::memory ? pic2_open_memory(bytes.data(), bytes.size())
                                       : pic2_open_io(&io, &stream);
    *code = h ? 0 : -1;
    if (!h) return {};
    int32_t w = 0, ht = 0;
    pic2_canvas_size(h, &w, &ht);
    std::vector<uint8_t> rgba(size_t(w) * size_t(ht) * 4, 0xA5);
    if (pic2_decode_rgba(h, rgba.data(), size_t(w) * 4, flags, 0) != 0) *code = pic2_errno;
    pic2_close(h);
    return rgba;
}

// The picture in one block, or in horizontal bands of the given heights,
// one block each; extra: one more block over the others, at (3, 2).
void write_picture(const std::string& path, const char* tag, int16_t depth,
                   const std::vector<uint8_t>& rgba, int w, const std::vector<int>& bands,
                   bool extra = false) {
    pic2_set_saver("bands", depth, -1, -1, 0, 0, 0);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "tester", 0);
    ASSERT_NE(h, nullptr);
    int top = 0;
    for (const int rows : bands) {
        ASSERT_EQ(
            pic2_write_rgba(h, tag, 0, int16_t(top), int16_t(w), int16_t(rows),
                            rgba.data() + size_t(top) * size_t(w) * 4, size_t(w) * 4, 4, nullptr),
            0);
        top += rows;
    }
    if (extra) {
        ASSERT_EQ(pic2_write_rgba(h, tag, 3, 2, 9, 7, rgba.data(), size_t(w) * 4, 4, nullptr), 0);
    }
    ASSERT_EQ(pic2_close(h), 0);
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
}

TEST(Pic2DecodeThreads, BandsOnThreadsGiveTheOneBlockPicture) {
    constexpr int w = 83;
    const std::vector<int> bands = {7, 20, 1, 33, 5};        // 66 lines, uneven
    const std::vector<uint8_t> rgba = picture(2, 1, w, 66);  // some pixels transparent
    ScratchDir dir;
    for (const char* tag : {"P2SS", "P2SF", "P2BM", "P2BI"})
        for (const int16_t depth : {int16_t(15), int16_t(24)}) {
            SCOPED_TRACE(std::string(tag) + "-" + std::to_string(depth));
            const std::string one = dir / "one.p2", banded = dir / "bands.p2";
            write_picture(one, tag, depth, rgba, w, {66});
            write_picture(banded, tag, depth, rgba, w, bands);
            int code = 0;
            const std::vector<uint8_t> want = decode(one, 0, Via::path, &code);
            ASSERT_EQ(code, 0);
            for (const Via via : {Via::path, Via::memory, Via::stream})
                for (const unsigned flags : {0u, PIC2_DECODE_THREAD_COUNT(3),
                                             PIC2_DECODE_THREAD_COUNT(8), PIC2_DECODE_THREADS}) {
                    EXPECT_EQ(decode(banded, flags, via, &code), want)
                        << "via " << int(via) << ", flags " << flags;
                    EXPECT_EQ(code, 0);
                }
        }
}

// Blocks that overlap compose in file order, threads or not; a file cut
// inside its last block fails alike with and without threads, and leaves
// the same pixels behind.
TEST(Pic2DecodeThreads, OverlapsAndDamageAsOnOneThread) {
    constexpr int w = 40;
    const std::vector<uint8_t> rgba = picture(5, 0, w, 30);
    ScratchDir dir;
    const std::string path = dir / "f.p2";
    write_picture(path, "P2SS", 24, rgba, w, {10, 10, 10}, true);
    int code = 0, threaded_code = 0;
    const std::vector<uint8_t> want = decode(path, 0, Via::memory, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(decode(path, PIC2_DECODE_THREAD_COUNT(4), Via::memory, &threaded_code), want);
    EXPECT_EQ(threaded_code, 0);

    write_picture(path, "P2BM", 24, rgba, w, {10, 10, 10});
    Bytes bytes = read_file(path);
    ASSERT_GT(bytes.size(), 400u);
    bytes.erase(bytes.end() - 40, bytes.end());
    write_file(path, bytes);
    for (const Via via : {Via::path, Via::memory, Via::stream}) {
        const std::vector<uint8_t> serial = decode(path, 0, via, &code);
        EXPECT_EQ(decode(path, PIC2_DECODE_THREAD_COUNT(4), via, &threaded_code), serial)
            << int(via);
        EXPECT_NE(code, 0);
        EXPECT_EQ(threaded_code, code) << int(via);
    }
}

}  // namespace
