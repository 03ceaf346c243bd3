// Running a program as a child process: standard input from bytes, a file
// or /dev/null, a chosen environment, and its standard output, standard
// error and status captured. A child never outlives the test that started it.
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

struct RunOptions {
    std::string stdin_pipe;          // bytes on standard input (a pipe), then its end
    std::string stdin_file;          // standard input from this file instead
    std::string stdout_file;         // standard output appended to this file instead
    EnvList env;                     // changes to the environment
    std::string cwd;                 // empty: the test's own
    long long file_size_limit = -1;  // RLIMIT_FSIZE (writes past it fail, EFBIG); -1: none
    unsigned timeout_seconds = 60;   // then SIGALRM ends it, so a hang fails; 0: never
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
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& opt = {});

// A child that runs while the test talks to it: its standard input is a
// pipe that stays open until the test closes it (or stdin_file when given);
// its standard output and error go to /dev/null. Killed when the object goes.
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
    int signal() const { return signal_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = -1;
    int signal_ = 0;
};
