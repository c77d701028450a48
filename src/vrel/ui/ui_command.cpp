#include "vrel/ui/ui_command.hpp"

#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/platform/browser.hpp"
#include "common/platform/process.hpp"
#include "common/platform/stop_request.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/ui/ui_server.hpp"

namespace vrel::ui {
namespace {

// How often the serving thread looks at the stop request, as `vrel listen` does.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

int run_ui_command(std::uint16_t port, bool open_browser) {
  vrel::watch_stop_requests();
  auto token = new_token();
  if (!token) {
    std::cerr << "vrel: " << token.error().message << '\n';
    return 1;
  }
  UiServerOptions options;
  options.vrelery = vrelery_dir();
  options.port = port;
  options.token = *token;
  auto server = UiServer::start(options);
  if (!server) {
    std::cerr << "vrel: " << server.error().message << '\n';
    return 1;
  }
  nlohmann::ordered_json line;
  line["url"] = (*server)->url();
  std::cout << line.dump() << '\n' << std::flush;
  if (open_browser) {
    if (auto opened = open_in_browser((*server)->url()); !opened) {
      std::cerr << "vrel: cannot open a browser (" << opened.error().message
                << "); open the address above yourself\n";
    }
  }
  while (!stop_requested()) sleep_for(kStopCheck);
  (*server)->stop();
  stop_completed();
  return 0;
}

}  // namespace vrel::ui
