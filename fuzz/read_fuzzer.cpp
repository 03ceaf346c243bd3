// libFuzzer entry: the input is a PIC2 file, read through every block.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::read_pic2(data, size)) {
        std::fprintf(stderr, "reader fault: %s\n", fault);
        std::abort();
    }
    return 0;
}
