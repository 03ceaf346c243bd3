// Threads: each keeps its own pic2_errno and saver and palette settings, so
// that eight threads encoding and decoding at once get exactly the bytes
// and pixels one thread gets. Also built alone with ThreadSanitizer (make
// test-tsan).
#include <gtest/gtest.h>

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

}  // namespace
