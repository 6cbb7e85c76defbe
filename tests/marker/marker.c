/* A process for the process scan tests to find. It is given its marker as
 * hex text, builds the bytes in its own memory only, prints its process id
 * (as the program under test sees it) and then waits until its standard
 * input ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

static int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 2 || strlen(argv[1]) % 2 != 0) {
    fprintf(stderr, "usage: drel_marker HEX\n");
    return 2;
  }
  size_t size = strlen(argv[1]) / 2;
  /* volatile: the bytes must really be stored, and stay until the end. */
  volatile unsigned char *marker = malloc(size);
  if (marker == NULL)
    return 3;
  for (size_t i = 0; i < size; i++) {
    int high = HexDigit(argv[1][2 * i]), low = HexDigit(argv[1][2 * i + 1]);
    if (high < 0 || low < 0)
      return 2;
    marker[i] = (unsigned char)(high * 16 + low);
  }
#ifdef _WIN32
  printf("%lu\n", (unsigned long)GetCurrentProcessId());
#else
  printf("%lu\n", (unsigned long)getpid());
#endif
  fflush(stdout);
  while (getchar() != EOF) {
  }
  free((void *)marker);
  return 0;
}
