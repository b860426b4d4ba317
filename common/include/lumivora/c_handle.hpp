#pragma once
// A C library's handle owned like any other C++ value: `c_handle<T, release>`
// is a unique_ptr that calls `release` once on the handle it holds, so each
// library's type names its own release function in one place.

#include <memory>

namespace lumivora::common {

template <auto Release>
struct c_release {
    template <class T>
    void operator()(T* handle) const noexcept
    {
        Release(handle);
    }
};

template <class T, auto Release>
using c_handle = std::unique_ptr<T, c_release<Release>>;

} // namespace lumivora::common
