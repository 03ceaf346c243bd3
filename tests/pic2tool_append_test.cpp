// pic2tool append: a block added through the library's append, the image
// grown to cover it, header fields kept unless given, and the file left
// exactly as it was whenever anything fails.
#include <sys/xattr.h>

#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// A depth-24 file of one 4 x 3 block, made by encode.
std::string make_base(const ScratchDir& dir) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 12; ++i) rgb.insert(rgb.end(), {uint8_t(i * 20), uint8_t(i), 7});
    write_file(dir / "base.ppm", ppm(4, 3, rgb));
    const RunResult r = tool({"encode", dir / "base.ppm", "-o", dir / "base.p2", "--codec", "P2BM",
                              "--author", "first author"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / "base.p2";
}

std::string json_of(const std::string& path, const std::string& expr) {
    const RunResult info = tool({"info", "--json", path});
    ScratchDir tmp;
    write_file(tmp / "i.json", info.out);
    const RunResult py =
        python("import json, sys\nd = json.load(open(sys.argv[1]))\nprint(" + expr + ")\n",
               {tmp / "i.json"});
    EXPECT_EQ(py.status, 0) << py.err << info.out;
    return py.out;
}

TEST(Pic2toolAppend, AddsABlockAndGrowsTheImage) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    write_file(dir / "add.ppm", ppm(2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}));
    const RunResult r = tool({"append", base, dir / "add.ppm", "--at", "4,2", "--codec", "P2BI"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_of(base,
                      "d['width'], d['height'], d['author'], d['saver'].startswith('pic2tool '), "
                      "d['user_word'], [(b['tag'], b['x'], b['y'], b['width'], b['height']) "
                      "for b in d['blocks']]"),
              "6 4 first author True 0 [('P2BM', 0, 0, 4, 3), ('P2BI', 4, 2, 2, 2)]\n");
    EXPECT_EQ(tool({"verify", base}).out, base + ": ok\n");
    ASSERT_EQ(tool({"decode", base, "-o", dir / "all.ppm"}).status, 0);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(parse_ppm(read_text(dir / "all.ppm"), w, h, rgb));
    ASSERT_EQ(w, 6);
    ASSERT_EQ(h, 4);
    const auto at = [&](int x, int y) {
        const size_t i = size_t(y * w + x) * 3;
        return std::vector<uint8_t>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    EXPECT_EQ(at(3, 2), (std::vector<uint8_t>{220, 11, 7}));  // the old block
    EXPECT_EQ(at(4, 2), (std::vector<uint8_t>{255, 0, 0}));   // the new one
    EXPECT_EQ(at(5, 3), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(at(0, 3), (std::vector<uint8_t>{0, 0, 0}));  // covered by neither

    // Given fields replace the old ones.
    ASSERT_EQ(tool({"append", base, dir / "add.ppm", "--at", "0,4", "--codec", "P2BM", "--author",
                    "second", "--saver", "other saver", "--user-word", "513"})
                  .status,
              0);
    EXPECT_EQ(json_of(base,
                      "d['width'], d['height'], d['author'], d['saver'], d['user_word'], "
                      "len(d['blocks'])"),
              "6 6 second other saver 513 3\n");
}

// The edges of what a file can hold: a 1-pixel block at 32766 reaches the
// 16-bit extent and fits, one further does not; a block left of 0 counts
// from 0 in the header's width; a user word of 0 is a value like others.
TEST(Pic2toolAppend, BlocksAtTheEdgesOfTheExtent) {
    ScratchDir dir;
    write_file(dir / "one.ppm", ppm(1, 1, {1, 2, 3}));
    write_file(dir / "wide.ppm", ppm(10, 1, std::vector<uint8_t>(30, 50)));
    ASSERT_EQ(tool({"encode", dir / "one.ppm", "-o", dir / "a.p2", "--codec", "P2BM"}).status, 0);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int status;
        const char* fields;  // after the append: width, height, user word, blocks
    };
    const std::vector<Case> cases = {
        {"the last x", {"--at", "32766,0", "--user-word", "7"}, 0, "32767 1 7 2"},
        {"one further right", {"--at", "32767,0"}, 1, "32767 1 7 2"},
        {"the last y", {"--at", "0,32766"}, 0, "32767 32767 7 3"},
        {"one further down", {"--at", "0,32767"}, 1, "32767 32767 7 3"},
        {"user word 0", {"--at", "0,0", "--user-word", "0"}, 0, "32767 32767 0 4"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"append", dir / "a.p2", dir / "one.ppm", "--codec",
                                         "P2SF"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(
            json_of(dir / "a.p2", "d['width'], d['height'], d['user_word'], len(d['blocks'])"),
            std::string(c.fields) + "\n")
            << c.what;
    }
    EXPECT_EQ(tool({"verify", dir / "a.p2"}).status, 0);

    ASSERT_EQ(tool({"encode", dir / "one.ppm", "-o", dir / "b.p2", "--codec", "P2BM"}).status, 0);
    ASSERT_EQ(tool({"append", dir / "b.p2", dir / "wide.ppm", "--at", "-4,1"}).status, 0);
    EXPECT_EQ(json_of(dir / "b.p2", "d['width'], d['height']"), "10 2\n");
}

TEST(Pic2toolAppend, PngAlphaOfTheNewBlockIsItsTransparentColour) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    PngPicture p;
    p.width = 2;
    p.height = 1;
    p.data = {10, 20, 30, 255, 0, 0, 0, 0};
    ASSERT_TRUE(write_png(dir / "a.png", p));
    ASSERT_EQ(tool({"append", base, dir / "a.png", "--at", "0,0", "--codec", "P2BM"}).status, 0);
    ASSERT_EQ(tool({"decode", base, "-o", dir / "out.png"}).status, 0);
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(read_png(dir / "out.png", w, h, rgba));
    // The new block covers (0,0); its transparent pixel lets the old (1,0) through.
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 8),
              (std::vector<uint8_t>{10, 20, 30, 255, 20, 1, 7, 255}));
}

