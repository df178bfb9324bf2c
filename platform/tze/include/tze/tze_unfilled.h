// tze_unfilled.h: an allocator whose vectors leave the elements they grow by unfilled, for buffers every byte of
// which is written before it is read (a raster load of a megabyte, a batch's parameter arrays): filling them
// first is wasted work. Header-only.
#pragma once

#include <memory>
#include <new>
#include <utility>

template <class T>
struct TzeUnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TzeUnfilledAllocator<U>;
  };
  TzeUnfilledAllocator() = default;
  template <class U>
  TzeUnfilledAllocator(const TzeUnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
