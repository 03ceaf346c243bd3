// Placeholder until the command-line driver lands.
int glimcon_main(int, char**) { return 0; }
