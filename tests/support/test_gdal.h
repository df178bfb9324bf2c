// test_gdal.h: GDAL's command-line tools run on arrays a test makes, to compare pyramid levels and band
// statistics with a reference. Arrays are written raw with an ENVI header in a private temporary folder.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  // Writes `bytes` as a width x height raw image `name`.raw (band after band) with its ENVI header; the
  // nodata value goes into the header when given.
  void write_envi(const std::string& name, const void* bytes, size_t size, int width, int height, EnviType type,
                  const std::string& nodata = "", int bands = 1) const {
    std::ofstream(file(name + ".raw"), std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
    std::ofstream hdr(file(name + ".hdr"));
    hdr << "ENVI\nsamples = " << width << "\nlines = " << height << "\nbands = " << bands << "\nheader offset = 0\n"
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

// What gdalinfo -stats -hist reports of one band: its statistics and its 256 histogram buckets.
struct GdalStats {
  double min = 0, max = 0, mean = 0, stddev = 0, valid_percent = 0;
  std::vector<double> buckets;
};

// gdalinfo -stats -hist of `image` in the folder, band `band` (1 first).
inline GdalStats gdalinfo_stats(const GdalFolder& dir, const std::string& image, int band = 1) {
  GdalStats g;
  int status = 0;
  std::string all = dir.run("gdalinfo -stats -hist " + image, &status);
  EXPECT_EQ(status, 0) << all;
  // The band's own section: from its "Band n " line to the next band's.
  size_t from = all.find("Band " + std::to_string(band) + " ");
  EXPECT_NE(from, std::string::npos) << "band " << band << " in " << all;
  if (from == std::string::npos) return g;
  const size_t to = all.find("Band " + std::to_string(band + 1) + " ", from);
  const std::string out = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
  auto number = [&](const std::string& key) {
    size_t at = out.find(key + "=");
    EXPECT_NE(at, std::string::npos) << key << " in " << out;
    return at == std::string::npos ? NAN : std::strtod(out.c_str() + at + key.size() + 1, nullptr);
  };
  g.min = number("STATISTICS_MINIMUM");
  g.max = number("STATISTICS_MAXIMUM");
  g.mean = number("STATISTICS_MEAN");
  g.stddev = number("STATISTICS_STDDEV");
  g.valid_percent = number("STATISTICS_VALID_PERCENT");
  size_t at = out.find("buckets from");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) {
    std::istringstream counts(out.substr(out.find('\n', at) + 1));
    double n;
    while (g.buckets.size() < 256 && counts >> n) g.buckets.push_back(n);
  }
  return g;
}

}  // namespace pelmar::testing
