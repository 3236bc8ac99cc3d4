#include "app/program_libraries.h"

#include "base/build_config.h"
#include "base/identity.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace qo::app {

namespace {

// The folder of the running executable, links resolved.
std::string executableDir()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    const std::string path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> candidates(const char* fileName)
{
    std::vector<std::string> paths;
    if (const std::string dir = executableDir(); !dir.empty()) {
        // Installed: <prefix>/bin/quillorbit and <prefix>/lib/quillorbit/.
        // Tried first, so that libraries an older release left in bin/ are
        // never taken for this release's.
        paths.push_back(dir + "/../" QUILLORBIT_PRIVATE_LIBRARY_DIR "/" + fileName);
        // A build folder: the libraries beside the executable.
        paths.push_back(dir + "/" + fileName);
    }
#ifdef QO_PROGRAM_LIBRARY_BUILD_DIR
    // A development build's executable copied or linked elsewhere (a test's
    // install prefix) still runs with the libraries of the build it came from.
    paths.push_back(std::string(QO_PROGRAM_LIBRARY_BUILD_DIR "/") + fileName);
#endif
    return paths;
}

} // namespace

void* program_library_symbol(const char* fileName, const char* symbol, std::string& error)
{
    std::string missing = fileName;
    for (const std::string& path : candidates(fileName)) {
        if (::access(path.c_str(), F_OK) != 0) {
            missing = path;
            continue;
        }
        // A library that is there but does not load is a damaged install,
        // not a reason to take another one.
        void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            const char* reason = ::dlerror();
            error = reason ? reason : path;
            return nullptr;
        }
        void* address = ::dlsym(handle, symbol);
        if (!address)
            error = path + ": " + symbol;
        return address;
    }
    error = missing + ": not found";
    return nullptr;
}

int run_desktop_library(int argc, char* argv[])
{
    std::string error;
    const auto entry = reinterpret_cast<DesktopMain>(
        program_library_symbol(identity::DESKTOP_LIBRARY_NAME, DESKTOP_MAIN_SYMBOL, error));
    if (!entry) {
        std::fprintf(stderr,
                     "Quillorbit를 시작하지 못했습니다. 설치된 파일이 온전하지 않습니다. 앱을 다시 설치해 주세요. (%s)\n",
                     error.c_str());
        return 1;
    }
    return entry(argc, argv);
}

} // namespace qo::app
