// The run driver: the fixed order of phases from start-up to the last pause.
#pragma once

#include <string>
#include <vector>

// Runs the whole sequence for the command line's arguments (without the
// program's name) and returns the process exit code.
int RunDrel(const std::vector<std::string> &arguments);
