// korvel-server: the reference drive server, and its admin command line.
//
//   korvel-server --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
//                 [--part-bytes N] [--page-size N] [--pbkdf2-iterations N]
//                 [--upload-ttl SECONDS] [--confirmation-ttl SECONDS] [--releases DIR] [--demo]
//   korvel-server admin --data DIR [--pbkdf2-iterations N] COMMAND ARGS...
#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "admin.h"
#include "routes.h"
#include "service.h"

namespace {

using korvel::server::Listen;
using korvel::server::Options;

std::optional<int64_t> number(const std::string& text, int64_t least, int64_t most) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

int usage(const std::string& problem) {
  std::cerr << problem << "\n"
            << "usage: korvel-server --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
            << "                     [--part-bytes N] [--page-size N] [--pbkdf2-iterations N]\n"
            << "                     [--upload-ttl SECONDS] [--confirmation-ttl SECONDS] [--releases DIR] [--demo]\n"
            << "       korvel-server admin --data DIR [--pbkdf2-iterations N] COMMAND ARGS...\n";
  return 2;
}

struct Parsed {
  Options options;
  Listen listen;
  std::vector<std::string> rest;  // the admin command and its arguments
};

std::optional<std::string> parse(const std::vector<std::string>& args, bool admin, Parsed& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (admin && flag.rfind("--", 0) != 0) {
      out.rest.assign(args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (!admin && flag == "--demo") {
      out.listen.demo = true;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value for " + flag;
    const std::string& value = args[++i];
    std::optional<int64_t> n;
    if (flag == "--data") {
      out.options.data = value;
    } else if (flag == "--pbkdf2-iterations" && (n = number(value, 1, 100000000))) {
      out.options.pbkdf2_iterations = static_cast<int>(*n);
    } else if (admin) {
      return "unknown or invalid option " + flag;
    } else if (flag == "--listen") {
      auto colon = value.rfind(':');
      auto port = colon == std::string::npos ? std::nullopt : number(value.substr(colon + 1), 0, 65535);
      if (!port || colon == 0) return "--listen wants HOST:PORT";
      out.listen.host = value.substr(0, colon);
      out.listen.port = static_cast<int>(*port);
    } else if (flag == "--releases") {
      out.options.releases = value;
    } else if (flag == "--tls-cert") {
      out.listen.tls_cert = value;
    } else if (flag == "--tls-key") {
      out.listen.tls_key = value;
    } else if (flag == "--part-bytes" && (n = number(value, 1, int64_t{1} << 30))) {
      out.options.part_bytes = *n;
    } else if (flag == "--page-size" && (n = number(value, 1, 100000))) {
      out.options.page_size = static_cast<int>(*n);
    } else if (flag == "--upload-ttl" && (n = number(value, 1, int64_t{1} << 40))) {
      out.options.upload_ttl_seconds = *n;
    } else if (flag == "--confirmation-ttl" && (n = number(value, 1, int64_t{1} << 40))) {
      out.options.confirmation_ttl_seconds = *n;
    } else {
      return "unknown or invalid option " + flag;
    }
  }
  if (out.options.data.empty()) return "--data is required";
  if (out.listen.tls_cert.empty() != out.listen.tls_key.empty()) return "--tls-cert and --tls-key go together";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The data folder holds password hashes, one-time-code secrets and mailed
  // codes: whatever the server or the admin creates there is the owner's only.
  umask(077);
  bool admin = !args.empty() && args[0] == "admin";
  if (admin) args.erase(args.begin());
  Parsed parsed;
  if (auto problem = parse(args, admin, parsed)) return usage(*problem);
  if (admin) return korvel::server::run_admin(parsed.options.data, parsed.options.pbkdf2_iterations, parsed.rest);

  // A client that goes away mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Every request frees its buffers at once. With the default threshold each
  // such free hands the top of the thread's heap back to the system, which
  // costs a flush of every processor's page tables and a page fault per page
  // when the next request takes the memory again; most of an upload's time
  // went there. Up to this much free memory stays with the process instead.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  try {
    korvel::server::Service service(parsed.options);
    return korvel::server::serve(service, parsed.listen);
  } catch (const std::exception& error) {
    std::cerr << "cannot start: " << error.what() << std::endl;
    return 1;
  }
}
