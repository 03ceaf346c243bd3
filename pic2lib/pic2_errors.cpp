// The library's error codes: each one's console message and English words,
// and which host error numbers map onto it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pic2lib/pic2_codec.h"
#include "platform/console.h"

__thread int16_t pic2_errno = 0;

namespace {

struct ErrorEntry {
    int16_t code;
    const char* message;  // Shift_JIS
    const char* words;
    int host[3];  // host error numbers reported as this code; 0 ends the list
};

constexpr ErrorEntry kErrors[] = {
    {PIC2_ENOENT,
     // ファイルがありません
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1",
     "no such file",
     {ENOENT}},
    {PIC2_EACCES,
     // 書き込みができません
     "\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x82\xaa\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1",
     "permission denied",
     {EACCES, EPERM, EROFS}},
    {PIC2_ENOMEM,
     // メモリが足りません
     "\x83\x81\x83\x82\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1",
     "not enough memory",
     {ENOMEM}},
    {PIC2_ENOSPC,
     // ディスクが一杯です
     "\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xaa\x88\xea\x94\x74\x82\xc5\x82\xb7",
     "disk full (a write stored fewer bytes than asked)",
     {ENOSPC, EDQUOT}},
    {PIC2_ESHORT,
     // ファイルはもうありません
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcd\x82\xe0\x82\xa4\x82\xa0\x82\xe8\x82\xdc\x82\xb9"
     "\x82\xf1",
     "the file ends too soon (a read came up short)",
     {}},
    {PIC2_EFORMAT,
     // フォーマットが未知または不正です
     "\x83\x74\x83\x48\x81\x5b\x83\x7d\x83\x62\x83\x67\x82\xaa\x96\xa2\x92\x6d\x82\xdc\x82\xbd"
     "\x82\xcd\x95\x73\x90\xb3\x82\xc5\x82\xb7",
     "format unknown or invalid",
     {}},
    {PIC2_ELIMIT,
     // 画像が大きすぎます
     "\x89\xe6\x91\x9c\x82\xaa\x91\xe5\x82\xab\x82\xb7\x82\xac\x82\xdc\x82\xb7",
     "the picture has more pixels than the limit",
     {}},
};

// エラーが発生しました: every code outside the table.
constexpr char kGeneralMessage[] =
    "\x83\x47\x83\x89\x81\x5b\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd";

// A host number that equals one of the table's codes moves up by this much.
constexpr int kHostShift = 1000;

const ErrorEntry* entry_of(int code) {
    for (const ErrorEntry& e : kErrors)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

int16_t pic2_code_of_errno(int host_errno) {
    for (const ErrorEntry& e : kErrors)
        for (const int h : e.host)
            if (h != 0 && h == host_errno) return e.code;
    if (entry_of(host_errno)) return int16_t(kHostShift + host_errno);
    return int16_t(host_errno);
}

int16_t pic2_last_error(void) {
    return pic2_errno;
}

void pic2_set_error(Pic2File* h, int16_t code) {
    if (h) {
        h->error = code;
        h->failures += 1;
    }
    pic2_errno = code;
}

const char* pic2_message(int code) {
    const ErrorEntry* e = entry_of(code);
    return e ? e->message : kGeneralMessage;
}

const char* pic2_strerror(int code) {
    if (const ErrorEntry* e = entry_of(code)) return e->words;
    if (code == 0) return "unknown failure";
    const int host = code > kHostShift ? code - kHostShift : code;
    if (const char* s = std::strerror(host)) return s;
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "error %d", code);
    return unknown;
}

void pic2_perror(const char* text) {
    console_write(stderr, pic2_message(pic2_errno));
    // The caller's text is often a file name: its bytes go out as given.
    if (text) {
        std::fputc(':', stderr);
        std::fputs(text, stderr);
    }
    std::fputc('\n', stderr);
}
