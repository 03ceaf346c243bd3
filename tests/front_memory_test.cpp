// glimcon out of memory: a message naming the file, "not enough memory",
// status 1, an older output kept and the run stopped; never an abort. The
// allocations of this test program go through a replacement operator new
// that refuses large requests while armed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "front/glimcon.h"
#include "tests/support/test_files.h"

namespace {

// Requests of at least this many bytes fail; 0: none do.
size_t g_refuse_from = 0;

void* allocate(size_t n) {
    if (g_refuse_from != 0 && n >= g_refuse_from) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

class RefuseLarge {
  public:
    explicit RefuseLarge(size_t from) { g_refuse_from = from; }
    ~RefuseLarge() { g_refuse_from = 0; }
    RefuseLarge(const RefuseLarge&) = delete;
    RefuseLarge& operator=(const RefuseLarge&) = delete;
};

}  // namespace

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

TEST(GlimconMemory, NotEnoughMemoryIsAMessageAndStatusOne) {
    setenv("LC_ALL", "C", 1);
    setenv("GLIMCON_BOARD", "none", 1);
    unsetenv("GLIMCON_PORT_TRACE");
    for (const char* mode : {"-2", "-p"}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        const std::string in = dir / "pic.bin";
        write_file(in, std::string(153600, '\x12'));  // 320 x 240
        write_file(dir / "next.bin", std::string(153600, '\x34'));
        const std::string old_output = dir / (mode[1] == '2' ? "pic.p2" : "pic.ppm");
        write_file(old_output, "an older picture");
        std::vector<std::string> args = {"glimcon", mode, "-o" + dir.path() + "/", in,
                                         dir / "next.bin"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const size_t open_before = list_dir("/proc/self/fd").size();
        ::testing::internal::CaptureStderr();
        int status;
        {
            // Far below a picture's 150 KB; all the small strings still work.
            RefuseLarge refuse(60000);
            status = glimcon_main(int(args.size()), argv.data());
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "`" + in + "': not enough memory\n");
        EXPECT_TRUE(read_text(old_output) == "an older picture");
        EXPECT_EQ(list_dir(dir.path()).size(), 3u);  // nothing new, the next file not begun
        EXPECT_EQ(list_dir("/proc/self/fd").size(), open_before);  // the input was closed
    }
}

}  // namespace
