// libFuzzer entry: the input makes a picture that every codec must carry
// through a write and a read unchanged.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::codec_round_trip(data, size)) {
        std::fprintf(stderr, "codec fault: %s\n", fault);
        std::abort();
    }
    return 0;
}
