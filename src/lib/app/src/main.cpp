#include <cstdio>
#include <cstdlib>

#include "cv/app/app.hpp"

int main(int argc, char** argv) {
  int code = cv::app::run(argc, argv);
  // Leave without running static destructors: async workers may still be
  // sleeping in a probe or a download and must not see their state torn down.
  std::fflush(nullptr);
  std::_Exit(code);
}
