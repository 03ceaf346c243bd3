// pic2tool's files: an output never replaces an input, outputs that are not
// regular files are written in place, inputs that never come never make the
// tool wait, and appends at the same time all get their block in.
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <thread>

#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// Uses lstat, which looks at the name itself. stat would follow the link and report the file
// behind it, so S_ISLNK could not hold. A name that does not exist gives false.
bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A small depth-24 file of one block, and the PPM it came from.
void make_pair(const ScratchDir& dir) {
    write_file(dir / "in.ppm", ppm(2, 1, {10, 20, 30, 40, 50, 60}));
    const RunResult r = tool({"encode", dir / "in.ppm", "-o", dir / "in.p2", "--codec", "P2BM"});
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void. A
    // failure here is recorded, but the calling test still runs on.
    ASSERT_EQ(r.status, 0) << r.err;
}

// The three aliases are view.png and hard.ppm for the PIC2 file and pic.p2 for the picture. Both
// files are read before any run, so that each case can compare them byte for byte afterwards.
TEST(Pic2toolFiles, AnOutputThatIsAnInputIsRefused) {
    ScratchDir dir;
    make_pair(dir);
    const std::string p2 = read_text(dir / "in.p2"), pnm = read_text(dir / "in.ppm");
    ASSERT_EQ(symlink((dir / "in.p2").c_str(), (dir / "view.png").c_str()), 0);
    ASSERT_EQ(link((dir / "in.p2").c_str(), (dir / "hard.ppm").c_str()), 0);
    ASSERT_EQ(symlink((dir / "in.ppm").c_str(), (dir / "pic.p2").c_str()), 0);
    // The command line says just "-" here, so no argument shows that the input is also the output.
    RunOptions from_p2 = stdin_from(dir / "in.p2");
    RunOptions onto_p2;
    // The redirection must not truncate the file, or the input would be empty before the tool had
    // looked at it.
    onto_p2.stdout_file = dir / "in.p2";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        RunOptions options;
    };
    // The cases share one folder and run in order with nothing restored between them. A case that
    // changed in.p2 or in.ppm would make the later ones fail as well.
    const std::vector<Case> cases = {
        {"symbolic link", {"decode", dir / "in.p2", "-o", dir / "view.png"}, {}},
        {"hard link", {"decode", dir / "in.p2", "-o", dir / "hard.ppm"}, {}},
        {"the same name", {"recode", dir / "in.p2", "-o", dir / "in.p2", "--codec", "P2SS"}, {}},
        {"another spelling",
         {"recode", dir / "in.p2", "-o", dir.path() + "/./in.p2", "--codec", "P2SF"},
         {}},
        {"encode onto its picture", {"encode", dir / "in.ppm", "-o", dir / "in.ppm"}, {}},
        {"encode through a link", {"encode", dir / "in.ppm", "-o", dir / "pic.p2"}, {}},
        {"standard input is the output",
         {"recode", "-", "-o", dir / "in.p2", "--codec", "P2BI"},
         from_p2},
        {"standard output is the input",
         {"decode", dir / "in.p2", "-o", "-", "--format", "ppm"},
         onto_p2},
        {"a descriptor of the input",
         {"decode", dir / "in.p2", "-o", "/dev/stdout", "--format", "ppm"},
         onto_p2},
    };
    for (const Case& c : cases) {
        const RunResult r = tool(c.args, c.options);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        // Status 1 alone could come from some other failure, such as a bad option. The message
        // ties the refusal to the input and output being one file.
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(read_text(dir / "in.p2") == p2) << c.what;
        EXPECT_TRUE(read_text(dir / "in.ppm") == pnm) << c.what;
    }
    // A new file renamed onto a link's name would take the place of the link, which the content
    // checks above would not notice.
    EXPECT_TRUE(is_link(dir / "view.png"));
    EXPECT_TRUE(is_link(dir / "pic.p2"));
    // The whole listing is compared, so a temporary file left behind by a refused run shows up as
    // an extra name.
    EXPECT_EQ(list_dir(dir.path()),
              (std::set<std::string>{"in.p2", "in.ppm", "view.png", "hard.ppm", "pic.p2"}));
}

