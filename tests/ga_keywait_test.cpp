// The key wait at a terminal: glimcon -d on a pseudo-terminal turns off echo
// and line input while it waits, and gives them back after the key or when
// it is interrupted.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/ga_testing.h"
#include "tests/support/test_files.h"

namespace {

// Runs glimcon as a child on its own pseudo-terminal. The test looks at the terminal's settings,
// types and collects the exit status through the master side; the object owns both the descriptor
// and the child.
class PtyRun {
  public:
    explicit PtyRun(const std::string& png) {
        struct termios t {};
        cfmakeraw(&t);
        // Only line input and echo are switched on over raw settings. These are the two flags
        // raw_now() looks at, so the terminal counts as not raw until the program changes it.
        t.c_lflag |= ICANON | ECHO;
        pid_ = forkpty(&master_, nullptr, &t, nullptr);
        if (pid_ == 0) {
            // The child is killed if the test process dies, since no destructor would run then.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("GLIMCON_BOARD", ("png:" + png).c_str(), 1);
            setenv("LC_ALL", "C", 1);
            unsetenv("GLIMCON_PORT_TRACE");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            std::string input = std::string(GLIMCON_SOURCE_DIR) + "/samples/COFFEE.BIN";
            execl(GLIMCON_EXE, GLIMCON_EXE, "-d", "-c", input.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stream buffers
            // copied from the test process.
            _exit(127);
        }
    }
    ~PtyRun() {
        // -2 means not yet reaped, which includes a wait() that ran out of time. Once reaped, the
        // pid may belong to another process and must not be signalled.
        if (pid_ > 0 && status_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
    tcflag_t lflag() {
        struct termios t {};
        tcgetattr(master_, &t);
        return t.c_lflag;
    }
    bool raw_now() { return (lflag() & (ICANON | ECHO)) == 0; }
    void type(const char* s) { (void)!write(master_, s, std::char_traits<char>::length(s)); }
    void signal(int sig) { kill(pid_, sig); }
    // Exit status, 128 + signal, or -1 when it did not end in time.
    int wait() {
        bool ended = eventually(
            [&] {
                // Drain what the program writes so it never blocks on the terminal.
                char buf[256];
                struct timeval tv {
                    0, 0
                };
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(master_, &fds);
                // A read with nothing pending would block, so the zero-timeout select comes first.
                // Each poll takes at most 256 bytes.
                if (select(master_ + 1, &fds, nullptr, nullptr, &tv) > 0)
                    (void)!read(master_, buf, sizeof buf);
                int st;
                if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
                // Death by SIGTERM (15) gives 143, death by SIGINT (2) gives 130.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            30);
        return ended ? status_ : -1;
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -2;
};

TEST(GaKeyWait, TerminalIsRawWhileWaitingAndRestoredAfterTheKey) {
    ScratchDir dir;
    PtyRun run(dir.file("screen.png"));
    ASSERT_TRUE(run.started());
    ASSERT_FALSE(run.raw_now());
    ASSERT_TRUE(eventually([&] { return run.raw_now(); }, 30)) << "never waited at the terminal";
    // No newline is sent, so the key gets through only because line input is off.
    run.type("k");
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.lflag() & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    Rgb8Image shown;
    ASSERT_TRUE(read_png(dir.file("screen.png"), shown));
    EXPECT_TRUE(shown ==
                expected_screen(read_file(std::string(GLIMCON_SOURCE_DIR) + "/samples/COFFEE.BIN"),
                                320, 240));
}

TEST(GaKeyWait, InterruptedWaitGivesTheTerminalBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ScratchDir dir;
        PtyRun run(dir.file("screen.png"));
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(eventually([&] { return run.raw_now(); }, 30));
        run.signal(sig);
        EXPECT_EQ(run.wait(), 128 + sig);  // the signal still ends the program
        // The master side stays open after the child has ended, so the settings it left behind can
        // still be read.
        EXPECT_EQ(run.lflag() & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    }
}

}  // namespace
