/* The floor for glimcon -p: the least a program can do to turn a raw CG
 * picture of 320 x 480 into the same PPM. bench/startup_ratio.sh times
 * glimcon against it. Usage: floor_ppm IN OUT [fsync]; with "fsync" it
 * flushes the file and its folder as glimcon does under GLIMCON_FSYNC=1. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { W = 320, H = 480 };

int main(int argc, char** argv) {
    static unsigned char in[W * H * 2 + 1], out[W * H * 3];
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "fsync") == 0)) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    size_t n = fread(in, 1, sizeof in, f);
    fclose(f);
    if (n != W * H * 2) return 1;
    for (int i = 0; i < W * H; ++i) {
        unsigned v = (unsigned)in[2 * i] << 8 | in[2 * i + 1];
        out[3 * i] = (unsigned char)((v & 31) << 3);
        out[3 * i + 1] = (unsigned char)((v >> 5 & 31) << 3);
        out[3 * i + 2] = (unsigned char)((v >> 10 & 31) << 3);
    }
    FILE* o = fopen(argv[2], "wb");
    if (!o) return 1;
    int ok = fprintf(o, "P6\n%d %d\n255\n", W, H) > 0 && fwrite(out, 1, sizeof out, o) == sizeof out;
    if (ok && argc == 4) {
        ok = fflush(o) == 0 && fsync(fileno(o)) == 0;
        char dir[4096];
        snprintf(dir, sizeof dir, "%s", argv[2]);
        char* slash = strrchr(dir, '/');
        if (slash) *slash = 0;
        int d = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY);
        ok = ok && d >= 0 && fsync(d) == 0;
        if (d >= 0) close(d);
    }
    return fclose(o) == 0 && ok ? 0 : 1;
}
