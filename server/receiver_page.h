#pragma once

#include <cstddef>
#include <string_view>

namespace vantori {

// A page the server answers as it is, and the Content-Security-Policy that goes with it.
struct WebPage {
  std::string_view html;
  std::string_view contentSecurityPolicy;
};

// The browser receiver's page, assembled from web/ at build time: it opens the sealed transfer in
// a browser without the app. Its policy allows its one inline script and style by hash and
// connections to its own origin only. Any thread.
WebPage receiverPage();

// The small page for a browser link whose ticket is unknown or expired; no script. Any thread.
WebPage expiredPage();

}  // namespace vantori