TEST(Pic2toolFiles, ALinkToAnOutputKeepsPointingAtTheNewFile) {
    ScratchDir dir;
    make_pair(dir);
    mkdir((dir / "real").c_str(), 0755);
    write_file(dir / "real/out.ppm", "older");
    // The target is relative, so it is resolved from the folder that holds the link, not from the
    // working directory of the tool.
    ASSERT_EQ(symlink("real/out.ppm", (dir / "out.ppm").c_str()), 0);
    const RunResult r = tool({"decode", dir / "in.p2", "-o", dir / "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_link(dir / "out.ppm"));
    // The decoded picture must equal the PPM that make_pair encoded, and it must be found under
    // the link's target, where "older" was before.
    EXPECT_EQ(read_text(dir / "real/out.ppm"), read_text(dir / "in.ppm"));
    EXPECT_EQ(list_dir(dir / "real"), std::set<std::string>{"out.ppm"});
}

// A replaced output keeps the permission bits the user gave it; nothing but
// the output is left in its folder.
TEST(Pic2toolFiles, AReplacedOutputKeepsItsMode) {
    ScratchDir dir;
    make_pair(dir);
    // The third word matters below: "-o" is followed by the output file itself, "-O" by a folder
    // in which decode names the file after its input, so in.p2 becomes batch/in.ppm.
    const std::vector<std::vector<std::string>> commands = {
        {"decode", dir / "in.p2", "-o", dir / "out", "--format", "png"},
        {"encode", dir / "in.ppm", "-o", dir / "out"},
        {"recode", dir / "in.p2", "-o", dir / "out", "--codec", "P2SF"},
        {"decode", dir / "in.p2", "-O", dir / "batch", "--format", "ppm"},
    };
    mkdir((dir / "batch").c_str(), 0755);
    // With three different modes, a file created with one default mode cannot match them all.
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604)}) {
        for (const auto& args : commands) {
            const std::string out = args[2] == "-O" ? dir / "batch/in.ppm" : dir / "out";
            // to_string writes the mode in decimal: 0600 shows as 384, 0640 as 416 and 0604 as
            // 388.
            SCOPED_TRACE(args[0] + " " + args[2] + " " + std::to_string(mode));
            write_file(out, "older");
            ASSERT_EQ(chmod(out.c_str(), mode), 0);
            const RunResult r = tool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so
            // none of those may appear either.
            EXPECT_EQ(st.st_mode & 07777, mode);
            // A run that left the old file alone would pass the mode check, so the content has to
            // have changed too.
            EXPECT_NE(read_text(out), "older");
        }
    }
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"in.p2", "in.ppm", "out", "batch"}));
}

