#include "sim/screen.h"

#include <SDL.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/keywait.h"

namespace {

SimMachine* g_machine = nullptr;
bool g_exit_hook = false;
bool g_sdl_video = false;
SDL_Window* g_window = nullptr;
Uint32 g_last_present = 0;
bool g_dirty = false;
std::vector<uint8_t> g_rgb;

void write_png(const SimMachine& m) {
    int w, h;
    sim_visible_rgb(m, w, h, g_rgb);
    if (w == 0) return;
    // Written beside and renamed over, so a reader never sees half a picture.
    const std::string& path = m.config.png_path;
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "glimcon: cannot write screen picture `%s'\n", path.c_str());
        return;
    }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    bool ok = ctx != nullptr;
    if (ok) {
        spng_ihdr ihdr{};
        ihdr.width = uint32_t(w);
        ihdr.height = uint32_t(h);
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        // The pictures are mostly flat areas; a low level keeps -d quick.
        spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
        ok = spng_set_png_file(ctx, f) == 0 && spng_set_ihdr(ctx, &ihdr) == 0 &&
             spng_encode_image(ctx, g_rgb.data(), g_rgb.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE) == 0;
        spng_ctx_free(ctx);
    }
    if (std::fclose(f) != 0) ok = false;
    if (ok && std::rename(part.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) std::remove(part.c_str());
    if (!ok) std::fprintf(stderr, "glimcon: cannot write screen picture `%s'\n", path.c_str());
}

bool start_sdl_video() {
    if (g_sdl_video) return true;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool x11 = display && *display;
    if (!x11 && (!wayland || !*wayland)) return false;
    // Only a real display will do: SDL would otherwise settle for its
    // offscreen driver, and a window nobody can see would wait for ever.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, x11 ? "x11" : "wayland");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "x11") != 0 && std::strcmp(driver, "wayland") != 0)) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    g_sdl_video = true;
    return true;
}

// The window goes; SDL itself stays up until the process ends, as its
// display libraries cannot all be unloaded cleanly.
void close_window() {
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
    if (g_sdl_video) SDL_PumpEvents();
}

void present() {
    if (!g_window || !g_machine) return;
    int w, h;
    sim_visible_rgb(*g_machine, w, h, g_rgb);
    if (w == 0) return;
    int ww, wh;
    SDL_GetWindowSize(g_window, &ww, &wh);
    if (ww != w || wh != h) SDL_SetWindowSize(g_window, w, h);
    SDL_Surface* surface = SDL_GetWindowSurface(g_window);
    if (!surface) return;
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB24, g_rgb.data(), w * 3, surface->format->format,
                      surface->pixels, surface->pitch);
    SDL_UpdateWindowSurface(g_window);
    g_last_present = SDL_GetTicks();
    g_dirty = false;
}

void open_window() {
    if (g_window || !start_sdl_video() || !g_machine) return;
    int w, h;
    sim_mode_size(g_machine->bios_mode, w, h);
    g_window = SDL_CreateWindow("glimcon", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                SDL_WINDOW_SHOWN);
    if (!g_window) {
        std::fprintf(stderr, "glimcon: cannot open a window: %s\n", SDL_GetError());
        return;
    }
    SDL_PumpEvents();
    present();
}

void at_exit() {
    screen_finish();
}

constexpr KeyWaitScreen kKeyWaitScreen{screen_snapshot, screen_poll_key, screen_window_open};

}  // namespace

void screen_attach(SimMachine* machine) {
    close_window();
    g_machine = machine;
    key_wait_set_screen(&kKeyWaitScreen);
    if (machine && machine->config.screen != SimScreen::off && !g_exit_hook) {
        std::atexit(at_exit);
        g_exit_hook = true;
    }
}

void screen_display_switched(bool on) {
    if (!g_machine) return;
    g_dirty = true;
    if (g_machine->config.screen != SimScreen::window) return;
    if (on && !g_window)
        open_window();  // again, when the user closed it before
    else
        present();
}

void screen_tick() {
    if (!g_window) return;
    g_dirty = true;
    if (SDL_GetTicks() - g_last_present >= 40) {
        present();
        SDL_PumpEvents();
    }
}

void screen_snapshot() {
    if (!g_machine) return;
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
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_KEYDOWN) key = true;
        if (e.type == SDL_QUIT) closed = true;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) closed = true;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) present();
    }
    // A closed window ends the wait and stays closed until the display next goes on.
    if (closed) close_window();
    return key || closed;
}

void screen_finish() {
    if (g_machine && g_machine->config.screen == SimScreen::png) write_png(*g_machine);
    close_window();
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
