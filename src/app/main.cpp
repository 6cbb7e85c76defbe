// Entry point of drel. Arguments are ignored.
#include "app/run.h"

int main() { return RunDrel(); }
