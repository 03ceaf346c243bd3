// The port table, the display switch and the port trace, in-process and
// through the glimcon program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ga/ga.h"
#include "sim/pcops.h"
#include "sim/simboard.h"
#include "tests/support/ga_testing.h"
#include "tests/support/test_files.h"

namespace {

// The 45 registers of the table, in its order, as (register, sub-port).
struct RegAt {
    unsigned r, s;
};
// The position here is the index into ga_ports, so the order matters: sub-port 1 of 0x18 sits at
// index 23, after 0x1B, and the sub-port 2 group starts at index 29.
const RegAt kTable[45] = {
    {0x00, 0}, {0x01, 0}, {0x02, 0}, {0x03, 0}, {0x05, 0}, {0x06, 0}, {0x07, 0}, {0x09, 0},
    {0x0B, 0}, {0x0D, 0}, {0x0E, 0}, {0x0E, 1}, {0x10, 0}, {0x12, 0}, {0x14, 0}, {0x14, 1},
    {0x15, 0}, {0x16, 0}, {0x17, 0}, {0x18, 0}, {0x19, 0}, {0x1A, 0}, {0x1B, 0}, {0x18, 1},
    {0x1C, 0}, {0x1C, 1}, {0x1D, 0}, {0x1E, 0}, {0x1F, 0}, {0x01, 2}, {0x02, 2}, {0x03, 2},
    {0x04, 2}, {0x05, 2}, {0x06, 2}, {0x08, 2}, {0x09, 2}, {0x0A, 2}, {0x0B, 2}, {0x12, 2},
    {0x13, 2}, {0x1C, 2}, {0x1D, 2}, {0x1E, 2}, {0x1F, 2},
};

class GaPorts : public ::testing::Test {
  protected:
    void SetUp() override { ga_set_base(0xD8); }
    // The port table is global, so the base goes back to 0xD8 for the tests that follow, and the
    // machine is removed.
    void TearDown() override {
        ga_set_base(0xD8);
        sim_remove();
    }
};

TEST_F(GaPorts, TableFollowsTheBase) {
    // (The table's start at base 0xD8 shows in the program runs below.)
    for (unsigned base = 0xD0; base <= 0xEC; base += 4) {
        SCOPED_TRACE(base);
        ga_set_base(uint8_t(base));
        for (size_t i = 0; i < 45; ++i)
            EXPECT_EQ(ga_ports[i], kTable[i].r * 256 + base + kTable[i].s) << i;
    }
    // The loop above uses bare indexes; these two lines check that the named constants point at
    // the right rows, 44 and 11.
    ga_set_base(0xD0);
    EXPECT_EQ(ga_ports[GA_1F_2], 0x1FD2);
    EXPECT_EQ(ga_ports[GA_0E_1], 0x0ED1);
}

TEST_F(GaPorts, DisplaySwitchWritesOnlyTheControlByte) {
    struct Case {
        uint8_t base;
        bool on;
        const char* line;
    };
    const Case cases[] = {
        {0xD8, false, "out8 0ed9 40"},
        {0xD8, true, "out8 0ed9 c0"},
        {0xE0, true, "out8 0ee1 c0"},
        {0xEC, false, "out8 0eed 40"},
    };
    // One machine serves all four cases, with its only board at 0xD8. The writes for 0xE0 and 0xEC
    // are traced but reach no board, so its display byte stays at the 0xC0 from the second case.
    sim_install(SimConfig{});
    for (const Case& c : cases) {
        ga_set_base(c.base);
        // A new capture for each case, so that exactly one line is expected each time.
        TraceCapture trace;
        ga_display(c.on);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{c.line});
    }
    // The board at 0xD8 took the last write addressed to it.
    EXPECT_EQ(sim_machine()->boards[0].display, 0xC0);
}

TEST_F(GaPorts, WithoutADeviceWritesGoNowhereAndReadsFloat) {
    sim_remove();
    TraceCapture trace;
    ga_display(false);
    EXPECT_EQ(pc_in8(0x1DD9), 0xFF);
    EXPECT_EQ(pc_in16(0x1CDA), 0xFFFF);
    // With no handler installed AX comes back as passed, function 0x07 over argument 0x00, and DX
    // reads 0.
    IntResult r = pc_int(0x7D, 0x07, 0x00);
    EXPECT_EQ(r.ax, 0x0700);
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"out8 0ed9 40", "in8 1dd9 ff", "in16 1cda ffff",
                                        "int 7d ax=0700 -> ax=0700 dx=0000"}));

    // With a board at 0xD8 only, the neighbouring bases still float.
    sim_install(SimConfig{});
    // Sub-port 1 of bases 0xD4 and 0xDC, the nearest neighbours on either side of 0xD8.
    EXPECT_EQ(pc_in8(0x1DD5), 0xFF);
    EXPECT_EQ(pc_in8(0x1DDD), 0xFF);
    EXPECT_EQ(pc_in8(0x1DD8), 0x10);
}

