// The person's page: plain HTML, CSS and JavaScript kept in the program itself, so that it works
// offline and needs no build step. Every message text reaches the page as JSON and is put in as
// text (textContent), never as HTML.
#pragma once

#include <string>
#include <string_view>

namespace vrel::ui {

// The page, its style and its script. The page names the other two with the token in their
// addresses (every request must carry it): `token` replaces each "{{TOKEN}}" in it.
std::string page_html(std::string_view token);
std::string_view page_css();
std::string_view page_script();

}  // namespace vrel::ui
