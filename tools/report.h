// How pic2tool reports: failures and notes on standard error, each naming
// the file concerned, and the exit status they add up to.
#pragma once

#include <cstddef>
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
// Back to 0: each run of main starts clean, also when one process runs it
// many times (the fuzz harness).
void reset_run_status();

// Text as it may go to a terminal: control characters (C0, DEL and C1,
// which could move the cursor or start an escape sequence) and bytes that
// form no UTF-8 character are shown as \xNN; with keep_newlines, LF and TAB
// stay. A file name can hold any of them.
std::string shown(const std::string& text, bool keep_newlines = false);
