// Fault injection over the library's file operations.
//
//   FaultIo faults({.write_at = 3, .write_keep = 40});  // third write stores 40 bytes
//   ... run the code under test ...
//   // leaving the scope restores the operations that were in force before
//
// Calls are counted from the guard's creation, 1-based, over all files.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fileio.h"

struct FaultPlan {
    // Writes: at call write_at (0: never) either store only write_keep bytes
    // of what was asked and report that count, or, when write_keep is
    // negative, store nothing and fail with write_errno. With disk_full the
    // fault repeats on every later write as well.
    int write_at = 0;
    long write_keep = -1;
    int write_errno = ENOSPC;
    bool disk_full = false;
    // A crash at write write_at: that write stores write_keep bytes (none
    // when negative) and nothing written later reaches the file: every later
    // write and sync fails with EIO, as if the process had died there.
    bool crash = false;
    // Reads: call read_at (0: never) fails with read_errno, reading nothing.
    int read_at = 0;
    int read_errno = EIO;
    // Opens and closes: a non-zero errno makes every such call fail with it
    // (the close still releases the descriptor).
    int create_errno = 0;
    int open_read_errno = 0;
    int open_rw_errno = 0;
    int close_errno = 0;
    // Syncs: call sync_at (0: never) fails with sync_errno.
    int sync_at = 0;
    int sync_errno = EIO;
};

// A write as it was asked for, with the syncs that had been made before it.
struct WriteSeen {
    int64_t pos;
    size_t count;
    int syncs_before;
};

class FaultIo {
  public:
    explicit FaultIo(const FaultPlan& plan);
    ~FaultIo();
    FaultIo(const FaultIo&) = delete;
    FaultIo& operator=(const FaultIo&) = delete;

    // Calls seen so far, the faulty ones included.
    int writes() const;
    int reads() const;
    int opens_rw() const;
    int syncs() const;
    // Every write asked for, in order, the faulty ones included.
    const std::vector<WriteSeen>& write_log() const;

  private:
    PlatformFileOps saved_;
};

// Reads that deliver only a few bytes a call, the sizes cycling through 1,
// 3, 7, 2, 5, 4 and 6: all below the eight bytes a decoder takes at once,
// so that its buffer keeps ending part way through what it reads next.
// Leaving the scope restores the operations in force before.
class TrickleReads {
  public:
    TrickleReads();
    ~TrickleReads();
    TrickleReads(const TrickleReads&) = delete;
    TrickleReads& operator=(const TrickleReads&) = delete;

    // Reads made since the guard's creation.
    long reads() const;

  private:
    PlatformFileOps saved_;
};
