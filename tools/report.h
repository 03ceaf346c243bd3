// How pic2tool reports: failures and notes on standard error, each naming
// the file concerned, and the exit status they add up to.
#pragma once

#include <string>

inline constexpr const char* kProgram = "pic2tool";

// "pic2tool: FILE: WHAT"; the run will end with status 1.
void fail(const std::string& file, const std::string& what);
// The same line for something worth telling that is no failure.
void note(const std::string& file, const std::string& what);
// For a failure reported another way (verify's own lines).
void mark_failed();
// 0, or 1 once anything failed.
int run_status();
