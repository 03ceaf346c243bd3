#include "sim/screen.h"

#include <SDL.h>  // SDL2 and libspng: types and constants only, the libraries
#include <dlfcn.h>
#include <spng.h>  // themselves are loaded when wanted

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/keywait.h"
#include "platform/safefile.h"

namespace {

// SDL2 (with the display libraries it pulls in) and libspng cost a run more
// than its whole conversion, and -p and -2 need neither: glimcon is linked
// against neither, and each is loaded the first time a window or a screen
// picture is wanted. Only the functions listed here are used.
// clang-format off
#define GLIMCON_SDL_FUNCTIONS(X)                                                     \
    X(SetHint) X(InitSubSystem) X(QuitSubSystem) X(GetCurrentVideoDriver) X(GetError) \
    X(CreateWindow) X(DestroyWindow) X(GetWindowSize) X(SetWindowSize)                \
    X(GetWindowSurface) X(UpdateWindowSurface) X(ConvertPixels) X(PumpEvents)         \
    X(PollEvent) X(GetTicks)
#define GLIMCON_SPNG_FUNCTIONS(X) \
    X(ctx_new) X(ctx_free) X(set_option) X(set_png_file) X(set_ihdr) X(encode_image)
// clang-format on

#define GLIMCON_POINTER(prefix, name) decltype(&prefix##name) name = nullptr;
#define GLIMCON_SDL_POINTER(name) GLIMCON_POINTER(SDL_, name)
#define GLIMCON_SPNG_POINTER(name) GLIMCON_POINTER(spng_, name)
struct Sdl {
    GLIMCON_SDL_FUNCTIONS(GLIMCON_SDL_POINTER)
};
struct Spng {
    GLIMCON_SPNG_FUNCTIONS(GLIMCON_SPNG_POINTER)
};
#undef GLIMCON_SPNG_POINTER
#undef GLIMCON_SDL_POINTER
#undef GLIMCON_POINTER
Sdl sdl;
Spng spng;

// The library's run-time name first (what the ld.so cache and the system's
// folders resolve), then the same name in the folder the build found it in,
// for a library installed elsewhere. Once loaded it stays until the process
// ends, as SDL does once started.
void* open_library(const char* soname, const char* build_dir) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib && build_dir && *build_dir) {
        const std::string path = std::string(build_dir) + "/" + soname;
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return lib;
}

// Fills the table from the library; false (table untouched) unless every
// function is there.
#define GLIMCON_LOOKUP(prefix, name)                                                \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(lib, #prefix #name)); \
    complete = complete && found.name;
#define GLIMCON_SDL_LOOKUP(name) GLIMCON_LOOKUP(SDL_, name)
#define GLIMCON_SPNG_LOOKUP(name) GLIMCON_LOOKUP(spng_, name)

#ifndef GLIMCON_SDL2_LIBDIR
#define GLIMCON_SDL2_LIBDIR ""
#endif
#ifndef GLIMCON_SPNG_LIBDIR
#define GLIMCON_SPNG_LIBDIR ""
#endif

bool load_sdl() {
    static bool tried = false, loaded = false;
    if (tried) return loaded;
    tried = true;
    void* lib = open_library("libSDL2-2.0.so.0", GLIMCON_SDL2_LIBDIR);
    if (!lib) return false;
    Sdl found;
    bool complete = true;
    GLIMCON_SDL_FUNCTIONS(GLIMCON_SDL_LOOKUP)
    if (complete) sdl = found;
    return loaded = complete;
}

bool load_spng() {
    static bool tried = false, loaded = false;
    if (tried) return loaded;
    tried = true;
    void* lib = open_library("libspng.so.0", GLIMCON_SPNG_LIBDIR);
    if (!lib) return false;
    Spng found;
    bool complete = true;
    GLIMCON_SPNG_FUNCTIONS(GLIMCON_SPNG_LOOKUP)
    if (complete) spng = found;
    return loaded = complete;
}
#undef GLIMCON_SPNG_LOOKUP
#undef GLIMCON_SDL_LOOKUP
#undef GLIMCON_LOOKUP

SimMachine* g_machine = nullptr;
bool g_exit_hook = false;
bool g_sdl_video = false;
SDL_Window* g_window = nullptr;
Uint32 g_last_present = 0;
bool g_dirty = false;
std::vector<uint8_t> g_rgb;

bool g_failed = false;          // a picture could not be written or shown
bool g_window_refused = false;  // told once that no window can open
bool g_finished = false;        // nothing new to write since screen_finish

void write_png(const SimMachine& m) {
    int w, h;
    sim_visible_rgb(m, w, h, g_rgb);
    if (w == 0) return;
    // Written under a new name beside it and put in place when complete, so
    // a reader never sees half a picture; a FIFO or a device takes it as is.
    const std::string& path = m.config.png_path;
    SafeFile file;
    if (!file.open(path, SafeFile::Kind::kStream)) {
        std::fprintf(stderr, "glimcon: cannot write screen picture `%s': %s\n", path.c_str(),
                     std::strerror(errno));
        g_failed = true;
        return;
    }
    FILE* f = file.stream();
    spng_ctx* ctx = load_spng() ? spng.ctx_new(SPNG_CTX_ENCODER) : nullptr;
    bool ok = ctx != nullptr;
    if (ok) {
        spng_ihdr ihdr{};
        ihdr.width = uint32_t(w);
        ihdr.height = uint32_t(h);
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        // The pictures are mostly flat areas: the lowest level and no filter
        // search keep -d quick, at a few bytes more.
        spng.set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
        spng.set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
        ok = spng.set_png_file(ctx, f) == 0 && spng.set_ihdr(ctx, &ihdr) == 0 &&
             spng.encode_image(ctx, g_rgb.data(), g_rgb.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE) == 0;
        spng.ctx_free(ctx);
    }
    errno = 0;
    if (ok)
        ok = file.commit();
    else
        file.abandon();
    if (!ok) {
        std::fprintf(stderr, "glimcon: cannot write screen picture `%s'%s%s\n", path.c_str(),
                     errno ? ": " : "", errno ? std::strerror(errno) : "");
        g_failed = true;
    }
}

