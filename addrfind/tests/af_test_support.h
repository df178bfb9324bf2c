// af_test_support.h: what the tests of libaddrfind share: the engine's fixture (le_fixture.h: property arrays, the
// engine with an instance for the test's thread, its error stack) with objects of the library made by name through
// the component framework as every caller makes them, interface references, and folders and files of the test's own.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The engine's fixture, beside the engine's tests (a path from here, so that every program that reaches this folder
// reaches it too).
#include "../../placecore/tests/le_fixture.h"
#include "library/af_component.h"
#include "placecore/le_objects.h"

namespace addrfind_test {

using le_test::make_props;
using le_test::name_of;
using le_test::Props;
using le_test::value_of;

// An interface pointer released at the end of the scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p != nullptr) p->vtbl->release(p);
    p = nullptr;
  }
  T** out() {
    reset();
    return &p;
  }
  void** vout() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// A folder of the test's own, removed with what it holds.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/addrfind_testXXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Names of the folder's files, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The engine and an instance of the test's thread, with objects of libaddrfind made by name.
class EngineTest : public le_test::EngineFixture {
 protected:
  // An object of libaddrfind made by class id through the framework, as iid.
  template <class T>
  int create(const GUID& clsid, const GUID& iid, Ref<T>* out) {
    return LE_create_instance_from_lib("addrfind", &clsid, &iid, out->vout());
  }
};

}  // namespace addrfind_test
