// A child program for the store tests.
//
//   vrel_store_helper enqueue TARGET SENDER COUNT
//       Waits until its standard input reaches end of file (the start signal, so that several
//       copies begin at the same moment), then queues COUNT messages "SENDER:<n>" from SENDER to
//       TARGET in the vrelery directory of the inherited ZUT_HOME. Exits 1 at the first error.
//   vrel_store_helper wait
//       Waits until its standard input reaches end of file, or until it is killed.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"

namespace {

void wait_for_start() {
  while (std::cin.get() != std::char_traits<char>::eof()) {
  }
}

int enqueue(const std::string& target, const std::string& sender, int count) {
  wait_for_start();
  const auto vrelery = vrel::vrelery_dir();
  for (int n = 0; n < count; ++n) {
    const std::string body = sender + ":" + std::to_string(n);
    if (auto queued = vrel::spool_enqueue(target, sender, body, vrelery); !queued) {
      std::fprintf(stderr, "enqueue %s failed: %s\n", body.c_str(),
                   queued.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "enqueue" && argc == 5) return enqueue(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "wait" && argc == 2) {
      wait_for_start();
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: vrel_store_helper enqueue TARGET SENDER COUNT | wait\n");
  return 2;
}
