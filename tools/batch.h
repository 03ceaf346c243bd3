// Many inputs in one run: outputs named from their inputs in one folder,
// every file done in a process of its own (the PIC2 library keeps its
// settings process-wide), several at once, messages kept together per file
// and in the inputs' order, and a progress line on a terminal.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/args.h"

struct BatchJob {
    std::string input;
    std::string output;
};

// DIR/NAME.EXT for an input: its last component with everything from its
// last '.' on replaced by `ext` (appended when there is no '.'), as glimcon
// names its outputs.
// Empty when the input has no file name (it ends in '/' or is "-").
std::string batch_output_name(const std::string& out_dir, const std::string& input,
                              const std::string& ext);

// True when the folder does not tell names apart by case (FAT on a memory
// card, CIFS, a case-folding ext4 folder): a file made there under a fresh
// name is the same file under that name with its letters' case swapped.
// A folder that is not there yet is judged by the nearest one that is (a
// new folder is made on its file system and takes its setting); one that
// cannot be probed counts as not telling case apart, which can only report
// a clash too many, never let one output be written over another.
bool folder_ignores_case(const std::string& dir);

// The probe's decision: true when `other` in dir names the very file that
// `made` (just created there) is.
bool names_meet(const std::string& dir, const std::string& made, const std::string& other);

// A name as a folder that ignores case sees it: each UTF-8 character folded
// to one case (other bytes kept), so that "CG01.BIN", "cg01.bin" and
// "Cg01.Bin" become one.
std::string case_folded(const std::string& name);

// One job per input. False with one line per problem in `errors` when an
// input has no file name, two inputs would give the same output (the same
// name, names that lead to one file through a link, or names that differ
// only in case in a folder that ignores case, as `ignores_case` tells), or
// an output would replace one of the inputs; nothing has been written then.
// A folder is asked about case only for two names that differ in nothing else.
bool batch_plan(const std::vector<std::string>& inputs, const std::string& out_dir,
                const std::string& ext, std::vector<BatchJob>& jobs,
                std::vector<std::string>& errors,
                const std::function<bool(const std::string&)>& ignores_case = folder_ignores_case);

// Creates the folder and any missing parents. False with `error` on failure.
bool batch_make_dir(const std::string& dir, std::string& error);

// Runs `one` for every job, up to `parallel` at a time, each in a child
// process whose standard error is collected and printed in one piece, in
// the jobs' order. `one` reports its own failures and returns false for
// them. When standard error is a terminal and there is more than one job, a
// progress line "[ 37/300] cg/CG037.BIN" is kept up to date and cleared at
// the end. True when every job succeeded.
bool batch_run(const std::vector<BatchJob>& jobs, int parallel,
               const std::function<bool(const BatchJob&)>& one);

// Gives `path` the access and modification times in `from`.
bool copy_times(const std::string& path, const struct stat& from, std::string& error);

// --- The converting commands' side of it ---

// The options decode, encode and recode add for batches: -O/--output-dir,
// -p/--preserve and -j/--jobs.
std::vector<OptionEntry> with_batch_options(std::vector<OptionEntry> entries);

// --from: true for "cg" (raw CG pictures), false when not given; anything
// else is a usage error.
bool from_cg(const Args& args);

// For --preserve: the times of a named input (none for "-" or without it).
std::optional<struct stat> preserved_times(const Args& args, const std::string& input);

// What a command says when its single-file form is incomplete.
struct SingleUsage {
    const char* no_input;   // no input and no -O
    const char* no_output;  // one input and no -o
};

// Runs convert(input, output) on the single input and its -o output, or,
// with -O DIR, on every input and DIR/NAME`ext` as a batch. The exit status:
// 0, 1 when any file failed, 2 for outputs that clash.
int convert_files(const std::string& command, const Args& args, const std::string& ext,
                  const SingleUsage& usage,
                  const std::function<bool(const std::string&, const std::string&)>& convert);