// Standard output appended to a log, named as /dev/stdout or /dev/fd/1: the
// log keeps what it had and gets the picture after it.
TEST(Pic2toolFiles, DescriptorNamesAreWrittenThroughTheDescriptor) {
    ScratchDir dir;
    make_pair(dir);
    const std::string ppm_bytes = read_text(dir / "in.ppm");
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        write_file(dir / "log", "earlier lines\n");
        // The inode number is kept to tell later whether the log is still the same file or a new
        // one under the same name.
        struct stat before {};
        ASSERT_EQ(stat((dir / "log").c_str(), &before), 0);
        RunOptions opt;
        opt.stdout_file = dir / "log";
        // Both runs get the same redirection, so the second must write after the first: the old
        // line, then the picture, then the PIC2 file.
        RunResult r = tool({"decode", dir / "in.p2", "-o", name, "--format", "ppm"}, opt);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        r = tool({"encode", dir / "in.ppm", "-o", name, "--codec", "P2BM"}, opt);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        // The log as it was, the PPM, then a PIC2 file as large as the one
        // made before (only its time and file name may differ).
        const std::string log = read_text(dir / "log");
        // 14 is the length of "earlier lines\n": 7 letters, a space, 5 letters and the newline.
        EXPECT_EQ(log.substr(0, 14 + ppm_bytes.size()), "earlier lines\n" + ppm_bytes) << name;
        // substr throws when its start is past the end. With this test a log that is too short
        // gives an empty string, and the size check below reports it.
        const std::string p2 =
            log.size() > 14 + ppm_bytes.size() ? log.substr(14 + ppm_bytes.size()) : "";
        EXPECT_EQ(p2.size(), read_text(dir / "in.p2").size()) << name;
        EXPECT_EQ(p2.compare(0, 4, "P2DT"), 0) << name;
        struct stat after {};
        ASSERT_EQ(stat((dir / "log").c_str(), &after), 0);
        // Writing through the descriptor keeps the inode. A new file renamed over the log would
        // have another one, even with the right bytes in it.
        EXPECT_EQ(after.st_ino, before.st_ino) << name << ": the log was replaced";
    }
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"in.p2", "in.ppm", "log"}));
}

TEST(Pic2toolFiles, PipesAndDevicesAreWrittenInPlace) {
    ScratchDir dir;
    make_pair(dir);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO to read blocks until a writer opens it, and the other way round, so the
    // reader needs a thread of its own beside the tool. It ends when the tool closes its end.
    std::thread reader([&] { got = read_text(dir / "fifo"); });
    const RunResult r = tool({"decode", dir / "in.p2", "-o", dir / "fifo", "--format", "ppm"});
    // The join comes before the checks, because got belongs to the thread until then, and because
    // destroying a thread that was not joined ends the program.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, read_text(dir / "in.ppm"));
    struct stat st {};
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A device node of our own, so that a fault cannot replace the system's.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        // Making a device node needs privileges. The FIFO checks above have run by this point, so
        // just the device part is left out.
        GTEST_SKIP() << "cannot make a device node here (not root): " << std::strerror(errno);
    }
    // The first list spells out its type so that the compiler can deduce the element type of the
    // loop; bare braces alone would give it nothing to go by.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", dir / "in.p2", "-o", dir / "null", "--format", "png"},
          {"encode", dir / "in.ppm", "-o", dir / "null"},
          {"recode", dir / "in.p2", "-o", dir / "null", "--codec", "P2SS"}}) {
        const RunResult d = tool(args);
        EXPECT_EQ(d.status, 0) << args[0] << ": " << d.err;
        ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << args[0] << " replaced the device node";
    }
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"in.p2", "in.ppm", "fifo", "null"}));
}

// An ordinary open of a FIFO for reading blocks until a writer comes, and here none does. Each
// command has to give up by itself and name the file.
TEST(Pic2toolFiles, APipeWithoutAWriterNeverMakesTheToolWait) {
    ScratchDir dir;
    make_pair(dir);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string p2 = read_text(dir / "in.p2");
    const std::string fifo = dir / "fifo";
    // The FIFO stands in for each kind of input: a PIC2 file to read, a picture to encode, a
    // picture to append and the file appended to.
    const std::vector<std::vector<std::string>> commands = {
        {"info", fifo},
        {"info", "--json", fifo},
        {"verify", fifo},
        {"decode", fifo, "-o", dir / "out.png"},
        {"recode", fifo, "-o", dir / "out.p2", "--codec", "P2SS"},
        {"encode", fifo, "-o", dir / "out.p2"},
        {"append", dir / "in.p2", fifo, "--at", "0,0"},
        {"append", fifo, dir / "in.ppm", "--at", "0,0"},
    };
    for (const auto& args : commands) {
        RunOptions opt;
        // The limit turns a hang into a failure: a run stopped from outside shows up in r.signal,
        // which must be 0 below.
        opt.timeout_seconds = 10;
        const RunResult r = tool(args, opt);
        EXPECT_EQ(r.signal, 0) << args[0] << " " << args[1] << " was still waiting";
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << ": " << r.err;
        // Both streams are searched because the place of the message differs by command; verify,
        // for one, reports an unreadable file on standard output.
        EXPECT_NE((r.err + r.out).find(fifo), std::string::npos) << args[0] << ": " << r.err;
    }
    // The append that could not read its picture must leave its target as it was, and neither
    // out.png nor out.p2 may exist.
    EXPECT_EQ(read_text(dir / "in.p2"), p2);
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"in.p2", "in.ppm", "fifo"}));
}

