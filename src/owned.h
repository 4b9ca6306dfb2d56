// C handles owned as unique_ptrs, each freed by its library's own function:
//   using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
#pragma once

#include <memory>

template <auto free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    free(handle);
  }
};
