// Whole files read and written at once, and scratch folders that go away
// with everything in them.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/bytes.h"

// The file's bytes; empty when it cannot be read.
Bytes read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// Replaces the file's contents.
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_file(const std::filesystem::path& path, std::string_view bytes);

bool exists(const std::filesystem::path& path);

// The names in a folder, "." and ".." left out; empty when it cannot be read.
std::set<std::string> list_dir(const std::filesystem::path& dir);

// A fresh folder under the system's temporary directory (TMPDIR), removed
// with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

  private:
    std::string path_;
};

// The files below dir, at any depth, that an output left behind under its
// temporary name (.NAME....tmp).
std::set<std::string> stray_files(const std::filesystem::path& dir);

// A tmpfs of the given size ("64k") mounted at `at` for the object's
// lifetime, so that a disk really fills up. Mounting needs root; a test
// without it skips, saying why().
class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, const char* size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};
