// videoshop: runs a video-rental shop from a text terminal.
#include "shell/startup.h"

int main() { return run_program(); }
