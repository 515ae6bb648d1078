// Serves a running monitor through the server module, as utilmon --listen
// does, for the server's tests: listen_host --listen HOST:PORT
// [--web-config FILE]. HOST is numeric (IPv6 in brackets); PORT 0 takes a
// free one. Prints "serving URL" on stderr; ends at SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "listener.hpp"

int main(int argc, char** argv) {
  utilmon::ListenRequest request;
  std::string address;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) address = argv[i + 1];
    if (std::strcmp(argv[i], "--web-config") == 0) request.webConfig = argv[i + 1];
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "usage: listen_host --listen HOST:PORT [--web-config FILE]\n");
    return 2;
  }
  request.host = address.substr(0, colon);
  if (request.host.size() > 1 && request.host[0] == '[') {
    request.host = request.host.substr(1, request.host.size() - 2);
  }
  request.port = static_cast<unsigned int>(std::stoul(address.substr(colon + 1)));

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  UtilizationMonitor monitor(1, 0.5, 0.8);
  std::string error;
  int status = 0;
  std::unique_ptr<utilmon::Listener> listener =
      utilmon::openListener(monitor, request, &error, &status);
  if (!listener) {
    std::fprintf(stderr, "utilmon: %s\n", error.c_str());
    return status;
  }
  std::fprintf(stderr, "utilmon: serving %s\n", listener->url().c_str());
  monitor.start();
  int signal = 0;
  sigwait(&signals, &signal);
  monitor.stop();
  listener.reset();
  return 0;
}