bool start_sdl_video() {
    if (g_sdl_video) return true;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool x11 = display && *display;
    if (!x11 && (!wayland || !*wayland)) return false;
    // Only a real display will do: SDL would otherwise settle for its
    // offscreen driver, and a window nobody can see would wait for ever.
    if (!load_sdl()) return false;
    sdl.SetHint(SDL_HINT_VIDEODRIVER, x11 ? "x11" : "wayland");
    if (sdl.InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    const char* driver = sdl.GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
        sdl.QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    g_sdl_video = true;
    return true;
}

// The window goes; SDL itself stays up until the process ends, as its
// display libraries cannot all be unloaded cleanly.
void close_window() {
    if (g_window) sdl.DestroyWindow(g_window);
    g_window = nullptr;
    if (g_sdl_video) sdl.PumpEvents();
}

void present() {
    if (!g_window || !g_machine) return;
    int w, h;
    sim_visible_rgb(*g_machine, w, h, g_rgb);
    if (w == 0) return;
    int ww, wh;
    sdl.GetWindowSize(g_window, &ww, &wh);
    if (ww != w || wh != h) sdl.SetWindowSize(g_window, w, h);
    SDL_Surface* surface = sdl.GetWindowSurface(g_window);
    if (!surface) return;
    sdl.ConvertPixels(w, h, SDL_PIXELFORMAT_RGB24, g_rgb.data(), w * 3, surface->format->format,
                      surface->pixels, surface->pitch);
    sdl.UpdateWindowSurface(g_window);
    g_last_present = sdl.GetTicks();
    g_dirty = false;
}

void open_window() {
    if (g_window || !g_machine) return;
    if (!start_sdl_video()) {
        if (!g_window_refused)
            std::fprintf(stderr,
                         "glimcon: GLIMCON_BOARD=window: no display can be opened (DISPLAY is "
                         "not set or does not answer)\n");
        g_window_refused = true;
        g_failed = true;
        return;
    }
    int w, h;
    sim_mode_size(g_machine->bios_mode, w, h);
    g_window = sdl.CreateWindow("glimcon", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                SDL_WINDOW_SHOWN);
    if (!g_window) {
        std::fprintf(stderr, "glimcon: cannot open a window: %s\n", sdl.GetError());
        g_failed = true;
        return;
    }
    sdl.PumpEvents();
    present();
}

// For a run that ends early: the screen as it was left.
void at_exit() {
    if (!g_finished) screen_finish();
}

constexpr KeyWaitScreen kKeyWaitScreen{screen_snapshot, screen_poll_key, screen_window_open};

}  // namespace

void screen_attach(SimMachine* machine) {
    close_window();
    g_machine = machine;
    g_finished = false;
    g_window_refused = false;
    key_wait_set_screen(&kKeyWaitScreen);
    if (machine && machine->config.screen != SimScreen::off && !g_exit_hook) {
        std::atexit(at_exit);
        g_exit_hook = true;
    }
}

void screen_display_switched(bool on) {
    if (!g_machine) return;
    g_dirty = true;
    g_finished = false;
    if (g_machine->config.screen != SimScreen::window) return;
    if (on && !g_window)
        open_window();  // again, when the user closed it before
    else
        present();
}

void screen_tick() {
    if (!g_window) return;
    g_dirty = true;
    if (sdl.GetTicks() - g_last_present >= 40) {
        present();
        sdl.PumpEvents();
    }
}

void screen_snapshot() {
    if (!g_machine) return;
    g_finished = false;
    if (g_machine->config.screen == SimScreen::png) write_png(*g_machine);
    if (g_window) present();
}

bool screen_window_open() {
    return g_window != nullptr;
}

bool screen_poll_key() {
    if (!g_window) return false;
    if (g_dirty) present();
    SDL_Event e;
    bool key = false, closed = false;
    while (sdl.PollEvent(&e)) {
        if (e.type == SDL_KEYDOWN) key = true;
        if (e.type == SDL_QUIT) closed = true;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) closed = true;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) present();
    }
    // A closed window ends the wait and stays closed until the display next goes on.
    if (closed) close_window();
    return key || closed;
}

bool screen_finish() {
    if (g_machine && g_machine->config.screen == SimScreen::png) write_png(*g_machine);
    close_window();
    g_finished = true;
    const bool ok = !g_failed;
    g_failed = false;
    return ok;
}

bool screen_can_open_window() {
    if (!start_sdl_video()) return false;
    return true;
}

#if defined(__SANITIZE_ADDRESS__)
// SDL's video start-up connects to D-Bus, whose library keeps a buffer it
// never frees; that is not ours to fix, and would fail every sanitizer run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
