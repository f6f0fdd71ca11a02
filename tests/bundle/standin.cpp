// Stands in for the terminal in a bundle's bin/ folder: it needs liblvgone at load time, and when
// it runs it prints its arguments, one per line, so a test sees what the launcher passed on.
#include <cstdio>

int lvGoneAnswer();

int main(int argc, char** argv) {
  std::printf("standin %d\n", lvGoneAnswer());
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  return 0;
}
