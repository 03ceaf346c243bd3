// P2SS encoder.
#include "pic2lib/pic2.h"

// Placeholder until the P2SS codec lands: the tag is refused cleanly.
int16_t p2ss_begin_write(Pic2File* h, int32_t**) {
    pic2_set_error(h, PIC2_EFORMAT);
    return -1;
}
