// Running a program as a child process: standard input from bytes, a file
// or /dev/null, a chosen environment, and its standard output, standard
// error and status captured. A child never outlives the test that started it.
// It starts with the signal dispositions a user's shell gives (SIGPIPE,
// SIGINT, SIGTERM, SIGHUP, SIGALRM at their defaults, none blocked), whatever
// the test process set for itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// NAME, VALUE pairs applied in order over the inherited environment. The
// value kUnset removes NAME instead; with kUnset a NAME ending in '*'
// removes every variable whose name starts with what comes before it.
using EnvList = std::vector<std::pair<std::string, std::string>>;
inline constexpr const char* kUnset = "\x01";

// NAME=VALUE strings as changes in that order; a string without '=' sets
// NAME to the empty value.
EnvList env_assignments(const std::vector<std::string>& assignments);

// One variable of the test process's own environment set (kUnset: removed)
// for a scope, and put back as it was when the object goes.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;  // kUnset: it was not set
};

// The test process's own standard input from a file for a scope (at the
// end of /dev/null, a key wait in the process is over at once), and put
// back as it was when the object goes.
class ScopedStdin {
  public:
    explicit ScopedStdin(const char* path);
    ~ScopedStdin();
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;

  private:
    int saved_ = -1;
};

struct RunOptions {
    std::string stdin_pipe;          // bytes on standard input (a pipe), then its end
    std::string stdin_file;          // standard input from this file instead
    std::string stdout_file;         // standard output appended to this file instead
    std::string stderr_file;         // standard error appended to this file instead
    int stdout_fd = -1;              // standard output onto this descriptor instead (e.g. a
                                     // pipe's write end); the test keeps its own copy
    bool close_std = false;          // start with descriptors 0, 1 and 2 closed, so that the
                                     // first files the program opens take those numbers
    EnvList env;                     // changes to the environment
    std::string cwd;                 // empty: the test's own
    long long file_size_limit = -1;  // RLIMIT_FSIZE (writes past it fail, EFBIG); -1: none
    long long memory_limit = -1;     // RLIMIT_AS in bytes (allocations past it fail); -1: none
    unsigned timeout_seconds = 60;   // then SIGALRM ends it, so a hang fails; 0: never
    std::vector<int> ignored;        // signals the program starts with ignored, as under nohup
    long run_as = -1;                // a test run by root: the user and group id the program
                                     // runs as (root may write any file); -1: the test's own
};

RunOptions stdin_from(const std::string& path);

struct RunResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    int signal = 0;   // that signal; 0 when it exited
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs exe (a path, or a name looked up in PATH) with the arguments and
// waits for it. Without stdin_pipe or stdin_file, standard input is /dev/null.
// What goes to stdout_file, stdout_fd, stderr_file or a closed descriptor is
// not in the result.
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& opt = {});

// A child that runs while the test talks to it: its standard input is a
// pipe that stays open until the test closes it (or stdin_file when given);
// its standard output goes to stdout_fd or stdout_file when given, its
// standard error to stderr_file, each else to /dev/null; close_std closes
// all three. Killed when the object goes.
class Child {
  public:
    Child(const std::string& exe, const std::vector<std::string>& args, const RunOptions& opt = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void send(const std::string& bytes);
    void close_input();
    void kill(int sig);
    bool running();                    // not ended yet
    int wait(int seconds_limit = 60);  // the status as in RunResult; kills it past the limit (-1)
    int status() const { return status_; }  // as wait() gives it, once running() is false
    int signal() const { return signal_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = -1;
    int signal_ = 0;
};
