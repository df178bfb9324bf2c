// test_gdal.h: GDAL's command-line tools run on arrays a test makes, to compare pyramid levels and band
// statistics with a reference. Arrays are written raw with an ENVI header in a private temporary folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pelmar::testing {

inline bool have_gdal() {
  return std::system("command -v gdal_translate >/dev/null 2>&1 && command -v gdaladdo >/dev/null 2>&1 && "
                     "command -v gdalinfo >/dev/null 2>&1") == 0;
}

// ENVI data type numbers.
enum class EnviType { Byte = 1, Int16 = 2, Int32 = 3, Float32 = 4, Float64 = 5, UInt16 = 12, UInt32 = 13 };

// A temporary folder removed with the object.
class GdalFolder {
 public:
  GdalFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmar_gdal_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~GdalFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `bytes` as a width x height single-band raw image `name`.raw with its ENVI header; the
  // nodata value goes into the header when given.
  void write_envi(const std::string& name, const void* bytes, size_t size, int width, int height, EnviType type,
                  const std::string& nodata = "") const {
    std::ofstream(file(name + ".raw"), std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
    std::ofstream hdr(file(name + ".hdr"));
    hdr << "ENVI\nsamples = " << width << "\nlines = " << height << "\nbands = 1\nheader offset = 0\n"
        << "file type = ENVI Standard\ndata type = " << int(type) << "\ninterleave = bsq\nbyte order = 0\n";
    if (!nodata.empty()) hdr << "data ignore value = " << nodata << "\n";
  }

  std::vector<unsigned char> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

  // Runs a command in the folder; stdout (and stderr) come back, *status gets the exit status.
  std::string run(const std::string& command, int* status = nullptr) const {
    std::string out;
    std::string cmd = "cd '" + path_ + "' && " + command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      if (status) *status = -1;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
  }

 private:
  std::string path_;
};

}  // namespace pelmar::testing
