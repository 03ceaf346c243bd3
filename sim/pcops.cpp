#include "sim/pcops.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/screen.h"
#include "sim/simboard.h"

namespace {

// The trace file named by GLIMCON_PORT_TRACE, opened at the first operation
// (after the program has made sure of its standard streams, so the trace
// never takes their place) and closed, so flushed, by pc_trace_finish or at
// exit. Until then g_trace holds a marker that is not null, so the traced
// path's one check also catches the first operation; when the variable is
// unset every later operation costs that one null check.
char g_unlooked_marker;
FILE* const kUnlooked = reinterpret_cast<FILE*>(&g_unlooked_marker);
FILE* g_trace = kUnlooked;
FILE* g_trace_own = nullptr;
bool g_trace_failed = false;
std::string g_trace_path;

void close_own_trace() {
    if (!g_trace_own) return;
    const bool bad = std::ferror(g_trace_own) != 0;
    if (std::fclose(g_trace_own) != 0 || bad) {
        std::fprintf(stderr, "glimcon: cannot write port trace `%s'\n", g_trace_path.c_str());
        g_trace_failed = true;
    }
    if (g_trace == g_trace_own) g_trace = kUnlooked;
    g_trace_own = nullptr;
}

void trace_at_exit() {
    close_own_trace();
}

// The stream to trace to, opening GLIMCON_PORT_TRACE on the first call.
[[gnu::noinline, gnu::cold]] FILE* trace_stream() {
    if (g_trace != kUnlooked) return g_trace;
    g_trace = nullptr;
    const char* path = std::getenv("GLIMCON_PORT_TRACE");
    if (!path || !*path) return nullptr;
    g_trace_path = path;
    g_trace_own = std::fopen(path, "a");
    if (!g_trace_own) {
        std::fprintf(stderr, "glimcon: cannot open port trace `%s'\n", path);
        g_trace_failed = true;
        return nullptr;
    }
    std::setvbuf(g_trace_own, nullptr, _IOFBF, 1 << 16);
    static bool hooked = false;
    if (!hooked) std::atexit(trace_at_exit);
    hooked = true;
    g_trace = g_trace_own;
    return g_trace;
}

// Without GLIMCON_BOARD, making the machine means probing for a display
// (starting SDL and connecting to the X server), which a -p or -2 run that only
// switches the display off at its end should not pay for. Until an operation
// needs the machine, writes are kept and replayed, in order, when it is made;
// a write that switches a display on makes it at once, for its window.
struct DeferredWrite {
    uint16_t port;
    uint16_t value;
    bool word;
};
std::vector<DeferredWrite> g_deferred;

[[gnu::noinline]] bool defer_write(uint16_t port, uint16_t value, bool word) {
    if (sim_machine_settled()) return false;
    const char* board = std::getenv("GLIMCON_BOARD");
    if (board && *board) return false;
    const bool display_on = !word && (port >> 8) == 0x0E && (value & 0x80);
    if (display_on || g_deferred.size() >= 4096) return false;
    g_deferred.push_back({port, value, word});
    return true;
}

// The machine before it is settled: made from the environment, with the
// kept writes replayed in order.
[[gnu::noinline]] SimMachine* unsettled_machine() {
    if (g_deferred.empty()) return sim_machine();
    SimMachine* m = sim_machine();
    for (const DeferredWrite& w : g_deferred) {
        if (!m) break;
        if (w.word)
            sim_out16(*m, w.port, w.value);
        else
            sim_out8(*m, w.port, uint8_t(w.value));
    }
    g_deferred.clear();
    return m;
}

inline SimMachine* machine() {
    if (sim_in_force.settled) [[likely]]
        return sim_in_force.machine;
    return unsettled_machine();
}

// Lets an open window keep up with the drawing without a clock call per port access.
unsigned g_tick = 0;
inline void tick() {
    if ((++g_tick & 0x3FFF) == 0) [[unlikely]]
        screen_tick();
}

// The trace lines, out of the way of the untraced path.
[[gnu::noinline, gnu::cold]] void trace_port(const char* op, uint16_t port, unsigned value,
                                             bool word) {
    if (FILE* t = trace_stream())
        std::fprintf(t, word ? "%s %04x %04x\n" : "%s %04x %02x\n", op, port, value);
}

}  // namespace

FILE* pc_trace_set(FILE* stream) {
    FILE* old = trace_stream();
    g_trace = stream;
    return old;
}

bool pc_trace_finish() {
    close_own_trace();
    if (!g_trace) g_trace = kUnlooked;  // looked at again by the next run
    const bool ok = !g_trace_failed;
    g_trace_failed = false;
    return ok;
}

uint8_t pc_in8(uint16_t port) {
    SimMachine* m = machine();
    uint8_t v = m ? sim_in8(*m, port) : 0xFF;
    if (g_trace) [[unlikely]]
        trace_port("in8", port, v, false);
    tick();
    return v;
}

uint16_t pc_in16(uint16_t port) {
    SimMachine* m = machine();
    uint16_t v = m ? sim_in16(*m, port) : 0xFFFF;
    if (g_trace) [[unlikely]]
        trace_port("in16", port, v, true);
    tick();
    return v;
}

void pc_out8(uint16_t port, uint8_t value) {
    if (g_trace) [[unlikely]]
        trace_port("out8", port, value, false);
    if (!sim_in_force.settled && defer_write(port, value, false)) return;
    tick();
    if (SimMachine* m = machine()) sim_out8(*m, port, value);
}

void pc_out16(uint16_t port, uint16_t value) {
    if (g_trace) [[unlikely]]
        trace_port("out16", port, value, true);
    if (!sim_in_force.settled && defer_write(port, value, true)) return;
    tick();  // before the write, so that the write is the call's last step
    if (SimMachine* m = machine()) sim_out16(*m, port, value);
}

FarPtr pc_int_vector(uint8_t n) {
    FarPtr p{0, 0};
    if (machine()) {
        uint8_t v[4];
        pc_read_far({0, uint16_t(n * 4)}, v);
        p.offset = uint16_t(v[0] | v[1] << 8);
        p.segment = uint16_t(v[2] | v[3] << 8);
    }
    return p;
}

void pc_read_far(FarPtr at, std::span<uint8_t> out) {
    SimMachine* m = machine();
    uint32_t a = uint32_t(at.segment) * 16 + at.offset;
    for (uint8_t& b : out) {
        b = m ? m->memory[a & (m->memory.size() - 1)] : 0;
        ++a;
    }
}

IntResult pc_int(uint8_t n, uint8_t ah, uint8_t al) {
    SimMachine* m = machine();
    IntResult r = m ? sim_int(*m, n, ah, al) : IntResult{uint16_t(ah << 8 | al), 0};
    if (g_trace) [[unlikely]]
        if (FILE* t = trace_stream())
            std::fprintf(t, "int %02x ax=%02x%02x -> ax=%04x dx=%04x\n", n, ah, al, r.ax, r.dx);
    return r;
}

void pc_poke16(uint16_t segment, uint16_t offset, uint16_t value) {
    if (g_trace) [[unlikely]]
        if (FILE* t = trace_stream())
            std::fprintf(t, "poke16 %04x:%04x %04x\n", segment, offset, value);
    if (SimMachine* m = machine()) sim_poke16(*m, segment, offset, value);
}
