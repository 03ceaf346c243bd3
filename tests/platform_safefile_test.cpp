// Outputs that are complete or absent: the temporary file beside the target
// and its name, the mode a replaced file keeps, the flushes that are made
// only when asked (through the file operations a test can watch), and what a
// signal leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>

#include "platform/safefile.h"
#include "tests/support/fault_io.h"
#include "tests/support/test_files.h"

namespace {

// Writes `text` to a SafeFile of the kind given, as glimcon's exports do.
bool write_through(SafeFile& f, SafeFile::Kind kind, const std::string& text) {
    if (kind == SafeFile::Kind::kStream)
        return std::fwrite(text.data(), 1, text.size(), f.stream()) == text.size();
    FILE* out = std::fopen(f.path().c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

struct Kinds {
    const char* what;
    SafeFile::Kind kind;
};
const Kinds kKinds[] = {{"stream", SafeFile::Kind::kStream}, {"by path", SafeFile::Kind::kByPath}};

class SafeFileTest : public ::testing::Test {
  protected:
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override {
        umask(old_umask_);
        safefile_set_sync(false);
        safefile_set_program("glimcon");
    }
    mode_t old_umask_ = 0;
};

TEST_F(SafeFileTest, TheNewFileSitsBesideTheTargetUnderANameThatSaysWhoseItIs) {
    for (const Kinds& k : kKinds) {
        SCOPED_TRACE(k.what);
        ScratchDir dir;
        write_file(dir / "CG01.ppm", "older");
        for (const char* program : {"glimcon", "pic2tool"}) {
            safefile_set_program(program);
            SafeFile f;
            ASSERT_TRUE(f.open(dir / "CG01.ppm", k.kind));
            const std::set<std::string> names = list_dir(dir.path());
            ASSERT_EQ(names.size(), 2u);
            const std::string temp =
                *std::next(names.begin(), names.begin()->starts_with(".") ? 0 : 1);
            const std::string stem = std::string(".CG01.ppm.") + program + "-";
            EXPECT_EQ(temp.substr(0, stem.size()), stem);
            ASSERT_EQ(temp.size(), stem.size() + 10) << temp;
            EXPECT_EQ(temp.substr(stem.size() + 6), ".tmp");
            for (size_t i = stem.size(); i < stem.size() + 6; ++i)
                EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(temp[i]))) << temp;
            EXPECT_EQ(f.path(), dir / temp);
            ASSERT_TRUE(write_through(f, k.kind, "newer"));
            EXPECT_EQ(read_text(dir / "CG01.ppm"), "older");
            ASSERT_TRUE(f.commit());
            EXPECT_EQ(read_text(dir / "CG01.ppm"), "newer");
            EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"CG01.ppm"});
            write_file(dir / "CG01.ppm", "older");
        }
    }
}

TEST_F(SafeFileTest, AReplacedFileKeepsItsMode) {
    for (const Kinds& k : kKinds) {
        for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(mode));
            ScratchDir dir;
            write_file(dir / "out", "older");
            ASSERT_EQ(chmod((dir / "out").c_str(), mode), 0);
            SafeFile f;
            ASSERT_TRUE(f.open(dir / "out", k.kind));
            ASSERT_TRUE(write_through(f, k.kind, "newer"));
            ASSERT_TRUE(f.commit());
            struct stat st {};
            ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
        }
    }
    // A new file is an ordinary document, as the umask allows.
    ScratchDir dir;
    SafeFile f;
    ASSERT_TRUE(f.open(dir / "new", SafeFile::Kind::kStream));
    ASSERT_TRUE(f.commit());
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The flushes go through the file operations, so that they can be seen and
// made to fail: none unless asked, then the file's and its folder's; a
// failed flush keeps the old file and leaves no new one.
TEST_F(SafeFileTest, OutputsAreFlushedOnlyWhenAsked) {
    struct Case {
        bool sync;
        bool always;
        int fail_at;  // 0: no failure
        int syncs;
        bool committed;
    };
    const Case cases[] = {
        {false, false, 0, 0, true},
        {true, false, 0, 2, true},
        {false, true, 0, 2, true},
        {true, false, 1, 1, false},
    };
    for (const Kinds& k : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.what) + (c.sync ? " sync" : "") +
                         (c.always ? " always" : "") + (c.fail_at ? " failing" : ""));
            ScratchDir dir;
            write_file(dir / "out", "older");
            safefile_set_sync(c.sync);
            FaultPlan plan;
            plan.sync_at = c.fail_at;
            FaultIo faults(plan);
            SafeFile f;
            ASSERT_TRUE(f.open(dir / "out", k.kind));
            if (c.always) f.always_sync();
            ASSERT_TRUE(write_through(f, k.kind, "newer"));
            EXPECT_EQ(f.commit(), c.committed);
            EXPECT_EQ(faults.syncs(), c.syncs);
            EXPECT_EQ(read_text(dir / "out"), c.committed ? "newer" : "older");
            EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out"});
        }
    }
}

// A process that ends by a signal while its output is being written leaves
// the old file and nothing else. (That a signal ignored from the start stays
// ignored is the programs' own test: it needs a fresh process.)
TEST_F(SafeFileTest, ASignalRemovesTheNewFile) {
    for (const Kinds& k : kKinds) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            SCOPED_TRACE(std::string(k.what) + " " + strsignal(sig));
            ScratchDir dir;
            write_file(dir / "out", "older");
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                SafeFile f;
                if (!f.open(dir / "out", k.kind) || !write_through(f, k.kind, "newer")) _exit(3);
                if (k.kind == SafeFile::Kind::kStream) std::fflush(f.stream());
                raise(sig);
                _exit(f.commit() ? 0 : 4);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(read_text(dir / "out"), "older");
            EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out"});
        }
    }
}

}  // namespace
