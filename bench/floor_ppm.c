/* The floor for glimcon -p: the least a program can do to turn a raw CG
 * picture of 320 x 480 into the same PPM. bench/startup_ratio.sh times
 * glimcon against it. Usage: floor_ppm IN OUT */
#include <stdio.h>

enum { W = 320, H = 480 };

int main(int argc, char** argv) {
    static unsigned char in[W * H * 2 + 1], out[W * H * 3];
    if (argc != 3) return 2;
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
    return fclose(o) == 0 && ok ? 0 : 1;
}
