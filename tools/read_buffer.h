// Files the PIC2 library opens for reading only are read through a buffer
// of their own: walking a file's blocks (a seek and two small reads each)
// then costs a few large reads, however many blocks the file has.
#pragma once

#include "platform/fileio.h"

// Puts the buffered operations in force over the ones in force now, and
// the old ones back at its end.
class ReadBuffering {
  public:
    ReadBuffering();
    ~ReadBuffering();
    ReadBuffering(const ReadBuffering&) = delete;
    ReadBuffering& operator=(const ReadBuffering&) = delete;

  private:
    PlatformFileOps saved_;
};
