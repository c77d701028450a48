#include <memory>
#include <system_error>
#include <thread>

#include "common/platform/browser.hpp"
#include "common/platform/child.hpp"

namespace vrel {

Status open_in_browser(const std::string& url) {
  auto child = Child::start(ChildCommand{"xdg-open", {url}, std::nullopt, false, false});
  if (!child) return std::unexpected(child.error());
  // xdg-open may run as long as the browser it starts: it is reaped on a thread of its own, so
  // that the caller goes on, and it is never ended by us.
  try {
    std::thread([opener = std::make_shared<Child>(std::move(*child))] {
      (void)opener->wait();
      opener->release();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(std::string("cannot wait for xdg-open: ") + e.what());
  }
  return {};
}

}  // namespace vrel
