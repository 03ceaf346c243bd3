// P2SF decoder.
#include "pic2lib/pic2.h"

// Placeholder until the P2SF codec lands: the tag is refused cleanly.
int16_t p2sf_begin_read(Pic2File* h) {
    pic2_set_error(h, PIC2_EFORMAT);
    return -1;
}
