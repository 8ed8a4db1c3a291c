// Rebrow.exe: the browser restart manager program. All behaviour lives in the core.
#include "qz/rebrow/program.h"

int main() { return qz::rebrow::runRebrow(); }
