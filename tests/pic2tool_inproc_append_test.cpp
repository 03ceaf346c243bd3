// pic2tool's append in place, driven in this process so that the library's
// file operations can fail at any chosen write: every failure, and a signal
// at any point, leaves the file byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fault_io.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/test_files.h"
#include "tools/commands.h"
#include "tools/report.h"

namespace {

using namespace pic2_bytes;

// A depth-24 file of one 3 x 2 P2BM block; with a prefix or bytes behind
// its terminator when asked.
Bytes base_file(size_t prefix, size_t behind) {
    Bytes data;
    for (int i = 0; i < 6; ++i) data.insert(data.end(), {uint8_t(i), uint8_t(40 + i), 9});
    return Bytes(prefix, 0x5A) + header(24, -1, -1, 124) + block("P2BM", 3, 2, 0, 0, data) +
           terminator() + Bytes(behind, 0xEE);
}

const std::vector<uint32_t> kPixels = {0x102030, 0x405060, 0x708090, 0xA0B0C0,
                                       0xD0E0F0, 0x010203, 0x040506, 0x070809};

// append's writing half on `path` under `lock`, as the command runs it: the
// file opened for the change, walked through that descriptor, then the
// block added at the file's depth.
bool append_under_lock(const std::string& path, const FileLock& lock, FileOut file,
                       const BlockOut& block, std::string& error) {
    FileChange change;
    WalkedFile walked;
    Picture pic;
    if (!change.open(path, lock, error) || !walk_for_append(change.fd(), walked, pic, error))
        return false;
    file.depth = pic.header.depth;
    return append_block(path, change, walked, pic, file, block, error);
}

bool append(const std::string& path, std::string& error, const char* tag = "P2SS") {
    FileLock lock;
    if (!lock.lock(path, error, nullptr)) return false;
    FileOut file;
    file.saver = "inproc";
    file.author = "new author";
    BlockOut b;
    std::memcpy(b.tag.data(), tag, 4);
    b.x = 1;
    b.y = 2;
    b.width = 4;
    b.height = 2;
    b.pixels = &kPixels;
    return append_under_lock(path, lock, file, b, error);
}

// Operations over the ones in force that, at a chosen write, raise a signal
// or flip a bit of what is written.
struct Tamper {
    int signal_at_write = 0;
    int flip_at_write = 0;
    bool signal_at_sync = false;
    int writes = 0;
    PlatformFileOps next{};
};
Tamper tamper;

long tamper_write(int fd, const void* buf, size_t count) {
    ++tamper.writes;
    if (tamper.writes == tamper.signal_at_write) std::raise(SIGTERM);
    if (tamper.writes == tamper.flip_at_write && count > 0) {
        std::vector<uint8_t> b(static_cast<const uint8_t*>(buf),
                               static_cast<const uint8_t*>(buf) + count);
        b[count / 2] ^= 0x10;
        return tamper.next.write(fd, b.data(), count);
    }
    return tamper.next.write(fd, buf, count);
}

int tamper_sync(int fd) {
    if (tamper.signal_at_sync) std::raise(SIGTERM);
    return tamper.next.sync(fd);
}

class TamperScope {
  public:
    explicit TamperScope(Tamper t) : saved_(platform_file_ops) {
        tamper = t;
        tamper.next = platform_file_ops;
        platform_file_ops.write = tamper_write;
        platform_file_ops.sync = tamper_sync;
    }
    ~TamperScope() { platform_file_ops = saved_; }

