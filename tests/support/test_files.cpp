/*
 * Reads and writes whole files, lists folders, and sets up scratch folders and small tmpfs mounts
 * for tests. The file functions report no errors to the caller: a failed read or listing gives an
 * empty or partial result, and a failed write passes silently. ScratchDir and SmallDisk tie what
 * they set up to their own lifetime.
 */
#include "tests/support/test_files.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool exists(const std::filesystem::path& path) {
    // stat follows links, so a link to a missing file counts as absent.
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::set<std::string> list_dir(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

ScratchDir::ScratchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/glimcon-test-XXXXXX";
    // mkdtemp writes the unique name into tmpl itself.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::set<std::string> stray_files(const std::filesystem::path& dir) {
    std::set<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // With more than 4 characters required, .a.tmp matches and a file named just .tmp does
        // not. Equal names in different folders count once.
        if (name.size() > 4 && name[0] == '.' && name.ends_with(".tmp")) found.insert(name);
    }
    return found;
}

SmallDisk::SmallDisk(const std::filesystem::path& at, const char* size) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH takes the mount away even while files on it are open; the folder itself stays.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}
