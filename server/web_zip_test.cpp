// The streamed ZIP archive, read back by Python's zipfile (an independent
// reader that checks every CRC).
#include "web_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include <unistd.h>

namespace korvel::server {
namespace {

// Runs a shell command and returns what it printed. A failed popen yields "cannot run", which
// never matches the expected listing.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "cannot run";
  std::string out;
  std::array<char, 4096> buffer{};
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

TEST(WebZip, AStreamedArchiveReadsBackWithEveryNameSizeAndChecksum) {
  // 300 KiB plus 7 random bytes go in 64 KiB pieces: four full ones and a last one of 45063 bytes,
  // so the final add gets a partial piece.
  std::string data(300 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());

  ZipWriter zip(dos_time_of(1765800000));
  std::string archive = zip.folder("Резервные копии/");
  // An empty file between begin_file and end_file checks that a zero-length entry carries the
  // initial CRC of 0.
  archive += zip.begin_file("Резервные копии/пусто.txt");
  archive += zip.end_file();
  archive += zip.begin_file("Резервные копии/1С/база.1CD");
  for (size_t at = 0; at < data.size(); at += 65536) {
    std::string_view piece = std::string_view(data).substr(at, 65536);
    zip.add(piece);
    archive += piece;
  }
  archive += zip.end_file();
  archive += zip.finish();

  auto path = std::filesystem::temp_directory_path() / ("korvel-zip-test-" + std::to_string(::getpid()) + ".zip");
  std::ofstream(path, std::ios::binary) << archive;
  // testzip recomputes every CRC, and the loop prints each entry's name, size, CRC and year.
  // stderr is merged in so that a Python failure shows up in the mismatch.
  std::string listing = run("python3 -c 'import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "assert z.testzip() is None\n"
                            "for i in z.infolist(): print(i.filename, i.file_size, i.CRC, i.date_time[0], sep=\"|\")' " +
                            path.string() + " 2>&1");
  std::filesystem::remove(path);
  // The expected CRC is computed over the whole buffer in one call, independent of the writer's
  // updates piece by piece.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  EXPECT_EQ(listing, "Резервные копии/|0|0|2025\n"
                     "Резервные копии/пусто.txt|0|0|2025\n"
                     "Резервные копии/1С/база.1CD|" + std::to_string(data.size()) + "|" + std::to_string(crc) + "|2025\n");
}

TEST(WebZip, TimesBeforeTheFormatsFirstYearBecomeItsFirstDay) {
  // Unix time 0 falls before 1980, so it becomes month 1, day 1, year offset 0.
  EXPECT_EQ(dos_time_of(0), (1u << 21 | 1u << 16));
  // 2026-12-15 10:20:30 UTC.
  EXPECT_EQ(dos_time_of(1797330030), ((46u << 9 | 12u << 5 | 15u) << 16) | (10u << 11 | 20u << 5 | 15u));
}

}  // namespace
}  // namespace korvel::server
