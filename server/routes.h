// The HTTP side of the drive server: routes every request under /api/v1 to
// `Service`, applies injected faults, serves the web pages (web_pages.h),
// and serves until the process ends.
#pragma once

#include <string>

#include "service.h"

namespace korvel::server {

struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string tls_cert;  // both empty: plain HTTP
  std::string tls_key;
  bool demo = false;  // the web pages show the "mailed" deletion code
};

// Binds, prints "listening on <address>" as the first line on stdout, then
// serves forever. Answers a process exit status when it cannot start.
int serve(Service& service, const Listen& listen);

}  // namespace korvel::server