TEST(Pic2toolAppend, FailuresLeaveTheFileAsItWas) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    write_file(dir / "add.ppm", ppm(2, 2, std::vector<uint8_t>(12, 100)));
    const std::string before = read_text(base);
    const std::set<std::string> names = list_dir(dir.path());

    struct Case {
        const char* what;
        std::vector<std::string> args;
        RunOptions options;
        const char* message;
    };
    RunOptions small_disk;
    // No room for the new block.
    small_disk.file_size_limit = (long long)before.size() + 20;
    write_file(dir / "wide.ppm", "P6\n40000 1\n255\n");
    const std::vector<Case> cases = {
        {"beyond the 16-bit extent",
         {"append", base, dir / "add.ppm", "--at", "32766,0"},
         {},
         "beyond 32767"},
        {"missing picture",
         {"append", base, dir / "nothing.ppm", "--at", "0,0"},
         {},
         "No such file"},
        {"picture too wide",
         {"append", base, dir / "wide.ppm", "--at", "0,0"},
         {},
         "40000 pixels wide"},
        {"disk full while writing",
         {"append", base, dir / "add.ppm", "--at", "0,0", "--codec", "P2BM"},
         small_disk,
         "the file is unchanged"},
    };
    for (const Case& c : cases) {
        const RunResult r = tool(c.args, c.options);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(read_text(base) == before) << c.what;
        std::set<std::string> now = list_dir(dir.path());
        now.erase("wide.ppm");
        EXPECT_EQ(now, names) << c.what;
    }
}

TEST(Pic2toolAppend, DamagedOrMissingFilesAreNotTouched) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    write_file(dir / "add.ppm", ppm(1, 1, {1, 2, 3}));
    // Without its terminator the block walk fails before anything is written.
    std::string cut = read_text(base);
    cut.resize(cut.size() - 8);
    write_file(dir / "cut.p2", cut);
    RunResult r = tool({"append", dir / "cut.p2", dir / "add.ppm", "--at", "0,0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pic2tool: " + (dir / "cut.p2") + ": block 2: the file ends too soon"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_text(dir / "cut.p2") == cut);
    // The library would create a missing file; the tool says it is missing.
    r = tool({"append", dir / "none.p2", dir / "add.ppm", "--at", "0,0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "none.p2"));
}

// An access ACL that lets user 1234 read the file, as setfacl stores it.
std::string acl_for_user_1234() {
    std::string acl;
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) acl += char(v >> (8 * i));
    };
    put(2, 4);  // version
    const uint32_t entries[][3] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 4, 1234},       {0x04, 4, 0xFFFFFFFF},
        {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF},
    };
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return acl;
}

