// Sends one message with the vrel library and prints the outcome as the vrel command would:
//   send_message TARGET BODY...
// The sender is $VREL (empty when unset). Exit status: 0 with an outcome, 1 on an error, 2 on
// wrong arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "vrel/error.hpp"
#include "vrel/outcomes.hpp"
#include "vrel/send.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: send_message TARGET BODY...\n";
    return 2;
  }
  std::string body = argv[2];
  for (int i = 3; i < argc; ++i) body += std::string(" ") + argv[i];
  const char* sender = std::getenv("VREL");

  try {
    const vrel::Result<vrel::SendOutcome> outcome =
        vrel::send_result(argv[1], sender ? sender : "", body);
    if (!outcome) {
      std::cerr << "send_message: " << outcome.error().message << '\n';
      return 1;
    }
    const vrel::Result<std::string> json = vrel::to_json(*outcome);
    if (!json) {
      std::cerr << "send_message: " << json.error().message << '\n';
      return 1;
    }
    std::cout << *json << '\n';
    return 0;
  } catch (const vrel::FatalError& e) {  // no usable home directory, say
    std::cerr << "send_message: " << e.what() << '\n';
    return 1;
  }
}
