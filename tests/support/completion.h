// A program's bash completion as bash runs it: what it offers for a line.
#pragma once

#include <set>
#include <string>

// The completions the script offers for `line` (the cursor at its end),
// sorted: the script is sourced into a fresh bash in the C.UTF-8 locale,
// the line split into words as bash splits it ('=' a word of its own), and
// the function the script registers for `command` (complete -F) is run in
// `cwd` with the arguments bash gives it.
// A script that fails, does not register or writes to standard error fails
// the test.
std::set<std::string> bash_completions(const std::string& script, const std::string& command,
                                       const std::string& line, const std::string& cwd);
