#include "front/glimcon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "front/export_display.h"
#include "front/export_pic2.h"
#include "front/export_ppm.h"
#include "front/input_file.h"
#include "ga/ga.h"
#include "platform/console.h"
#include "platform/safefile.h"
#include "rawcg/rawcg.h"
#include "sim/pcops.h"
#include "sim/screen.h"
#include "sim/simboard.h"

namespace {

// Shift_JIS bytes; each line's text is in the comment above it.
// clang-format off
constexpr char kUsage[] =
    // セガサターン版「Quillmoor」ＣＧコンバータ
    "\x83Z\x83K\x83T\x83^\x81[\x83\x93\x94\xc5\x81uQuillmoor\x81v\x82" "b\x82" "f\x83R\x83\x93\x83o\x81[\x83^\n"
    // プログラム : glimcon 開発者一同
    "\x83v\x83\x8d\x83O\x83\x89\x83\x80 : glimcon \x8aJ\x94\xad\x8e\xd2\x88\xea\x93\xaf\n"
    // PIC2 エンコーダ : glimcon 付属の PIC2 ライブラリ
    "PIC2 \x83G\x83\x93\x83R\x81[\x83_ : glimcon \x95t\x91\xae\x82\xcc PIC2 \x83\x89\x83" "C\x83u\x83\x89\x83\x8a\n"
    //                   (PIC2 ローダ／セーバを基にしています)
    "                  (PIC2 \x83\x8d\x81[\x83_\x81^\x83Z\x81[\x83o\x82\xf0\x8a\xee\x82\xc9\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb7)\n"
    // 使い方: glimcon [オプション] ファイル
    "\x8eg\x82\xa2\x95\xfb: glimcon [\x83I\x83v\x83V\x83\x87\x83\x93] \x83t\x83@\x83" "C\x83\x8b\n"
    // (empty line)
    "\n"
    // \t-2\t\tPIC2フォーマットにコンバートする
    "\t-2\t\tPIC2\x83t\x83H\x81[\x83}\x83" "b\x83g\x82\xc9\x83R\x83\x93\x83o\x81[\x83g\x82\xb7\x82\xe9\n"
    // \t-p\t\tPPMフォーマットにコンバートする
    "\t-p\t\tPPM\x83t\x83H\x81[\x83}\x83" "b\x83g\x82\xc9\x83R\x83\x93\x83o\x81[\x83g\x82\xb7\x82\xe9\n"
    // \t-d\t\tディスプレイに表示する
    "\t-d\t\t\x83" "f\x83" "B\x83X\x83v\x83\x8c\x83" "C\x82\xc9\x95\\\x8e\xa6\x82\xb7\x82\xe9\n"
    // \t-c\t\tディスプレイに表示したCGをクリアしないで終了する
    "\t-c\t\t\x83" "f\x83" "B\x83X\x83v\x83\x8c\x83" "C\x82\xc9\x95\\\x8e\xa6\x82\xb5\x82\xbd" "CG\x82\xf0\x83N\x83\x8a\x83" "A\x82\xb5\x82\xc8\x82\xa2\x82\xc5\x8fI\x97\xb9\x82\xb7\x82\xe9\n"
    // \t-odir\t\tコンバート後のファイルをdirに書き出す
    "\t-odir\t\t\x83R\x83\x93\x83o\x81[\x83g\x8c\xe3\x82\xcc\x83t\x83@\x83" "C\x83\x8b\x82\xf0" "dir\x82\xc9\x8f\x91\x82\xab\x8fo\x82\xb7\n"
    // (empty line)
    "\n";
// clang-format on

enum ConvertMode : int16_t { kNoMode = 0, kPic2 = 1, kPpm = 2, kBoard = 3 };

struct RunState {
    int16_t convert_mode = kNoMode;
    const char* output_dir = "";
    bool clear_on_exit = true;
    bool failed = false;  // some output was skipped or incomplete: the run ends with 1
};

// Applies one option; false for an option this program does not know.
bool apply_option(const char* arg, RunState& state) {
    switch (arg[1]) {
        case '2':
            state.convert_mode = kPic2;
            return true;
        case 'p':
        case 'P':
            state.convert_mode = kPpm;
            return true;
        case 'd':
        case 'D':
            state.convert_mode = kBoard;
            return true;
        case 'c':
        case 'C':
            state.clear_on_exit = false;
            return true;
        case 'o':
            state.output_dir = arg + 2;
            return true;
        default:
            return false;
    }
}

// The size as the table knows it: a file too big for 32 bits matches nothing.
uint32_t table_size(const struct stat& info) {
    return info.st_size >= 0 && uint64_t(info.st_size) <= UINT32_MAX ? uint32_t(info.st_size) : 0;
}

// output_dir followed by the part of the argument after its last '/'.
std::string compose_name(const char* output_dir, const char* arg, size_t& base_at) {
    std::string name = output_dir;
    base_at = name.size();
    const std::string path = arg;
    const size_t slash = path.rfind('/');
    name += slash == std::string::npos ? path : path.substr(slash + 1);
    return name;
}

// Replaces the extension of the file's own name; a '.' in the output_dir
// prefix is left alone, so ../out/ stays a folder.
void set_extension(std::string& name, size_t base_at, const char* ext) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= base_at) name.erase(dot);
    name += ext;
}

// A file as the file system knows it: every name, link or spelling of a
// path that leads to it gives the same pair.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The files named on the command line, taken before anything is written:
// an output that leads to any of them, also one named later and not read
// yet, would replace a picture the user asked to convert.
std::vector<FileId> input_files(int argc, char** argv) {
    std::vector<FileId> ids;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            if (const auto id = file_id(argv[i])) ids.push_back(*id);
    return ids;
}

