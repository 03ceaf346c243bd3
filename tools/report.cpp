#include "tools/report.h"

#include <cstdio>

namespace {

int g_status = 0;

}  // namespace

void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), what.c_str());
    g_status = 1;
}

void note(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), what.c_str());
}

void mark_failed() {
    g_status = 1;
}

int run_status() {
    return g_status;
}
