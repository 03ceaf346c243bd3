// Files a program makes and must never leave half made. An output is written
// to a new file beside the target, created exclusively under an
// unpredictable name (never through a link) and renamed onto the target only
// when all of it was written and closed without error; on a failure the new
// file is removed and a file already at the target keeps its old content
// and mode. A target that is a device or a FIFO cannot be replaced: it is
// written in place. Temporary files are named `.NAME.PROGRAM-XXXXXX.tmp`,
// so that one left behind by a killed run says what it is and whose.
//
// While a temporary file exists, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove
// it before taking their usual course (signals that were ignored when the
// handlers were installed stay ignored: nohup works).
//
// Flushing to disk before the rename is asked for (safefile_set_sync): a
// file made from an input can be made again, so only a crash of the
// machine can lose it, and by default it is not flushed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The program named in temporary files ("glimcon", "pic2tool").
void safefile_set_program(const char* name);
// Outputs are flushed to disk (file and folder) before they take their name.
void safefile_set_sync(bool on);
bool safefile_sync();

// Installs the handlers that remove temporary files (done by the first
// open too; a program calls it at its start to be covered from there on).
void safefile_install_handlers();
// Work a signal does before the temporary files go, such as putting back a
// file changed in place. Must be async-signal-safe; nullptr removes it.
void safefile_set_signal_work(void (*work)());

// Asked, with the signals held, right before an output takes its name: false
// abandons it (a batch worker whose command has ended). nullptr: always.
void safefile_set_commit_check(bool (*may_commit)());

// A temporary file of the process's own, removed on destruction (and by the
// signals above).
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates `.LABEL.PROGRAM-XXXXXX.tmp` in `folder` ("" for the current
    // one; a trailing '/' is optional) with `mode` (as the umask allows).
    // Returns its open read-write descriptor, which the caller closes, or
    // -1 with the cause in errno.
    int create(const std::string& folder, const std::string& label, mode_t mode = 0666);
    const std::string& path() const { return path_; }
    // The file is no longer this object's to remove (it was renamed).
    void release();
    void remove();

  private:
    std::string path_;
};

class SafeFile {
  public:
    // kStream: the caller writes through stream(), in order.
    // kByPath: the caller opens path() itself and may seek (the PIC2 library
    // does); for a device, FIFO or descriptor target the file is then a
    // temporary one elsewhere, copied into the target at commit.
    enum class Kind { kStream, kByPath };
    // kNames: every target is a path. kDescriptors also takes "-" for
    // standard output and /dev/stdout, /dev/fd/N and /proc/self/fd/N for
    // the descriptor they name, which is written in place (opening such a
    // name anew would lose the descriptor's position and append mode, and
    // renaming onto it would replace the file behind it).
    enum class Targets { kNames, kDescriptors };

    SafeFile() = default;
    ~SafeFile();  // abandons an output that was not committed
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Prepares the output for target. False with the cause in errno when the
    // new file cannot be made (EISDIR for a folder as target, EBADF for a
    // descriptor that is not open).
    bool open(const std::string& target, Kind kind, Targets targets = Targets::kNames);

    FILE* stream() const { return stream_; }           // kStream only
    const std::string& path() const { return path_; }  // the file being written
    const std::string& target() const { return target_; }
    // The file is flushed before it takes its name even without
    // safefile_set_sync (for a change of the user's own file).
    void always_sync() { always_sync_ = true; }

    // Completes the output: flushed, closed and put in place. False with
    // the cause in errno; the new file is then removed.
    bool commit();
    // Gives up: the new file is removed, the target is left as it was.
    void abandon();

  private:
    std::string target_;  // where the result goes (a link to a file resolved)
    std::string path_;    // what the caller writes: the new file, or target_ in place
    TempFile temp_;
    bool copy_to_target_ = false;  // kByPath with a device, FIFO or descriptor target
    bool in_place_ = false;        // kStream straight into a device or FIFO
    bool always_sync_ = false;
    int target_fd_ = -1;  // a descriptor target, never closed here
    FILE* stream_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The descriptor that /dev/stdout, /dev/fd/N, /proc/self/fd/N (and the like)
// stand for, or -1 for any other name.
int safefile_descriptor_named(const std::string& path);

// Writes all n bytes, resuming after signals. False with errno on failure.
bool write_all(int fd, const void* p, size_t n);
// Copies the rest of `from` into `to`. False with errno on failure; with
// more than max_bytes, false with errno EFBIG.
bool copy_all(int from, int to, uint64_t max_bytes = UINT64_MAX);

// Folder part of a path ("." when it has none, "/" for the root).
std::string dir_of(const std::string& path);
// Last component of a path.
std::string base_of(const std::string& path);

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they are
// not), so that no file opened later takes their place and receives console
// text. False when one could not be opened.
bool platform_ensure_std_descriptors();
