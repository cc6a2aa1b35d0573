// Console client. Rendering an exported scene needs the core's scene-file
// reader and the client's command line, which this build does not have.
#include <cstdio>

int main() {
  std::fprintf(stderr, "VemoClient: this build cannot render a scene yet\n");
  return 255;
}
