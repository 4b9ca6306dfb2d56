// C handles owned as unique_ptrs, each freed by its library's own function:
//   using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
// and file descriptors owned as a Descriptor.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

template <auto free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    free(handle);
  }
};

// Closes a descriptor when it goes out of scope; owned, so moved, never
// copied.
struct Descriptor {
  explicit Descriptor(int opened = -1) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Hands the descriptor over to whatever closes it next.
  int release() { return std::exchange(fd, -1); }
  int fd;
};
