/*
 * Plays the part of the Tab key by handing a small program to bash and reading COMPREPLY back, one
 * word a line.
 */
#include "tests/support/completion.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/process.h"

std::set<std::string> bash_completions(const std::string& script, const std::string& command,
                                       const std::string& line, const std::string& cwd) {
    // Exit statuses 3, 4 and 5 tell which step failed. The line `glimcon --x=a` becomes glimcon,
    // --x, = and a, with COMP_CWORD 3; a trailing space adds an empty word to complete.
    const std::string program =
        "source \"$1\" || exit 3\n"
        "registered=$(complete -p \"$2\") || exit 4\n"
        "[[ $registered =~ -F\\ ([^ ]+) ]] || exit 5\n"
        "COMP_LINE=$3\n"
        "read -r -a COMP_WORDS <<< \"${COMP_LINE//=/ = }\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "\"${BASH_REMATCH[1]}\" \"$2\" \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    RunOptions o;
    o.cwd = cwd;
    o.env = {{"LC_*", kUnset}, {"LANG*", kUnset}, {"LANG", "C.UTF-8"}};
    const RunResult r = run_program("/bin/bash", {"-c", program, "bash", script, command, line}, o);
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.err, "") << line;
    std::set<std::string> words;
    std::istringstream in(r.out);
    // With nothing to offer, printf still prints one blank line, so empty lines are dropped.
    for (std::string w; std::getline(in, w);)
        if (!w.empty()) words.insert(w);
    return words;
}
