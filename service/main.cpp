/*
 * Hands the command line to the shared service program startup.
 */
#include "service/QZServiceBootstrap.h"

int main(int argc, char** argv) { return qz::RunServiceProgram(argc, argv); }
