// Writing a file so that it is complete or absent. The bytes go to a new file
// beside the target, created exclusively under an unpredictable name (never
// through a link), flushed to disk and renamed onto the target only when all
// of it was written and closed without error; on a failure the new file is
// removed and a file already at the target keeps its old content. A target
// that is a device or a FIFO cannot be replaced: it is written in place.
//
// While a new file exists, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove it
// before taking their usual course (signals that were ignored at the time the
// first file was opened stay ignored).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class SafeFile {
  public:
    // kStream: the caller writes through stream(), in order.
    // kByPath: the caller opens path() itself and may seek (the PIC2 library
    // does); for a device or FIFO target the file is then a temporary one
    // elsewhere, copied into the target at commit.
    enum class Kind { kStream, kByPath };

    SafeFile() = default;
    ~SafeFile();  // abandons an output that was not committed
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Prepares the output for target. False with the cause in errno when the
    // new file cannot be made (EISDIR for a folder as target).
    bool open(const std::string& target, Kind kind);

    FILE* stream() const { return stream_; }           // kStream only
    const std::string& path() const { return path_; }  // the file being written
    const std::string& target() const { return target_; }

    // Completes the output: flushed, synced, closed and put in place. False
    // with the cause in errno; the new file is then removed.
    bool commit();
    // Gives up: the new file is removed, the target is left as it was.
    void abandon();

  private:
    std::string target_;           // where the result goes (a link to a file resolved)
    std::string path_;             // what the caller writes: the new file, or target_ in place
    bool registered_ = false;      // path_ is a new file, removed on failure or signal
    bool copy_to_target_ = false;  // kByPath with a device or FIFO target
    FILE* stream_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they are
// not), so that no file opened later takes their place and receives console
// text. False when one could not be opened.
bool platform_ensure_std_descriptors();
