// End to end in a real window: glimcon -d under Xvfb, the X server's own
// screenshot (xwd) compared with the picture, a key sent with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/ga_testing.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// An X server of its own on a free display, 24-bit colour. It never resets:
// by default the server starts afresh whenever its last client leaves, and
// drops a client that connects at that moment, so a window search that
// ends just as glimcon connects would leave glimcon without a display.
class Xvfb {
  public:
    explicit Xvfb(const std::string& exe) {
        int fds[2];
        if (pipe(fds)) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execl(exe.c_str(), exe.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        struct pollfd p {
            fds[0], POLLIN, 0
        };
        std::string number;
        while (poll(&p, 1, 20000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

int shift_of(uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

// A ZPixmap XWD dump (header in big-endian order) as 8-bit red, green, blue.
bool parse_xwd(const std::string& d, Rgb8Image& image) {
    if (d.size() < 100) return false;
    uint32_t header_size = be32(d, 0), format = be32(d, 8), width = be32(d, 16),
             height = be32(d, 20), byte_order = be32(d, 28), bpp = be32(d, 44), line = be32(d, 48),
             red = be32(d, 56), green = be32(d, 60), blue = be32(d, 64), ncolors = be32(d, 76);
    if (format != 2 || (bpp != 24 && bpp != 32) || width == 0 || height == 0) return false;
    size_t data = size_t(header_size) + size_t(ncolors) * 12;
    if (d.size() < data + size_t(line) * height || line < width * (bpp / 8)) return false;
    image.width = int(width);
    image.height = int(height);
    image.rgb.assign(size_t(width) * height * 3, 0);
    const unsigned bytes = bpp / 8;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p =
                reinterpret_cast<const uint8_t*>(d.data()) + data + y * line + x * bytes;
            uint32_t v = 0;
            for (unsigned i = 0; i < bytes; ++i)
                v |= byte_order == 0 ? uint32_t(p[i]) << (8 * i)
                                     : uint32_t(p[i]) << (8 * (bytes - 1 - i));
            uint8_t* o = &image.rgb[(size_t(y) * width + x) * 3];
            o[0] = uint8_t((v & red) >> shift_of(red));
            o[1] = uint8_t((v & green) >> shift_of(green));
            o[2] = uint8_t((v & blue) >> shift_of(blue));
        }
    }
    return true;
}

// The 640 x 480 area of the screenshot at (x, y).
Rgb8Image crop(const Rgb8Image& shot, int x, int y) {
    Rgb8Image out = black_screen();
    for (int row = 0; row < 480; ++row) {
        if (y + row >= shot.height || x + 640 > shot.width) return Rgb8Image{};
        std::memcpy(&out.rgb[size_t(row) * 640 * 3],
                    &shot.rgb[(size_t(y + row) * shot.width + x) * 3], 640 * 3);
    }
    return out;
}

TEST(GaWindow, PictureAppearsInARealWindowAndAKeyEndsTheWait) {
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    const std::string xdotool = find_program("xdotool"), xwd = find_program("xwd");
    ASSERT_FALSE(xdotool.empty()) << "xdotool is missing (scripts/setup-deps.sh installs it)";
    ASSERT_FALSE(xwd.empty()) << "xwd is missing (package x11-apps)";

    Xvfb server(xvfb);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    RunOptions on_display;
    on_display.env = {{"DISPLAY", server.display()}};
    const auto x_tool = [&](const std::string& exe, const std::vector<std::string>& args) {
        return run_program(exe, args, on_display);
    };

    const std::string input = std::string(GLIMCON_SOURCE_DIR) + "/samples/PALADIN.BIN";
    const Rgb8Image want = expected_screen(read_file(input), 320, 480);
    // GLIMCON_BOARD unset: with a display there, the board shows in a window.
    // Standard input is at its end at once, so only the window can end the wait.
    ScratchDir dir;
    GlimconChild run({"-d", input}, {{"DISPLAY", server.display()}}, dir / "out", dir / "err");
    run.close_input();

    // What a failure message tells of the program and the X server.
    std::string last_search;
    const auto state = [&] {
        std::string s = run.running() ? "glimcon is still running"
                                      : "glimcon ended with status " + std::to_string(run.status());
        s += "; Xvfb is " + std::string(server.running() ? "running" : "gone");
        s += "; last window search: " + last_search;
        s += "\nglimcon's standard output: '" + read_text(dir / "out") + "'";
        s += "\nglimcon's standard error: '" + read_text(dir / "err") + "'";
        return s;
    };
    // The mapped glimcon windows there are now.
    const auto glimcon_windows = [&] {
        const RunResult r = x_tool(xdotool, {"search", "--onlyvisible", "--class", "glimcon"});
        last_search = "status " + std::to_string(r.status) + ", '" + r.out + "' '" + r.err + "'";
        std::vector<std::string> ids;
        std::istringstream in(r.out);
        for (std::string id; std::getline(in, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    };

    // SDL may make and drop a helper window first: take the one that is
    // mapped and has the screen's size. A program that has ended shows none.
    std::string geometry;
    int wx = -1, wy = -1, ww = 0, wh = 0;
    bool found = eventually(
        [&] {
            if (!run.running()) return true;
            for (const std::string& window : glimcon_windows()) {
                geometry = x_tool(xdotool, {"getwindowgeometry", "--shell", window}).out;
                ww = wh = 0;
                std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &wx, &wy,
                            &ww, &wh);
                if (ww == 640 && wh == 480) return true;
            }
            return false;
        },
        90);
    ASSERT_TRUE(found && ww == 640 && wh == 480)
        << "no 640 x 480 glimcon window appeared; last geometry: '" << geometry << "'; " << state();

    Rgb8Image shown;
    bool same = eventually(
        [&] {
            Rgb8Image shot;
            if (!parse_xwd(x_tool(xwd, {"-root", "-silent"}).out, shot)) return false;
            shown = crop(shot, wx, wy);
            return shown == want;
        },
        90);
    ASSERT_TRUE(same) << "the window at " << wx << "," << wy << " does not show the picture; "
                      << state();
    EXPECT_TRUE(run.running()) << "the program did not wait for a key; " << state();

    // The key goes to every glimcon window there is at the moment, again
    // until the program ends: SDL may replace the window it showed.
    const bool ended = eventually(
        [&] {
            if (!run.running()) return true;
            for (const std::string& window : glimcon_windows())
                x_tool(xdotool, {"key", "--window", window, "space"});
            sleep_ms(200);
            return !run.running();
        },
        90);
    ASSERT_TRUE(ended) << "the key did not end the wait; " << state();
    EXPECT_EQ(run.wait(10), 0) << state();
}

}  // namespace
