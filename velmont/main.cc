// The velmont program. Start-up is wired here as the program's parts land.
#include <cstdio>

int main() {
  std::fputs("velmont: not yet able to run\n", stderr);
  return 1;
}
