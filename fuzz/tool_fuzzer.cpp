// libFuzzer entry: the input is a PIC2 file given to pic2tool decode.
#include <cstdio>
#include <cstdlib>

#include "fuzz/tool_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::pic2tool_decode(data, size)) {
        std::fprintf(stderr, "pic2tool fault: %s\n", fault);
        std::abort();
    }
    return 0;
}
