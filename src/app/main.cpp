// Entry point of drel.
#include "app/run.h"

int main(int argc, char **argv) {
  return RunDrel(std::vector<std::string>(argv + 1, argv + argc));
}
