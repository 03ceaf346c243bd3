#include "front/pic2.h"

#include "pic2lib/pic2.h"

// Placeholder until the export lands.
int export_pic2(FILE*, const char*, int16_t, int16_t) {
    pic2_errno = PIC2_EFORMAT;
    pic2_perror(nullptr);
    return -1;
}