  private:
    PlatformFileOps saved_;
};

struct Layout {
    const char* what;
    size_t prefix, behind;
};
const Layout kLayouts[] = {
    {"plain", 0, 0},
    {"behind a prefix", 128, 0},
    {"with bytes behind the terminator", 0, 700},
};

int writes_of_an_append(const std::string& path, const Bytes& before) {
    write_file(path, before);
    std::string error;
    FaultIo count({});
    EXPECT_TRUE(append(path, error)) << error;
    write_file(path, before);
    return count.writes();
}

TEST(Pic2toolInprocAppend, EveryFailurePutsTheFileBack) {
    ScratchDir dir;
    const std::string path = dir.file("f.p2");
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        const Bytes before = base_file(l.prefix, l.behind);
        const int writes = writes_of_an_append(path, before);
        ASSERT_GE(writes, 4);
        struct Fault {
            const char* what;
            FaultPlan plan;
        };
        std::vector<Fault> faults = {
            {"the flush", {.sync_at = 1, .sync_errno = EIO}},
        };
        for (int at = 1; at <= writes; ++at) {
            faults.push_back({"nothing written", {.write_at = at, .write_keep = 0}});
            faults.push_back({"disk full", {.write_at = at, .write_errno = ENOSPC}});
            faults.push_back({"I/O error", {.write_at = at, .write_errno = EIO}});
        }
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(f.what) + " at write " + std::to_string(f.plan.write_at));
            write_file(path, before);
            std::string error;
            {
                FaultIo io(f.plan);
                EXPECT_FALSE(append(path, error));
            }
            EXPECT_NE(error.find("; the file is unchanged"), std::string::npos) << error;
            EXPECT_EQ(read_file(path), before);
        }
        // What the reading back finds wrong is undone the same way.
        write_file(path, before);
        std::string error;
        {
            TamperScope flip({.flip_at_write = 1});
            EXPECT_FALSE(append(path, error, "P2BM"));
        }
        EXPECT_NE(error.find("read back"), std::string::npos) << error;
        EXPECT_NE(error.find("; the file is unchanged"), std::string::npos) << error;
        EXPECT_EQ(read_file(path), before);
    }
}

// SIGTERM at any write, or at the flush before the new block is linked in:
// the process ends by the signal and the file is as it was.
TEST(Pic2toolInprocAppend, SignalAtAnyPointPutsTheFileBack) {
    ScratchDir dir;
    const std::string path = dir.file("s.p2");
    install_cleanup_handlers();
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        const Bytes before = base_file(l.prefix, l.behind);
        const int writes = writes_of_an_append(path, before);
        for (int at = 0; at <= writes; ++at) {
            SCOPED_TRACE(at == 0 ? std::string("at the flush") : "at write " + std::to_string(at));
            write_file(path, before);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                Tamper t;
                t.signal_at_write = at;
                t.signal_at_sync = at == 0;
                TamperScope scope(t);
                std::string error;
                append(path, error);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_EQ(read_file(path), before);
        }
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
}

// The file is changed where it stands: its inode, its other names and its
// mode stay. Bytes that stood behind the old terminator and are not
// written over stay behind the new one, as they would in a copy.
TEST(Pic2toolInprocAppend, SuccessKeepsTheFileItself) {
    ScratchDir dir;
    const std::string path = dir.file("k.p2");
    const std::string other = dir.file("other-name.p2");
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        const Bytes before = base_file(l.prefix, l.behind);
        write_file(path, before);
        std::remove(other.c_str());
        ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
        ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        struct stat st0 {};
        ASSERT_EQ(stat(path.c_str(), &st0), 0);
        std::string error;
        ASSERT_TRUE(append(path, error)) << error;
        struct stat st1 {};
        ASSERT_EQ(stat(path.c_str(), &st1), 0);
        EXPECT_EQ(st1.st_ino, st0.st_ino);
        EXPECT_EQ(st1.st_mode & 07777, 0604u);
        const Bytes after = read_file(path);
        EXPECT_EQ(read_file(other), after);
        Picture pic;
        LoadError err;
        ASSERT_TRUE(picture_load(path, true, pic, err)) << err.what;
        ASSERT_EQ(pic.blocks.size(), 2u);
        EXPECT_EQ(pic.blocks[1].pixels, kPixels);
        EXPECT_EQ(Bytes(after.begin(), after.begin() + long(l.prefix)), Bytes(l.prefix, 0x5A));
        // The old block's bytes stay where they were.
        const size_t old_end = before.size() - l.behind - 8;
        EXPECT_EQ(Bytes(after.begin() + long(l.prefix) + 124, after.begin() + long(old_end)),
                  Bytes(before.begin() + long(l.prefix) + 124, before.begin() + long(old_end)));
    }
}

// Another program replaces the file (`mv new.p2 f.p2`) while the append is
// under way, after the lock and the walk: the block goes to the locked file
// or nowhere, never to the newcomer, which no lock covers. Here the
// replacement comes at the first file operation of the append itself (the
// library's open, or its first write).
struct Replacement {
    std::string from, to;
    bool armed = false;
    PlatformFileOps next{};
};
Replacement replacement;

void replace_once() {
    if (!replacement.armed) return;
    replacement.armed = false;
    ASSERT_EQ(std::rename(replacement.from.c_str(), replacement.to.c_str()), 0);
}
int replacing_open_read(const char* path) {
    replace_once();
    return replacement.next.open_read(path);
}
int replacing_open_rw(const char* path) {
    replace_once();
    return replacement.next.open_rw(path);
}
long replacing_write(int fd, const void* buf, size_t count) {
    replace_once();
    return replacement.next.write(fd, buf, count);
}

