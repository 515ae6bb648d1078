// Finds the server module beside the running utilmon, at the same relative
// place in the build tree as in an installed tree, and opens it.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "listener.hpp"

#ifndef UTILMON_LISTEN_MODULE
#error "UTILMON_LISTEN_MODULE: the module's path relative to utilmon's directory"
#endif

namespace utilmon {

namespace {

std::string moduleFile() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + UTILMON_LISTEN_MODULE;
}

}  // namespace

std::unique_ptr<Listener> openListener(UtilizationMonitor& monitor,
                                       const ListenRequest& request,
                                       std::string* error, int* status) {
  *status = 1;
  const std::string file = moduleFile();
  if (file.empty()) {
    *error = "--listen: cannot find the server module (no /proc/self/exe)";
    return nullptr;
  }
  // Never closed: the server's threads run its code until the end.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    *error = std::string("--listen: cannot load the server module: ") + dlerror();
    return nullptr;
  }
  const UtilmonListenFunction listen =
      reinterpret_cast<UtilmonListenFunction>(dlsym(module, UTILMON_LISTEN_SYMBOL));
  if (listen == nullptr) {
    *error = "--listen: " + file + " is not utilmon's server module";
    return nullptr;
  }
  return std::unique_ptr<Listener>(listen(&monitor, &request, error, status));
}

}  // namespace utilmon