std::string xattr_of(const std::string& path, const char* name) {
    char buf[256];
    const ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Both ways of appending (in place, and on a copy when much lies behind the
// terminator) keep the file's mode, owner, group, ACL and other names (hard
// links), or, where a copy cannot keep them, refuse and change nothing.
TEST(Pic2toolAppend, KeepsThePermissionsOfTheFile) {
    ScratchDir dir;
    const std::string plain = read_text(make_base(dir));
    write_file(dir / "add.ppm", ppm(1, 1, {1, 2, 3}));
    const std::string acl = acl_for_user_1234();
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "on a copy" : "in place");
        const std::string path = dir / "c.p2";
        write_file(path, plain + (copy ? std::string(100000, 'b') : std::string()));
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        }
        const bool has_acl =
            setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        const bool has_note = setxattr(path.c_str(), "user.note", "kept", 4, 0) == 0;
        const RunResult r = tool({"append", path, dir / "add.ppm", "--at", "4,0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tool({"verify", path}).status, 0);
        EXPECT_EQ(json_of(path, "len(d['blocks'])"), "2\n");
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        if (has_acl) {
            EXPECT_TRUE(xattr_of(path, "system.posix_acl_access") == acl);
        }
        if (has_note) {
            EXPECT_EQ(xattr_of(path, "user.note"), "kept");
        }

        // A second name: in place both names see the new block; a copy
        // would part them, so the append is refused.
        write_file(path, plain + (copy ? std::string(100000, 'b') : std::string()));
        unlink((dir / "other.p2").c_str());
        ASSERT_EQ(link(path.c_str(), (dir / "other.p2").c_str()), 0);
        const std::string before = read_text(path);
        const RunResult linked = tool({"append", path, dir / "add.ppm", "--at", "4,0"});
        EXPECT_EQ(linked.status, copy ? 1 : 0) << linked.err;
        if (copy) {
            EXPECT_NE(linked.err.find("hard links"), std::string::npos) << linked.err;
            EXPECT_NE(linked.err.find("the file is unchanged"), std::string::npos) << linked.err;
            EXPECT_TRUE(read_text(path) == before);
        } else {
            EXPECT_EQ(json_of(dir / "other.p2", "len(d['blocks'])"), "2\n");
        }
        struct stat a {
        }, b{};
        ASSERT_EQ(stat(path.c_str(), &a), 0);
        ASSERT_EQ(stat((dir / "other.p2").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        unlink((dir / "other.p2").c_str());
        unlink(path.c_str());
    }
}

// Files with a prefix, with bytes behind their terminator, and with more
// of those than an append keeps for undoing (it then works on a copy): each
// gets its block, and keeps its prefix and what stands before the old
// terminator.
TEST(Pic2toolAppend, PrefixAndBytesBehindTheTerminator) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    const std::string plain = read_text(base);
    write_file(dir / "add.ppm", ppm(2, 2, std::vector<uint8_t>(12, 100)));
    struct Case {
        const char* what;
        std::string prefix, behind;
    };
    const std::vector<Case> cases = {
        {"prefix", std::string(128, 'p'), ""},
        {"a little behind", "", std::string(40, 'b')},
        {"much behind", "", std::string(200000, 'b')},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "c.p2";
        write_file(path, c.prefix + plain + c.behind);
        const RunResult r = tool({"append", path, dir / "add.ppm", "--at", "4,0"});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(tool({"verify", path}).status, 0) << c.what;
        EXPECT_EQ(json_of(path, "len(d['blocks']), d['width']"), "2 6\n") << c.what;
        const std::string after = read_text(path);
        const std::string old_blocks = plain.substr(124, plain.size() - 8 - 124);
        EXPECT_TRUE(after.substr(0, c.prefix.size()) == c.prefix) << c.what;
        EXPECT_TRUE(after.substr(c.prefix.size() + 124, old_blocks.size()) == old_blocks) << c.what;
    }
}

// A file the user may not write is refused before anything is done.
TEST(Pic2toolAppend, ReadOnlyFileIsRefused) {
    ScratchDir dir;
    const std::string base = make_base(dir);
    write_file(dir / "add.ppm", ppm(1, 1, {1, 2, 3}));
    ASSERT_EQ(chmod(base.c_str(), 0444), 0);
    // Root may write any file: it runs the tool as nobody, who may read the
    // folder and its files but write none of them. The tool is run from a
    // copy in the folder, since the build folder may lie where nobody cannot
    // reach it.
    RunOptions opt;
    std::string exe = tool_path();
    if (geteuid() == 0) {
        opt.run_as = 65534;
        exe = dir / "pic2tool";
        write_file(exe, read_text(tool_path()));
        ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "add.ppm").c_str(), 0644), 0);
    }
    const std::string before = read_text(base);
    const RunResult r = run_program(exe, {"append", base, dir / "add.ppm", "--at", "0,0"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(read_text(base) == before);
}

}  // namespace
