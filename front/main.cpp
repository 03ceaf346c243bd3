/*
 * Passes the arguments to glimcon_main and returns its exit status.
 */
#include "front/glimcon.h"

int main(int argc, char** argv) { return glimcon_main(argc, argv); }
