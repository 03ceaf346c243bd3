// pic2tool: PIC2 files in and out on a modern machine, through the PIC2
// library's public operations. Here: the usage text and the dispatch to
// the commands.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/files.h"
#include "tools/report.h"

#ifndef PIC2TOOL_VERSION
// Used only when the build passes no PIC2TOOL_VERSION; --version then prints 0.0.0.
#define PIC2TOOL_VERSION "0.0.0"
#endif

namespace {

// One string joined from adjacent literals and printed with fputs, so a percent sign in it needs
// no doubling. The defaults it states are plain text, not taken from the constants the code uses:
// whoever changes kDefaultMaxPixels, for one, has to change 67108864 (8192 x 8192) here by hand.
const char kUsage[] =
    "Usage: pic2tool COMMAND [OPTION]... FILE...\n"
    "Read, write and check PIC2 image files.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...        show the header, palette, comment and blocks\n"
    "  decode FILE -o OUT           compose all blocks into a PNG or PPM picture\n"
    "      --format png|ppm           output format (default: from OUT's extension)\n"
    "      --full-range               expand 5-bit samples to 0..255 (31 gives 255)\n"
    "                                 instead of shifting them (31 gives 248)\n"
    "      --from cg                  the input is a raw CG picture\n"
    "      --strip                    leave the header's texts and time out of the PNG\n"
    "      --threads N                decode the blocks on N threads (default: the CPUs\n"
    "                                 it may use, for a file of several blocks)\n"
    "  encode IN -o OUT             make a PIC2 file from a PNG or netpbm\n"
    "                               picture (PBM, PGM, PPM, PAM); a PIC2 IN is\n"
    "                               re-encoded as recode does\n"
    "      --codec TAG                P2SS (default), P2SF, P2BM or P2BI\n"
    "      --depth 15|24              pixel depth (default 24)\n"
    "      --author TEXT              author (18 bytes in Shift_JIS; default: the PNG's\n"
    "                                 Author, else $PIC2_USER)\n"
    "      --text-line TEXT           free text line (30 bytes; default: the PNG's Title)\n"
    "      --comment TEXT             comment (default: the PNG's Comment)\n"
    "      --saver TEXT               saver (30 bytes; default: the PNG's Software)\n"
    "      --from cg                  the input is a raw CG picture\n"
    "      --strip                    take no texts or time from the PNG\n"
    "      --bands N                  write N horizontal bands, one block each, for\n"
    "                                 decoding on N threads (default: 4 for P2SS or P2SF\n"
    "                                 above 4 Mi pixels, else 1)\n"
    "  recode FILE -o OUT --codec TAG\n"
    "                               re-encode every block losslessly with another codec\n"
    "  append FILE IN --at X,Y      add IN as a block at X,Y through the library's append\n"
    "      --codec TAG                codec of the new block (default P2SS)\n"
    "      --author TEXT, --saver TEXT, --user-word N\n"
    "                                 replace these header fields (default: kept)\n"
    "  verify FILE...               decode every block; one line per file\n"
    "\n"
    "      --max-pixels N           (decode, encode, recode, append, verify) the most\n"
    "                                 pixels a picture, or all blocks of a file, may\n"
    "                                 have (default 67108864, 8192 x 8192)\n"
    "\n"
    "decode, encode and recode take several inputs with -O instead of -o:\n"
    "  -O, --output-dir DIR         write DIR/NAME.EXT for each input NAME.*\n"
    "  -p, --preserve               give each output its input's access and\n"
    "                                 modification times\n"
    "  -j, --jobs N                 convert N files at once (default 1)\n"
    "      --fsync                  flush each output to disk before it takes its name\n"
    "\n"
    "  -h, --help                   show this help and exit\n"
    "      --version                show the version and exit\n"
    "\n"
    "'-' stands for standard input or output. Outputs are written under a\n"
    "temporary name and appear only when complete; an output that is one of\n"
    "the inputs is refused. Text fields are stored in Shift_JIS and shown in\n"
    "UTF-8; info --json gives one object for one file and an array for\n"
    "several.\n"
    "\n"
    "Exit status: 0 on success, 1 when any file failed, 2 on a usage error.\n";

}  // namespace

// The command's own status is returned as it is, unless standard output fails (1), memory runs out
// (1) or the arguments are wrong (2). Exceptions of other types are not caught here.
int main(int argc, char** argv) {
    // The library takes a block's buffers and gives them back for every
    // block; by default glibc would hand the top of the heap back to the
    // system each time and fault it in again for the next block (a recode
    // of 100,000 small blocks: 4.8 s, 1.15 s with free memory kept).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    reset_run_status();
    install_cleanup_handlers();
    // The arguments behind the command. The min keeps the range valid when there is no command:
    // with argc 1 it runs from argv + 1 to argv + 1 and is empty, with argc 4 it holds argv[2] and
    // argv[3].
    std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
    // An empty first argument looks the same as none from here on, and both end in "no command
    // given".
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        // Decided on the first argument alone; anything behind it is ignored.
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (command == "--version") {
            std::printf("pic2tool (glimcon) %s\n", PIC2TOOL_VERSION);
            return 0;
        }
        // "COMMAND --help" shows the help too.
        for (const std::string& a : rest) {
            // Behind "--" the words are operands, so "info -- --help" goes to cmd_info with --help
            // as an argument instead of showing the help.
            if (a == "--") break;
            // The command's name has not been looked at yet, so an unknown command followed by
            // --help shows the help and returns 0 as well.
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        if (command.empty()) usage_error("no command given");
        // Has no value until a branch below sets it. The last branch sets none and so depends on
        // usage_error leaving by an exception, as it must for an empty command above.
        int status;
        if (command == "info")
            status = cmd_info(rest);
        else if (command == "decode")
            status = cmd_decode(rest);
        else if (command == "encode")
            status = cmd_encode(rest);
        else if (command == "recode")
            status = cmd_recode(rest);
        else if (command == "append")
            status = cmd_append(rest);
        else if (command == "verify")
            status = cmd_verify(rest);
        else
            usage_error("unknown command '" + command + "'");
        // Output is buffered, so a full disk or a closed pipe may show only when the buffer is
        // flushed, while ferror remembers a write that failed earlier. Either one replaces the
        // command's status by 1, since a command that succeeded has still not delivered its
        // output.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "%s: standard output: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const std::bad_alloc&) {
        // Where no file is concerned (the converting commands name theirs).
        std::fprintf(stderr, "%s: not enough memory\n", kProgram);
        return 1;
    } catch (const UsageError& e) {
        // Here what is a data member holding the text, not the what() of the standard exceptions,
        // so a handler for std::exception could not stand in for this one.
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                     e.what.c_str(), kProgram);
        return 2;
    }
}
