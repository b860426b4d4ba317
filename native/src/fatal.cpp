/*
 * Prints the error, then ends with status 1, flushing by hand since _Exit may not.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumivora {

void fatal(const shell::AppHandle& app, const std::string& what, const std::string& error)
{
    std::fprintf(stderr, "%s: %s\n", what.c_str(), error.c_str());
    if (app)
        app->exit(1);
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace lumivora
