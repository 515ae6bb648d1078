// Finds the server module in the "utilmon" directory beside the core
// library utilmon was linked with, wherever the dynamic linker found that
// library (installed, a private prefix, an absolute libdir or the build
// tree), and opens it.

#include <dlfcn.h>
#include <link.h>

#include "listener.hpp"

#ifndef UTILMON_CORE_SONAME
#error "UTILMON_CORE_SONAME: the core library's soname"
#endif

namespace utilmon {

namespace {

// The core library's directory, as loaded; empty when it cannot be told.
std::string coreDirectory() {
  void* core = dlopen(UTILMON_CORE_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (core == nullptr) return "";
  struct link_map* map = nullptr;
  std::string path;
  if (dlinfo(core, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    path = map->l_name;
  }
  dlclose(core);  // only drops the reference NOLOAD added
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<Listener> openListener(UtilizationMonitor& monitor,
                                       const ListenRequest& request,
                                       std::string* error, int* status) {
  *status = 1;
  const std::string directory = coreDirectory();
  if (directory.empty()) {
    *error = "--listen: cannot tell where " UTILMON_CORE_SONAME " was loaded from";
    return nullptr;
  }
  const std::string file = directory + "/utilmon/utilmon-listen.so";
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