bool is_an_input(const char* path, const std::vector<FileId>& inputs) {
    const auto id = file_id(path);
    return id && std::find(inputs.begin(), inputs.end(), *id) != inputs.end();
}

// The board's screen picture and the port trace are written during the
// run too, and at its end even for -2 and -p (the display is switched off):
// neither may land on an input. Checked before anything is converted.
bool run_outputs_clear_of(const std::vector<FileId>& inputs) {
    const char* trace = std::getenv("GLIMCON_PORT_TRACE");
    if (trace && *trace && is_an_input(trace, inputs)) {
        std::fprintf(stderr, "glimcon: port trace `%s' is one of the input files; nothing done\n",
                     trace);
        return false;
    }
    std::string png;
    if (sim_machine_settled()) {
        if (sim_in_force.machine && sim_in_force.machine->config.screen == SimScreen::png)
            png = sim_in_force.machine->config.png_path;
    } else if (const char* board = std::getenv("GLIMCON_BOARD"); board && *board) {
        SimConfig config;
        bool none = false;
        if (sim_parse_board(board, config, none) && config.screen == SimScreen::png)
            png = config.png_path;
    }
    if (!png.empty() && is_an_input(png.c_str(), inputs)) {
        std::fprintf(stderr,
                     "glimcon: screen picture `%s' is one of the input files; nothing done\n",
                     png.c_str());
        return false;
    }
    return true;
}

// One file argument; false when the run has to end with status 1.
bool convert_file(const char* arg, const std::vector<FileId>& inputs, RunState& state) {
    struct stat info {};
    const int fd = open_input(arg, info);
    if (fd < 0) {
        std::fprintf(stderr, "cannot find file `%s'\n", arg);
        return false;
    }
    // Closed however the conversion ends, out of memory included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } const closer{fd};
    size_t base_at = 0;
    std::string out_name = compose_name(state.output_dir, arg, base_at);
    const RawCg cg = cg_dimensions(table_size(info));
    const size_t picture_bytes = size_t(cg.width) * size_t(cg.height) * 2;

    // The picture is read whole before any export starts, so that a read
    // error or a file that changed since it was measured gives no output.
    std::vector<uint8_t> pixels;
    // A size the table does not know converts as 0 x 0, from no bytes.
    const auto read_picture = [&] {
        std::string failure;
        if (picture_bytes == 0 || read_input(fd, picture_bytes, pixels, failure)) return true;
        std::fprintf(stderr, "cannot read file `%s': %s\n", arg, failure.c_str());
        return false;
    };

    bool go_on = true;
    switch (state.convert_mode) {
        case kPic2:
        case kPpm: {
            set_extension(out_name, base_at, state.convert_mode == kPic2 ? ".p2" : ".ppm");
            const auto out_id = file_id(out_name.c_str());
            if (out_id && *out_id == FileId{info.st_dev, info.st_ino}) {
                std::fprintf(stderr, "`%s' is the input file; skipped\n", out_name.c_str());
                state.failed = true;
            } else if (out_id && std::find(inputs.begin(), inputs.end(), *out_id) != inputs.end()) {
                std::fprintf(stderr, "`%s' is one of the input files; skipped\n", out_name.c_str());
                state.failed = true;
            } else if (!read_picture()) {
                go_on = false;
            } else if (state.convert_mode == kPic2) {
                go_on = export_pic2(pixels.data(), out_name.c_str(), cg.width, cg.height) == 0;
            } else if (!export_ppm(pixels.data(), out_name.c_str(), cg.width, cg.height)) {
                state.failed = true;
            }
            break;
        }
        case kBoard:
            go_on = read_picture() && show_on_board(pixels.data(), cg.width, cg.height) == 0;
            break;
        default:
            print_usage();
            go_on = false;
            break;
    }
    // Converted all the same (no PPM, an empty PIC2 block, a cleared screen),
    // but the user learns why the picture is missing.
    if (go_on && cg.width == 0 && state.convert_mode != kNoMode) {
        std::fprintf(stderr,
                     "`%s': %lld bytes is not the size of a known picture; taken as 0 x 0\n", arg,
                     static_cast<long long>(info.st_size));
        state.failed = true;
    }
    return go_on;
}

}  // namespace

void print_usage() {
    console_write(stdout, kUsage);
    std::fputc('\n', stdout);
}

int glimcon_main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would hand its
    // number to the next file, and console text would land inside it.
    platform_ensure_std_descriptors();
    console_use_environment();
    // Outputs are made again from their inputs after a crash of the machine;
    // flushing them to disk is the user's choice.
    const char* fsync_env = std::getenv("GLIMCON_FSYNC");
    safefile_set_sync(fsync_env && std::strcmp(fsync_env, "1") == 0);
    // A run that sets no board up addresses the default base, also when an
    // earlier call in this process found a board elsewhere.
    ga_set_base(0xD8);
    RunState state;
    const std::vector<FileId> inputs = input_files(argc, argv);
    if (!run_outputs_clear_of(inputs)) return 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (!apply_option(arg, state)) {
                print_usage();
                return 1;
            }
            continue;
        }
        try {
            if (!convert_file(arg, inputs, state)) return 1;
        } catch (const std::bad_alloc&) {
            // What was being written has been abandoned on the way out.
            std::fprintf(stderr, "`%s': not enough memory\n", arg);
            return 1;
        }
    }
    if (state.clear_on_exit) ga_display(false);
    // The board's screen and the port trace are outputs too: one that could
    // not be written or shown fails the run.
    if (!screen_finish()) state.failed = true;
    if (!pc_trace_finish()) state.failed = true;
    return state.failed ? 1 : 0;
}