TEST(Pic2toolFiles, APipeThatCarriesAFileIsRead) {
    ScratchDir dir;
    make_pair(dir);
    RunOptions p2;
    p2.stdin_pipe = read_text(dir / "in.p2");
    EXPECT_EQ(tool({"verify", "/dev/stdin"}, p2).out, "/dev/stdin: ok\n");
    const RunResult dec = tool({"decode", "/dev/stdin", "-o", "-", "--format", "ppm"}, p2);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, read_text(dir / "in.ppm"));
    RunOptions picture;
    picture.stdin_pipe = read_text(dir / "in.ppm");
    const RunResult enc =
        tool({"encode", "/dev/stdin", "-o", dir / "again.p2", "--codec", "P2BM"}, picture);
    EXPECT_EQ(enc.status, 0) << enc.err;
    // again.p2 is decoded rather than compared with in.p2, since the two headers may differ in
    // time and file name.
    EXPECT_EQ(tool({"decode", dir / "again.p2", "-o", "-", "--format", "ppm"}).out,
              read_text(dir / "in.ppm"));

    // A writer that pauses part way: the tool waits for the rest. The pipe
    // has its writer (this test) before the tool opens it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string bytes = read_text(dir / "in.p2");
    const size_t half = bytes.size() / 2;
    // On Linux, opening a FIFO with O_RDWR does not wait for the other side, while O_WRONLY would
    // block here. Close-on-exec matters as well: a tool that inherited this descriptor would
    // itself be a writer and would not see the end of the file.
    const int fd = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Nobody reads yet, so this half has to fit into the pipe's buffer. The file holds two pixels
    // and is far smaller than that.
    ASSERT_EQ(write(fd, bytes.data(), half), ssize_t(half));
    std::thread writer([&] {
        // The pause is 0.3 seconds, and the tool finds half a file in the meantime. The close
        // after the second write is what gives it the end of the file.
        usleep(300000);
        EXPECT_EQ(write(fd, bytes.data() + half, bytes.size() - half),
                  ssize_t(bytes.size() - half));
        close(fd);
    });
    const RunResult paused = tool({"decode", dir / "fifo", "-o", "-", "--format", "ppm"});
    writer.join();
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, read_text(dir / "in.ppm"));
}

// An endless device is read only up to a bound, never into a full disk.
TEST(Pic2toolFiles, AnEndlessInputIsRefused) {
    ScratchDir dir;
    mkdir((dir / "tmp").c_str(), 0700);
    RunOptions opt;
    // Temporary files go to a folder of the test's own, so that anything left over can be seen at
    // the end.
    opt.env = {{"TMPDIR", dir / "tmp"}};
    // The bound follows the pixel limit: 8 bytes a pixel and 16 MiB.
    const RunResult r = tool({"verify", "/dev/zero", "--max-pixels", "1000"}, opt);
    EXPECT_EQ(r.status, 1);
    // For 1000 pixels the bound is 8 * 1000 + 16 * 1024 * 1024 = 8000 + 16777216 = 16785216.
    EXPECT_EQ(r.out, "/dev/zero: cannot read it: it holds more than 16785216 bytes\n");
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
}

