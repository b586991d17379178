#include "platform/loadable.h"

#include <dlfcn.h>

namespace korvell::platform {

std::unique_ptr<LoadedLibrary> LoadedLibrary::load(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return nullptr;  // a plain name only: the search path decides where it comes from
    void* handle = dlopen(("lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle));
}

LoadedLibrary::~LoadedLibrary() {
    dlclose(handle_);
}

void* LoadedLibrary::function(const char* name) const {
    return dlsym(handle_, name);
}

}  // namespace korvell::platform
