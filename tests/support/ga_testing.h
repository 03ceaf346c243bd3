// Helpers for the board tests: capturing the port trace in-process, running
// the glimcon program with a chosen environment and standard input, reading
// the PNG screen, and the picture a CG file should make on it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_files.h"

// Collects the port trace while alive.
class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    // The lines so far; the capture goes on.
    std::vector<std::string> lines();

  private:
    char* buf_ = nullptr;
    size_t size_ = 0;
    void* stream_ = nullptr;
    void* previous_ = nullptr;
};

// Runs GLIMCON_EXE with the arguments; standard input is the given bytes
// followed by its end. What glimcon reads from the environment starts unset
// (glimcon_env) and LC_ALL=C, then env is applied.
RunResult run_glimcon(const std::vector<std::string>& args, const EnvList& env,
                      const std::string& input = "");

// A glimcon run whose standard input stays open until the test writes to it
// or closes it, with the environment of run_glimcon. Standard output and
// error go to the files given, else to /dev/null.
class GlimconChild : public Child {
  public:
    GlimconChild(const std::vector<std::string>& args, const EnvList& env,
                 const std::string& stdout_file = "", const std::string& stderr_file = "");
};

struct Rgb8Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    bool operator==(const Rgb8Image&) const = default;
};

// False when the file is missing or not a PNG.
bool read_png(const std::string& path, Rgb8Image& image);

// The screen a CG file gives in 640 x 480 direct colour: each big-endian
// pixel word becomes the board value (red 15-11, green 10-6, bit 5 set,
// blue 4-0), shown 5-6-5 with each field widened by repeating its top bits;
// black outside the picture.
Rgb8Image expected_screen(const std::vector<uint8_t>& cg, int width, int height);
Rgb8Image black_screen(int width = 640, int height = 480);

// Polls until pred() holds or the seconds run out; returns pred()'s last value.
template <class Pred>
bool eventually(Pred pred, double seconds);
bool sleep_ms(int ms);

template <class Pred>
bool eventually(Pred pred, double seconds) {
    for (int i = 0; i < int(seconds * 50); ++i) {
        if (pred()) return true;
        sleep_ms(20);
    }
    return pred();
}
