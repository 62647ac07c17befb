#pragma once

#include <cstdio>
#include <memory>

namespace mirtal {

// A deleter that hands the pointer to a C library's own function, for std::unique_ptr.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using CFile = std::unique_ptr<FILE, FreeWith<std::fclose>>;

}  // namespace mirtal