TEST(Pic2toolInprocAppend, FileReplacedMeanwhileGetsNoUnlockedBlock) {
    ScratchDir dir;
    const std::string path = dir.file("r.p2");
    const std::string incoming = dir.file("incoming.p2");
    const Bytes before = base_file(0, 0);
    write_file(path, before);
    write_file(incoming, before);
    struct stat locked {};
    ASSERT_EQ(stat(path.c_str(), &locked), 0);

    std::string error;
    FileLock lock;
    ASSERT_TRUE(lock.lock(path, error, nullptr)) << error;
    Picture pic;
    LoadError err;
    ASSERT_TRUE(picture_load(path, false, pic, err)) << err.what;
    FileOut file;
    file.depth = pic.header.depth;
    file.saver = "inproc";
    BlockOut b;
    std::memcpy(b.tag.data(), "P2BM", 4);
    b.width = 4;
    b.height = 2;
    b.pixels = &kPixels;

    const PlatformFileOps saved = platform_file_ops;
    replacement = {incoming, path, true, saved};
    platform_file_ops.open_read = replacing_open_read;
    platform_file_ops.open_rw = replacing_open_rw;
    platform_file_ops.write = replacing_write;
    const bool ok = append_under_lock(path, lock, file, b, error);
    platform_file_ops = saved;
    ASSERT_FALSE(replacement.armed) << "the append made no file operation";

    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    if (ok) {
        // Success means the block is in the locked file, which still has the name.
        EXPECT_EQ(now.st_ino, locked.st_ino);
    } else {
        EXPECT_NE(error.find("replaced"), std::string::npos) << error;
        EXPECT_EQ(read_file(path), before);  // the newcomer is untouched
    }
}

// The command reads the file once: the walk it makes under the lock is the
// one the library's append starts from, and the reading back goes straight
// to the new block. Counted in reads of the file, over a file of many
// blocks (each read of the library takes 32 KiB).
TEST(Pic2toolInprocAppend, TheFileIsWalkedOnceAndOnlyTheNewBlockReadBack) {
    ScratchDir dir;
    const std::string path = dir.file("many.p2");
    Bytes file = header(24, -1, -1, 124);
    for (int i = 0; i < 2000; ++i)
        file = file + block("P2BM", 200, 1, 0, int16_t(i), Bytes(600, uint8_t(i)));
    file = file + terminator();
    write_file(path, file);
    write_file(dir.file("add.ppm"), std::string("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06", 17));
    reset_run_status();
    int reads = 0;
    {
        FaultIo count({});
        ASSERT_EQ(cmd_append({path, dir.file("add.ppm"), "--at", "5,2000"}), 0);
        reads = count.reads();
    }
    const int one_walk = int(file.size() / 32768) + 1;
    EXPECT_GE(reads, one_walk);
    EXPECT_LE(reads, one_walk + 8);
    const Bytes after = read_file(path);
    EXPECT_EQ(Bytes(after.begin() + 124, after.begin() + long(file.size()) - 8),
              Bytes(file.begin() + 124, file.end() - 8));
    Picture pic;
    LoadError err;
    LoadOptions opt;
    opt.keep_blocks = false;
    ASSERT_TRUE(picture_load(path, opt, pic, err)) << err.what;
    EXPECT_EQ(pic.block_count, 2001u);
}

// The reading back goes straight to the new block, so it also makes sure
// that the header written still leads there: one whose data offset came
// out wrong (here by one, in the write of the header) is undone.
PlatformFileOps header_next{};
long shifting_header_write(int fd, const void* buf, size_t count) {
    if (count != 124) return header_next.write(fd, buf, count);
    std::vector<uint8_t> b(static_cast<const uint8_t*>(buf),
                           static_cast<const uint8_t*>(buf) + 124);
    ++b[109];  // the low byte of data_offset
    return header_next.write(fd, b.data(), count);
}

TEST(Pic2toolInprocAppend, AHeaderThatNoLongerLeadsToTheBlocksIsUndone) {
    ScratchDir dir;
    const std::string path = dir.file("h.p2");
    const Bytes before = base_file(0, 0);
    write_file(path, before);
    const PlatformFileOps saved = platform_file_ops;
    header_next = saved;
    platform_file_ops.write = shifting_header_write;
    std::string error;
    const bool ok = append(path, error, "P2BM");
    platform_file_ops = saved;
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("read back"), std::string::npos) << error;
    EXPECT_NE(error.find("; the file is unchanged"), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
}

}  // namespace