TEST_F(GaPorts, TraceLinesForEveryKindOfOperation) {
    sim_install(SimConfig{});
    TraceCapture trace;
    pc_out16(0x09D8, 0xA464);
    // Register 0x09 gives back the word written, so the 16-bit read has a known value other than
    // the floating 0xFFFF.
    EXPECT_EQ(pc_in16(0x09D8), 0xA464);
    pc_out8(0x16D8, 0xE1);
    pc_out8(0x16D9, 0x10);
    pc_poke16(0xE000, 0x0400, 0xFFFF);
    // The default machine is in a 640 x 480 mode, hence 0x0280 in AX and 0x01E0 in DX.
    pc_int(0x7D, 0x0B, 0x00);
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"out16 09d8 a464", "in16 09d8 a464", "out8 16d8 e1",
                                        "out8 16d9 10", "poke16 e000:0400 ffff",
                                        "int 7d ax=0b00 -> ax=0280 dx=01e0"}));
}

// A run that only switches the display off must not probe for a screen: the
// write is traced and kept until an operation needs the machine.
TEST(GaPortTrace, DisplayOffAloneMakesNoMachine) {
    // With all three variables gone the outcome does not depend on where the tests run. They must
    // be cleared before sim_rebuild_from_environment() is called.
    unsetenv("GLIMCON_BOARD");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    sim_rebuild_from_environment();
    TraceCapture trace;
    ga_set_base(0xD8);
    ga_display(false);
    // Must be asked before the first read, because the pc_in8 below is what forces the decision
    // about a machine.
    EXPECT_FALSE(sim_machine_settled());
    EXPECT_EQ(pc_in8(0x1DD9), 0xFF);  // no display here, so no board answers
    EXPECT_TRUE(sim_machine_settled());
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{"out8 0ed9 40", "in8 1dd9 ff"}));
    sim_remove();
}

TEST(GaPortTrace, ProgramRunEndsWithTheDisplayOffUnlessToldToLeaveItOn) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> trace;
    };
    // With no arguments the run ends by switching the display off; the lower-case -c and the
    // upper-case -C each leave the trace empty.
    const Case cases[] = {
        {{}, {"out8 0ed9 40"}},
        {{"-c"}, {}},
        {{"-p", "-o" + dir.path() + "/", "-C"}, {}},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("trace");
        // All cases share one path, so an old trace must go first or its lines could be taken for
        // those of the next run.
        std::remove(path.c_str());
        RunResult r = run_glimcon(c.args, {{"GLIMCON_PORT_TRACE", path}});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        {
            std::vector<uint8_t> bytes = read_file(path);
            std::string text(bytes.begin(), bytes.end()), line;
            // Only text ended by a newline becomes a line; an unfinished tail would not be
            // counted.
            for (char ch : text) {
                if (ch == '\n') {
                    lines.push_back(line);
                    line.clear();
                } else {
                    line += ch;
                }
            }
        }
        EXPECT_EQ(lines, c.trace);
    }
}

TEST(GaPortTrace, DisplayRunTracesTheBoardAndEndsWithTheDisplayOff) {
    ScratchDir dir;
    std::string trace = dir.file("trace");
    std::string sample = std::string(GLIMCON_SOURCE_DIR) + "/samples/COFFEE.BIN";
    RunResult r = run_glimcon({"-d", sample}, {{"GLIMCON_BOARD", "png:" + dir.file("s.png")},
                                               {"GLIMCON_PORT_TRACE", trace}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes = read_file(trace);
    std::string text(bytes.begin(), bytes.end());
    // The last line is 13 characters long with its newline. On a shorter trace the start position
    // would wrap round and substr would throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - 13), "out8 0ed9 40\n");
    // The newlines on both sides force a whole-line match somewhere after the first line.
    EXPECT_NE(text.find("\nout8 0ed9 c0\n"), std::string::npos);
    EXPECT_NE(text.find("\nint 7d ax=0700 -> ax=0702 dx=0000\n"), std::string::npos);
    EXPECT_NE(text.find("\npoke16 e000:0400 0000\n"), std::string::npos);
    // One drawing command per pixel: 320 x 240 starts of a fill, plus the clear.
    size_t fills = 0;
    // Stepping at on by one after each hit keeps find from returning the same place again.
    for (size_t at = 0; (at = text.find("out16 1fda 6fe8\n", at)) != std::string::npos; ++at)
        ++fills;
    // 320 x 240 = 76800 pixels plus one clear makes 76801.
    EXPECT_EQ(fills, 320u * 240u + 1u);
}

}  // namespace
