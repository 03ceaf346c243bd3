/*
 * Waits for one key from standard input or from a screen, with a terminal switched out of line
 * mode meanwhile. key_wait_begin saves the terminal settings and takes over SIGINT and SIGTERM,
 * key_waiting stores what arrives in g_pending, and key_read hands that out and undoes the setup.
 * The three share g_pending: -2 is nothing yet, -1 the end, and 0 to 255 a byte.
 */
#include "platform/keywait.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

struct termios g_saved;
volatile sig_atomic_t g_raw = 0;
struct sigaction g_old_int, g_old_term;
bool g_stdin_done = false;
int g_pending = -2;  // -2: nothing seen yet
const KeyWaitScreen* g_screen = nullptr;

void restore_terminal() {
    if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
}

// Interrupted while waiting: the terminal gets its settings back before the
// signal does what it would have done.
extern "C" void on_signal(int sig) {
    if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
    // The raised signal is blocked while its handler runs, so the default action follows on
    // return.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void key_wait_set_screen(const KeyWaitScreen* screen) {
    g_screen = screen;
}

void key_wait_begin() {
    if (g_screen) g_screen->snapshot();
    g_pending = -2;
    g_stdin_done = false;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &g_old_int);
        sigaction(SIGTERM, &sa, &g_old_term);
        struct termios raw = g_saved;
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Set before the switch, so that a signal arriving in between still restores the settings;
        // restoring unchanged ones does no harm.
        g_raw = 1;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
            g_raw = 0;
            sigaction(SIGINT, &g_old_int, nullptr);
            sigaction(SIGTERM, &g_old_term, nullptr);
        }
    }
}

bool key_waiting() {
    // A key seen stays until key_read takes it, so repeated calls consume no further input.
    if (g_pending != -2) return true;
    if (g_screen && g_screen->poll_key()) {
        g_pending = -1;
        return true;
    }
    bool window = g_screen && g_screen->window_open();
    if (g_stdin_done) {
        if (!window) {
            g_pending = -1;
            return true;
        }
        // With no descriptors this is a plain 15 ms sleep, which keeps the loop in key_read from
        // spinning.
        poll(nullptr, 0, 15);
        return false;
    }
    struct pollfd p {
        STDIN_FILENO, POLLIN, 0
    };
    // An open window needs a look every 15 ms; without one, the wait blocks until input comes.
    int n = poll(&p, 1, window ? 15 : -1);
    if (n < 0) {
        if (errno == EINTR) return false;
        g_stdin_done = true;
        return false;
    }
    if (n == 0) return false;
    if (p.revents & POLLNVAL) {
        g_stdin_done = true;
        return false;
    }
    unsigned char c;
    // Reads past stdio, one byte at a time, so further piped bytes stay for later waits.
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) {
        g_pending = c;
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    g_stdin_done = true;  // end of input or an error: nothing more comes this way
    return false;
}

int key_read() {
    while (!key_waiting()) {
    }
    int key = g_pending;
    g_pending = -2;
    if (g_raw) {
        restore_terminal();
        sigaction(SIGINT, &g_old_int, nullptr);
        sigaction(SIGTERM, &g_old_term, nullptr);
    }
    return key;
}
