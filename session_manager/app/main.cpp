// Sesmond.exe: the session manager program. All behaviour lives in the core.
#include "qz/sesmond/program.h"

int main() { return qz::sesmond::runSesmond(); }