// Counts the "index" keys in the JSON, one for each block. The ++at moves past the start of a
// match, or find would return the same place again.
int blocks_in(const std::string& path) {
    const RunResult info = tool({"info", "--json", path});
    int n = 0;
    for (size_t at = 0; (at = info.out.find("\"index\":", at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(Pic2toolFiles, AppendsAtTheSameTimeAllGetTheirBlockIn) {
    ScratchDir dir;
    make_pair(dir);
    const std::string base = dir / "in.p2";
    write_file(dir / "one.ppm", ppm(1, 1, {1, 2, 3}));

    // Another program holds the lock: the append waits for it and then adds
    // its block to the file that program left, which replaced the old one.
    // Close-on-exec: a child holding a copy would keep the lock.
    const int held = open(base.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string err_file = dir / "append.err";
    const std::string exe = tool_path();
    const pid_t pid = fork();
    if (pid == 0) {
        // The messages go to a file because the parent has to read them while the append is still
        // running; tool() hands them over after the run has ended.
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        // A pending alarm survives exec, so an append that does not get the lock is ended after 60
        // seconds and waitpid below returns.
        alarm(60);
        execl(exe.c_str(), exe.c_str(), "append", base.c_str(), (dir / "one.ppm").c_str(), "--at",
              "5,0", "--codec", "P2BM", static_cast<char*>(nullptr));
        // Reached if execl fails. _exit leaves without running the exit handlers copied from the
        // test program, and 127 fails the status check below.
        _exit(127);
    }
    bool waiting = false;
    // Polls every 10 ms, for about 20 seconds at most, which is well within the child's alarm.
    for (int i = 0; i < 2000 && !waiting; ++i) {
        waiting = read_text(err_file).find("waiting") != std::string::npos;
        if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting) << read_text(err_file);
    // Runs while the lock is held, so recode must read the file without waiting for it. The P2BI
    // tag marks the new file, since make_pair used P2BM.
    ASSERT_EQ(tool({"recode", base, "-o", dir / "new.p2", "--codec", "P2BI"}).status, 0);
    ASSERT_EQ(
        tool({"append", dir / "new.p2", dir / "one.ppm", "--at", "3,0", "--codec", "P2BM"}).status,
        0);
    // The rename has to come before the close. The lock is on the old file, not on the name, so
    // the waiting append wakes up holding a file that base no longer names and must go to the new
    // one.
    ASSERT_EQ(rename((dir / "new.p2").c_str(), base.c_str()), 0);
    close(held);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_text(err_file);
    // The three blocks are the recoded one, the one at 3,0 and the one at 5,0 from the append that
    // waited. Had that one gone into the old file, there would be two.
    EXPECT_EQ(blocks_in(base), 3);
    const RunResult info = tool({"info", "--json", base});
    EXPECT_NE(info.out.find("\"tag\": \"P2BI\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"x\": 5"), std::string::npos) << info.out;
    // Removed so that the listing at the end holds just the pictures and the PIC2 file.
    unlink(err_file.c_str());

    // Many appends started together: none is lost.
    constexpr int kAppends = 8;
    std::vector<std::thread> runs;
    // Sized before the threads start, so each one writes to its own element and nothing moves or
    // needs a lock.
    std::vector<RunResult> results(kAppends);
    for (int i = 0; i < kAppends; ++i)
        runs.emplace_back([&, i] {
            results[size_t(i)] = tool({"append", base, dir / "one.ppm", "--at",
                                       std::to_string(i) + ",1", "--codec", "P2SS"});
        });
    for (std::thread& t : runs) t.join();
    for (const RunResult& r : results) EXPECT_EQ(r.status, 0) << r.err;
    // 3 + 8 = 11. If two appends had started from the same state of the file, one block would have
    // overwritten the other and the count would be lower.
    EXPECT_EQ(blocks_in(base), 3 + kAppends);
    EXPECT_EQ(tool({"verify", base}).out, base + ": ok\n");
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"in.p2", "in.ppm", "one.ppm"}));
}

}  // namespace
