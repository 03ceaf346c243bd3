// libFuzzer entry: the input is a raw CG file converted by glimcon -p and -2.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::glimcon_file(data, size)) {
        std::fprintf(stderr, "glimcon fault: %s\n", fault);
        std::abort();
    }
    return 0;
}
