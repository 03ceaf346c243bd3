// The converter's command line driver.
#pragma once

// Runs the converter on the arguments (argv[0] is the program name) and
// returns the exit status: 0, or 1 after a usage error, a missing input, a
// failed export or any skipped output. Never exits the process, so tests and
// fuzzers can call it again and again.
int glimcon_main(int argc, char** argv);

// The banner and usage text on standard output.
void print_usage();
