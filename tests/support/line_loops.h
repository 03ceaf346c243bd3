// Both builds of the decoders' line loops in one test: the lzcnt and BMI2
// build, which the library installs on this machine, and the portable one,
// which it installs on a processor without them.
#pragma once

#include "codecs/codec_common.h"

// Sets which build the begin functions install on this thread for the
// guard's life.
class LineLoopsFor {
  public:
    explicit LineLoopsFor(pic2codec::LineLoops l) : saved_(pic2codec::line_loops) {
        pic2codec::line_loops = l;
    }
    ~LineLoopsFor() { pic2codec::line_loops = saved_; }
    LineLoopsFor(const LineLoopsFor&) = delete;
    LineLoopsFor& operator=(const LineLoopsFor&) = delete;

  private:
    pic2codec::LineLoops saved_;
};

// The result of read() with each build: the one for this processor first.
template <class Read>
auto read_with_each_line_loop(Read read) {
    struct Both {
        decltype(read()) for_this_cpu, portable;
    };
    Both b;
    {
        LineLoopsFor g(pic2codec::LineLoops::ForThisCpu);
        b.for_this_cpu = read();
    }
    {
        LineLoopsFor g(pic2codec::LineLoops::Portable);
        b.portable = read();
    }
    return b;
}
