int glimcon_main(int argc, char** argv);

int main(int argc, char** argv) { return glimcon_main(argc, argv); }
