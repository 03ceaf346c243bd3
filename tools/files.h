// Files the tool reads and writes. Outputs appear complete at their name or
// not at all: they are written in a fresh folder beside the target and moved
// into place at the end. "-" stands for standard input or output; as the
// PIC2 library opens files by path, standard input is first copied into a
// temporary file, and an output for standard output is copied there at the end.
#pragma once

#include <string>

// A private temporary folder, removed with everything in it on destruction
// (and on SIGINT, SIGTERM, SIGHUP or SIGPIPE).
class TempDir {
  public:
    TempDir() = default;
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Creates the folder inside `parent`. False with `error` on failure.
    bool make(const std::string& parent, std::string& error);
    const std::string& path() const { return path_; }
    // Forgets a file inside that was moved away.
    void release_file(const std::string& name);
    void add_file(const std::string& name);

  private:
    std::string path_;
    std::string file_;
};

// An input given by name or "-".
class InputFile {
  public:
    // For "-": copies standard input into a temporary file.
    bool open(const std::string& name, std::string& error);
    const std::string& path() const { return path_; }

  private:
    TempDir temp_;
    std::string path_;
};

// An output written under a temporary name and committed at the end.
class OutputFile {
  public:
    // Prepares `target` ("-" for standard output). The file to write is
    // path(), whose last component is `base_name` (the PIC2 library stores
    // the base name of the path it creates in the header).
    bool open(const std::string& target, const std::string& base_name, std::string& error);
    const std::string& path() const { return path_; }
    // Gives the new file the permission bits of `file` (for in-place updates).
    void keep_mode_of(const std::string& file) { mode_of_ = file; }
    // Moves the finished file into place. False with `error` on failure.
    bool commit(std::string& error);

  private:
    TempDir temp_;
    std::string target_;
    std::string path_;
    std::string mode_of_;
    bool copy_ = false;  // standard output or a device: copy instead of rename
};

// Installs the signal handlers that remove temporary files.
void install_cleanup_handlers();

// Directory part of a path ("." when it has none).
std::string dir_of(const std::string& path);
// Last component of a path.
std::string base_of(const std::string& path);

// Copies the file at `from` to a new file at `to`. False with `error` on
// failure.
bool copy_file(const std::string& from, const std::string& to, std::string& error);
