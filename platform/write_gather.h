// Files the PIC2 library creates are written in blocks of 8 KiB: its many
// small writes (a line of a block at a time) are gathered and go out at once
// when the block is full, and before anything else is done with the file (a
// seek, a read, a flush to disk, its close). A failed write is told by the
// call that made it go out, and by every later one on that file.
#pragma once

#include "platform/fileio.h"

// Puts the gathering operations in force over the ones in force now, and
// the old ones back at its end (after the files it gathered for are closed).
class WriteGathering {
  public:
    WriteGathering();
    ~WriteGathering();
    WriteGathering(const WriteGathering&) = delete;
    WriteGathering& operator=(const WriteGathering&) = delete;

    static constexpr size_t kBlock = 8192;

  private:
    PlatformFileOps saved_;
};
