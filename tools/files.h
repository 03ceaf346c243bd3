// Files the tool reads and writes, on the complete-or-absent outputs of
// platform/safefile. Outputs appear complete at their name or not at all;
// one that is not a regular file (standard output, a pipe, a device, an
// open descriptor named as /dev/fd/N or /dev/stdout) is written in place
// instead, never replaced. No output may be a file that an input of the
// same command is. "-" stands for standard input or output; as the PIC2
// library opens files by path, standard input and any input that is not a
// regular file are first copied into a temporary file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/safefile.h"

// An input given by name or "-". While it lives, no OutputFile may name the
// file it is.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // A regular file is read where it is. Standard input ("-"), a pipe or a
    // device is copied into a temporary file first, at most `max_bytes` of
    // it; opening never waits for a writer that may never come.
    bool open(const std::string& name, std::string& error, uint64_t max_bytes = kDefaultMaxBytes);
    const std::string& path() const { return path_; }

    // Inputs that are not regular files may hold at most this much.
    static constexpr uint64_t kDefaultMaxBytes = uint64_t(1) << 30;

  private:
    TempFile temp_;
    std::string path_;
    int slot_ = -1;  // entry in the table of live inputs
};

// An output written under a temporary name beside it and committed at the
// end. The PIC2 library stores the base name of the path it creates in the
// header, so the writer gives the output's own name (pic2_set_file_name).
class OutputFile {
  public:
    // Prepares `target` ("-" for standard output). Refuses a target that is
    // a live InputFile's file.
    bool open(const std::string& target, std::string& error);
    const std::string& path() const { return file_.path(); }
    // Flushed to disk before it takes the name, whatever --fsync says.
    void always_sync() { file_.always_sync(); }
    // Moves the finished file into place. False with `error` on failure.
    bool commit(std::string& error);

  private:
    SafeFile file_;
};

// An exclusive lock on a file for as long as it lives (flock, so that other
// descriptors of the same file opened and closed meanwhile keep it). It
// waits for another holder, and takes the lock again when the name has come
// to stand for another file while it waited (another holder replaced it).
class FileLock {
  public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // `waiting` is called once before the lock is waited for.
    bool lock(const std::string& path, std::string& error, void (*waiting)(const std::string&));

    // Is `fd` open on the file this lock holds?
    bool holds(int fd) const;

  private:
    int fd_ = -1;
};

// What it takes to put a regular file back after changing it where it
// stands: its length, the header bytes at `header_at` and everything from
// `tail_at` (the old terminator) to its end. While a change is open, SIGINT,
// SIGTERM, SIGHUP and SIGPIPE put the file back before the process ends, and
// so does destruction without keep(). One change at a time per process.
class FileChange {
  public:
    // The most bytes from tail_at to the end that are kept for putting back.
    static constexpr size_t kMaxTail = 64 * 1024;
    static constexpr size_t kHeaderSize = 124;

    FileChange() = default;
    ~FileChange();
    FileChange(const FileChange&) = delete;
    FileChange& operator=(const FileChange&) = delete;

    // Opens the file that `lock` holds for reading and writing, to be read
    // through fd() before the change begins. False with `error` when the
    // file cannot be written or is no longer the locked one.
    bool open(const std::string& path, const FileLock& lock, std::string& error);
    // The change begins: keeps what undo() needs. False with `error` when
    // the blocks do not end where they were read or the file cannot be read
    // again; also false, without an error, when more than kMaxTail bytes
    // follow tail_at (the file then stays open, unchanged).
    bool begin(int64_t header_at, int64_t tail_at, std::string& error);
    // The descriptor the change writes through, open on the locked file
    // (read and write), from open() on.
    int fd() const;
    // Does `path` still name the file being changed? False with `error`
    // when it has come to stand for another one.
    bool still_named(const std::string& path, std::string& error) const;
    // The change stays: the file is flushed to disk. False with `error`
    // (the change is then still open).
    bool keep(std::string& error);
    // Puts the file back as it was and flushes it. False with `error`.
    bool undo(std::string& error);
};

// Installs the signal handlers that remove temporary files and put back a
// file being changed.
void install_cleanup_handlers();

// Copies the file at `from` into the new file at `to`, and with it what
// makes it the user's: owner, group, mode and extended attributes (ACLs
// among them). False with `error` when any of it cannot be kept.
bool copy_file(const std::string& from, const std::string& to, std::string& error);
