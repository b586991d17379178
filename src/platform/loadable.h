// Code loaded at run time: an outside library found on the library search path by its plain
// name ("brastok32" is libbrastok32.so), and its functions by name.
#pragma once

#include <memory>
#include <string>

namespace korvell::platform {

class LoadedLibrary {
  public:
    // The library, or null when it is not found or cannot be loaded.
    static std::unique_ptr<LoadedLibrary> load(const std::string& name);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // The function's address, or null when the library has none of that name.
    void* function(const char* name) const;

  private:
    explicit LoadedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace korvell::platform
