// The room's page (page/index.html) and the Content-Security-Policy it is served with
// (page/csp.txt, which page/csp-hash.py keeps in step with it), both built into the server.
#pragma once

#include <string_view>

namespace velmora::web {

std::string_view PageHtml();
std::string_view PagePolicy();

}  // namespace velmora::web
