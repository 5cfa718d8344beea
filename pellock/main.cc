// The pellock program. Start-up is wired here as the program's parts land.
#include <cstdio>

int main() {
  std::fputs("pellock: not yet able to run\n", stderr);
  return 1;
}
